// The forced update over the device link library and a simulated device on a
// pseudo-terminal, with the fake update server: the device opens on the device
// queue, nothing is erased, and the ids of the whole set are handed on.
#include "update/tasks/ForceUpdateTask.h"

#include <cstring>

#include "agent/device/PraxoAdapter.h"
#include "agent/device/tests/AdapterTestSupport.h"
#include "agent/messaging/TaskQueue.h"
#include "agent/tasks/TaskUpdateFirmware.h"
#include "device_link/FirmwarePackage.h"
#include "device_link/PraxoLibrary.h"
#include "platform/PortNamespace.h"
#include "tools/praxo-sim/PraxoSimulator.h"
#include "tools/praxo-sim/SimDevice.h"
#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/HttpStatusText.h"
#include "update/tasks/DownloadFirmwareTask.h"
#include "update/tasks/tests/ServerTaskTesting.h"

using namespace std::chrono_literals;
using namespace Zuv::Service;
using namespace server_task_testing;
using kelm::tools::ServerFault;

namespace {

// The line the cleaner's worker logs when it starts. Tests count it: one means the start made in
// SetUp, two means a task held the cleaner and started it again.
const std::string kStarted = "Zuv::Service::CLocalStoreCleanerThread::_worker() - started";
const std::wstring kErasing = L"Осуществляется удаление текущей прошивки устройства...";
const std::wstring kInitFailed =
    L"Не удалось инициализировать порт взаимодействия с устройством. Init() error.";

PraxoLibSettings FastLibrary() {
    PraxoLibSettings s = FastSimLibrarySettings();
    s.commands.findReply = 100ms;  // a find may still end in the device's silence
    return s;
}

// Holds the device queue's worker until released, as another device's long
// task would.
class BlockingTask final : public Zuv::ITaskQueueItem {
public:
    // Shared: the queue that runs the task may outlive the test's scope.
    explicit BlockingTask(std::shared_ptr<platform::Event> release)
        : release_(std::move(release)) {}
    // The wait ends with the release event, with a stop or after two minutes, whichever comes
    // first. The limit keeps a test that fails before setting the event from blocking the worker
    // for ever.
    void Run(const Zuv::StopHandles& stops) override {
        std::vector<platform::Waitable> waited{*release_};
        for (const auto& stop : Zuv::ToWaitables(stops)) waited.push_back(stop);
        platform::WaitAny(waited, std::chrono::minutes(2));
    }
    // Gives the object to the queue: the test pushes it with a plain new and never deletes it.
    bool IsAutoDelete() override { return true; }

private:
    std::shared_ptr<platform::Event> release_;
};

// Adds a simulated device on COM3, its adapter and a device queue to the server, store, cleaner
// and sink of ServerTaskTest. The task under test runs on the test's own thread, while its device
// part has to go through deviceQueue_.
class ForceUpdateTest : public ServerTaskTest {
protected:
    // The order matters. The device gets its info and its object before the simulator starts, the
    // port link is made from the simulator's path before the adapter opens anything, and the
    // cleaner comes last. Waiting for its first start line makes later counts of that line
    // unambiguous.
    void SetUp() override {
        ServerTaskTest::SetUp();
        device_ = std::make_unique<SimDevice>(sim_);
        device_->SetRestartSilence(20ms);
        PF_DeviceInfo info;
        info.ulDevID = 77;
        std::memcpy(info.strName.data(), "NVX", 3);
        // The top byte is 1 and the low 24 bits are 42, together 0x0100002A. The same two numbers
        // appear in the UIN NVX-001-00000042.
        info.ulSerialNum = (1u << 24) | 42;
        device_->SetInfo(info);
        PF_BinObject record;
        record.Type = 2;
        record.SetName("MAIN");
        record.ulVersion = 1;
        // The one object the device holds at first. Its name differs from those of the offered
        // objects, so finding MAIN later means the old firmware is still there.
        device_->AddObject(record, SimBytes(100, 0x11));
        sim_.Start();
        // COM3 is the only port linked here, which is why the test that opens COM9 gets a failure.
        platform::SetPortLink("COM3", sim_.SlavePath(), "USB\\VID_10C4&PID_EA60");
        adapter_ = std::make_unique<Nvx::Hw::CPraxoAdapter>(nullptr, FastSimAdapterTiming());
        ASSERT_TRUE(adapter_->IsBound());
        PraxoLibConfigure(FastLibrary());

        source_ = std::make_unique<CFirmwareInfoSource>(Address(), L"", L"1.2.0.15", store_.get());
        // The ids are out of numeric order on purpose: a task that sorted them would hand on 10,
        // 20, 30, 40 and fail the comparison. Index 2 is id 30.
        for (uint32_t id : {40u, 10u, 30u, 20u})
            offered_.push_back(Offered(id, 2, "obj" + std::to_string(id)));
        server_.Offer(kUin, offered_);
        cleaner_->Start();
        ASSERT_TRUE(cleanerLog_.WaitForCount(kStarted, 1));
    }
    // The queue goes first, because a device part still on it may use the adapter. The adapter
    // goes next, before the simulator it talks to is stopped.
    void TearDown() override {
        deviceQueue_.reset();
        adapter_.reset();
        sim_.Stop();
    }

    // Runs one forced update to its end and returns its notices from sink_. That sink is shared by
    // the whole test, so a test that runs the task repeatedly needs a separate sink for each run
    // to count notices.
    std::vector<std::shared_ptr<const force_update_notice>> RunForced(
        const std::wstring& port, const ServerTaskSettings& settings = {}) {
        TaskForceUpdateFirmware task(port, adapter_.get(), kWideUin, source_.get(), cleaner_.get(),
                                     &sink_, deviceQueue_.get(), settings);
        task.Run({});
        EXPECT_TRUE(task.HasEnded());
        return sink_.NoticesOf<force_update_notice>();
    }

    // Nothing erased: the device's firmware is as it was.
    void ExpectDeviceUntouched() {
        // An erase shows up among the shell texts as "create", as in the test that writes the set,
        // so an empty list means none was sent.
        EXPECT_TRUE(device_->ShellTexts().empty());
        // ASSERT_TRUE leaves this helper but not the test that called it, so the caller's next
        // checks still run after a failure here.
        ASSERT_TRUE(device_->ObjectNamed("MAIN"));
        EXPECT_EQ(device_->Objects().size(), 1u);
        EXPECT_FALSE(adapter_->IsInitialized());  // the link it opened is closed
    }

    // The message is the same for each failure of the task; what tells them apart is the error
    // inside. A port that does not open gives id 0 with the device category, an HTTP 503 gives id
    // 503 with the server category. The id list must be empty so that no download can follow from
    // a failed start.
    static void ExpectFailureEnd(const force_update_notice& notice, uint32_t errorId, int category,
                                 const std::wstring& description) {
        EXPECT_EQ(notice.phase, kPhaseEnd);
        EXPECT_EQ(notice.msgtype, kNoticeError);
        EXPECT_EQ(notice.message, L"Ошибка процесса обновления прошивки устройства.");
        EXPECT_EQ(notice.error.error_id, errorId);
        EXPECT_EQ(notice.error.category, category);
        EXPECT_EQ(notice.error.error_description, description);
        EXPECT_TRUE(notice.objectIds.empty());
    }

    // Declared before the device and the adapter, so it is destroyed after both of them.
    PraxoSimulator sim_;
    std::unique_ptr<SimDevice> device_;
    std::unique_ptr<Nvx::Hw::CPraxoAdapter> adapter_;
    std::unique_ptr<Zuv::CTaskQueue> deviceQueue_ = std::make_unique<Zuv::CTaskQueue>();
    std::unique_ptr<CFirmwareInfoSource> source_;
    std::vector<kelm::tools::OfferedObject> offered_;
};

TEST_F(ForceUpdateTest, HandsOnEveryIdOfTheServersListInOrderAndErasesNothing) {
    auto notices = RunForced(L"COM3");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0]->kind, kNoticeForceUpdate);
    EXPECT_EQ(notices[0]->phase, kPhaseBegin);
    EXPECT_EQ(notices[0]->msgtype, kNoticeWarning);
    EXPECT_EQ(notices[0]->message, kErasing);
    EXPECT_EQ(notices[0]->error.category, kCategoryDevice);

    EXPECT_EQ(notices[1]->phase, kPhaseEnd);
    EXPECT_EQ(notices[1]->msgtype, kNoticeWarning);
    EXPECT_EQ(notices[1]->device, L"COM3");
    EXPECT_EQ(notices[1]->uin, kWideUin);
    // Compared as a sequence, so both the order and the completeness of the server's list are
    // checked.
    EXPECT_EQ(notices[1]->objectIds, (std::vector<uint32_t>{40, 10, 30, 20}));
    ExpectDeviceUntouched();
    // The cleaner was held and started again.
    EXPECT_TRUE(cleanerLog_.WaitForCount(kStarted, 2));
}

TEST_F(ForceUpdateTest, ADeviceThatDoesNotOpenIsReportedAndTheCleanerIsLeftAlone) {
    auto notices = RunForced(L"COM9");
    ASSERT_EQ(notices.size(), 2u);
    // The begin notice is sent before the outcome of opening the port is known, so a failed open
    // also gives two notices.
    EXPECT_EQ(notices[0]->phase, kPhaseBegin);
    ExpectFailureEnd(*notices[1], 0, kCategoryDevice, kInitFailed);
    // The device is opened before the server is asked: with no device there is no getinfo request,
    // and the cleaner has not been held either.
    EXPECT_TRUE(RequestsTo("getinfo.aspx").empty());
    EXPECT_EQ(cleanerLog_.Count(kStarted), 1u);
    EXPECT_FALSE(adapter_->IsInitialized());
}

TEST_F(ForceUpdateTest, TheDeviceWaitsItsTurnOnTheDeviceQueue) {
    const auto release = std::make_shared<platform::Event>();
    deviceQueue_->Push(new BlockingTask(release));
    ServerTaskSettings settings;
    // The task gives its device part 200 ms to finish. The blocking task holds the worker until
    // the event is set further down, so the wait runs out and is reported with the same error as a
    // port that does not open.
    settings.devicePartWait = 200ms;  // the queue stays busy for longer
    auto notices = RunForced(L"COM3", settings);
    ASSERT_EQ(notices.size(), 2u);
    ExpectFailureEnd(*notices[1], 0, kCategoryDevice, kInitFailed);
    EXPECT_TRUE(RequestsTo("getinfo.aspx").empty());
    release->Set();
    // TearDown resets this pointer again, which does nothing once it is empty.
    deviceQueue_.reset();  // the device part, still waiting, is dropped with the queue
    ExpectDeviceUntouched();
}

TEST_F(ForceUpdateTest, ServerFailuresEndWithTheirErrorAndCloseTheDevice) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        uint32_t errorId;
        std::wstring description;
    };
    // A fault added with AddFault is used up by one request, while SetInfo replaces the stored
    // reply. The 503 therefore does not reach the second case, and each later case overwrites the
    // reply of the one before.
    const Case cases[] = {
        {"503", [&] { server_.AddFault("getinfo.aspx", ServerFault::Status(503)); }, 503,
         GetHttpStatusText(503)},
        {"not a reply", [&] { server_.SetInfo(kUin, "<html>"); }, 0,
         L"Ошибка разбора запроса getinfo"},
        {"no firmware", [&] { server_.SetInfo(kUin, kelm::tools::kMissingFirmwareReply); }, 0,
         L"Для устройства нет обновлений"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // A new sink for each case, so the count of two covers this run alone.
        Zuv::Service::testing::RecordingNoticeSink sink;
        TaskForceUpdateFirmware task(L"COM3", adapter_.get(), kWideUin, source_.get(),
                                     cleaner_.get(), &sink, deviceQueue_.get());
        task.Run({});
        auto notices = sink.NoticesOf<force_update_notice>();
        ASSERT_EQ(notices.size(), 2u);
        ExpectFailureEnd(*notices[1], c.errorId, kCategoryServer, c.description);
        ExpectDeviceUntouched();
    }
}

// The whole set is downloaded and checked before anything touches the device:
// a download that fails leaves the device as it was.
TEST_F(ForceUpdateTest, ADownloadThatFailsAfterAForcedUpdateLeavesTheDeviceAsItWas) {
    auto forced = RunForced(L"COM3");
    ASSERT_EQ(forced.size(), 2u);
    ASSERT_EQ(forced[1]->msgtype, kNoticeWarning);
    // The package of id 30 with one bit of its last byte flipped. Its length is unchanged, so the
    // damage has to be found in the content. The server's list still announces the good object.
    std::vector<uint8_t> damaged = Nvx::Hw::FirmwarePackage::Write(offered_[2].object);
    damaged.back() ^= 1;
    server_.SetObject(offered_[2].elemid, std::string(damaged.begin(), damaged.end()));

    CTaskDownloadFirmware download(forced[1]->device, forced[1]->uin, forced[1]->objectIds,
                                   source_.get(), cleaner_.get(), &sink_, true);
    download.Run({});
    auto notices = sink_.NoticesOf<download_notice>();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back()->msgtype, kNoticeError);
    // No partial set is handed on, even though the other three packages are intact. Without
    // objects there is nothing an update could start from.
    EXPECT_EQ(notices.back()->objects, nullptr);
    ExpectDeviceUntouched();
}

}  // namespace

namespace {

// The whole road of a forced update: the ids, the download of the complete
// set, and the update that erases the device only then and writes the set.
TEST_F(ForceUpdateTest, TheDownloadedSetIsWrittenIntoTheErasedDevice) {
    auto forced = RunForced(L"COM3");
    ASSERT_EQ(forced.size(), 2u);
    CTaskDownloadFirmware download(forced[1]->device, forced[1]->uin, forced[1]->objectIds,
                                   source_.get(), cleaner_.get(), &sink_, true);
    download.Run({});
    auto downloaded = sink_.NoticesOf<download_notice>();
    ASSERT_FALSE(downloaded.empty());
    // A reference into the notice that the downloaded vector keeps alive. The update below reads
    // its objects, so the vector must stay in scope until the update has run.
    const download_notice& final = *downloaded.back();
    ASSERT_NE(final.objects, nullptr);
    ASSERT_TRUE(final.eraseFirst);
    EXPECT_TRUE(device_->ShellTexts().empty());  // nothing erased so far

    device_state state;
    state.port = L"COM3";
    state.uin = kWideUin;
    Praxo::CTaskUpdateFirmware::Options options;
    // Taken from the download's notice instead of being set by hand, so the test also covers the
    // flag's way from the download to the update.
    options.eraseFirst = final.eraseFirst;
    Praxo::CTaskUpdateFirmware update(state, adapter_.get(), *final.objects, source_.get(), &sink_,
                                      options);
    update.Run({});
    auto updated = sink_.NoticesOf<update_notice>();
    ASSERT_FALSE(updated.empty());
    EXPECT_EQ(updated.back()->msgtype, kNoticeInformation);
    // Exactly one erase for the whole set. A second one between objects would wipe what was
    // already written.
    EXPECT_EQ(device_->ShellTexts(), std::vector<std::string>{"create"});
    EXPECT_FALSE(device_->ObjectNamed("MAIN"));
    for (const auto& offered : offered_) {
        auto object = device_->ObjectNamed(offered.object.strName);
        ASSERT_TRUE(object) << offered.object.strName;
        EXPECT_EQ(object->plain, offered.object.data);
    }
}

}  // namespace
