// The firmware update task against the simulated device and the fake update
// server: the write order with its restarts, replacing older objects, the
// fallback that fetches the complete set before it erases, a link lost in the
// middle of a write, the wait for the device's log, and the erase-first form.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <ostream>
#include <thread>
#include <utility>

#include "agent/tasks/TaskUpdateFirmware.h"
#include "agent/tasks/tests/TaskTestSupport.h"
#include "device_link/PraxoCommands.h"
#include "platform/Event.h"
#include "tools/update-server/FakeUpdateServer.h"
#include "update/server_client/FirmwareInfoSource.h"
#include "update/store/FirmwareLocalStore.h"
#include "update/store/LocalFirmwareDB.h"

using namespace std::chrono_literals;
using Nvx::Hw::binary_object;
using Zuv::Service::update_notice;

namespace {

const std::wstring kUin = L"NVX-005-00001234";

class UpdateTaskTest : public DeviceTaskTest {
protected:
    Zuv::Service::device_state State() const {
        Zuv::Service::device_state state;
        state.port = kSimPort;
        state.uin = kUin;
        state.objects = known_;
        return state;
    }
    // Runs the task to its end and answers its notices.
    std::vector<std::shared_ptr<const update_notice>> RunUpdate(
        std::vector<binary_object> objects, Zuv::Service::CFirmwareInfoSource* source = nullptr,
        Praxo::CTaskUpdateFirmware::Options options = {}, Zuv::Service::device_state state = {}) {
        if (state.port.empty()) state = State();
        Praxo::CTaskUpdateFirmware task(state, adapter_.get(), std::move(objects), source, &sink_,
                                        options, FastSettings());
        task.Run({});
        EXPECT_TRUE(task.HasEnded());
        return sink_.NoticesOf<update_notice>();
    }
    std::vector<std::string> WrittenNames() const {
        std::vector<std::string> names;
        for (const SimWriteOutcome& w : device_->WriteOutcomes()) names.push_back(w.name);
        return names;
    }
    static size_t IndexOf(const std::vector<std::wstring>& lines, const std::wstring& part) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(part) != std::wstring::npos) return i;
        return lines.size();
    }

    // Starts the update server offering the complete set of the device the
    // update is for, and a source that asks it.
    void OfferTheWholeSet() {
        server_ = std::make_unique<kelm::tools::FakeUpdateServer>(sandbox_.Path() / "server");
        ASSERT_TRUE(server_->Start());
        server_->Offer("NVX-005-00001234",
                       {{NewObject(0x02, "firmware"), 11}, {NewObject(0x03, "notes", 100, 3), 12}});
        const std::string address = server_->Address();
        source_ = std::make_unique<Zuv::Service::CFirmwareInfoSource>(
            std::wstring(address.begin(), address.end()), L"", L"1.0", nullptr);
    }

    std::vector<binary_object> known_;  // the device's objects as the service object knows them
    std::unique_ptr<kelm::tools::FakeUpdateServer> server_;
    std::unique_ptr<Zuv::Service::CFirmwareInfoSource> source_;
};

}  // namespace

TEST_F(UpdateTaskTest, ObjectsAreWrittenInOrderWithOneRestartBeforeTheModule) {
    auto notices = RunUpdate({NewObject(0xE4, "u-boot.bin"), NewObject(0x05, "module"),
                              NewObject(0x07, "loadable"), NewObject(0x02, "firmware")});

    EXPECT_EQ(WrittenNames(),
              (std::vector<std::string>{"firmware", "loadable", "module", "u-boot.bin"}));
    EXPECT_EQ(device_->Restarts(), 2) << "one before the module, one at the end";
    ASSERT_EQ(notices.size(), 6u);
    EXPECT_EQ(notices.front()->phase, Zuv::Service::kPhaseBegin);
    EXPECT_EQ(notices.front()->msgtype, Zuv::Service::kNoticeWarning);
    const double progress[] = {0.0, 0.25, 0.5, 0.75};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(notices[1 + i]->phase, Zuv::Service::kPhaseProgress);
        EXPECT_DOUBLE_EQ(notices[1 + i]->progress, progress[i]);
    }
    const update_notice& end = *notices.back();
    EXPECT_EQ(end.phase, Zuv::Service::kPhaseEnd);
    EXPECT_EQ(end.msgtype, Zuv::Service::kNoticeInformation);
    EXPECT_EQ(end.message, L"Загрузка обновления успешно завершилась!");
    EXPECT_EQ(end.state.uin, kUin);

    const auto lines = Lines(end.state.trace);
    const size_t restart = IndexOf(lines, L"PF_SoftRestart before update 'module' return '1'");
    EXPECT_LT(IndexOf(lines, L"BinObject 'loadable' success writed"), restart);
    EXPECT_LT(restart, IndexOf(lines, L"BinObject 'module' success writed"));
    EXPECT_EQ(IndexOf(lines, L"before update 'u-boot.bin'"), lines.size());
    EXPECT_LT(IndexOf(lines, L"(117)\tPraxo::CTaskUpdateFirmware::Run - PF_SoftRestart return '1'"),
              lines.size());
    EXPECT_FALSE(adapter_->IsInitialized());
}

TEST_F(UpdateTaskTest, AnOlderObjectOfTheSameNameIsReplaced) {
    known_ = {AddDeviceObject(0x02, "firmware"), AddDeviceObject(0x03, "notes")};
    RunUpdate({NewObject(0x02, "firmware", 200, 9)});
    int named = 0;
    for (const auto& [number, object] : device_->Objects())
        named += object.record.Name() == "firmware";
    EXPECT_EQ(named, 1);
    auto firmware = device_->ObjectNamed("firmware");
    ASSERT_TRUE(firmware);
    EXPECT_EQ(firmware->plain, NewObject(0x02, "firmware", 200, 9).data);
    EXPECT_TRUE(device_->ObjectNamed("notes")) << "other objects stay";
    EXPECT_EQ(sink_.NoticesOf<update_notice>().back()->msgtype, Zuv::Service::kNoticeInformation);
}

TEST_F(UpdateTaskTest, AnEmptySetOnlyRestartsTheDevice) {
    auto notices = RunUpdate({});
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices.back()->msgtype, Zuv::Service::kNoticeInformation);
    EXPECT_EQ(device_->Restarts(), 1);
    EXPECT_TRUE(device_->WriteOutcomes().empty());
}

TEST_F(UpdateTaskTest, AFailedWriteFetchesTheRestThenErasesAndWritesAgain) {
    ASSERT_NO_FATAL_FAILURE(OfferTheWholeSet());
    Zuv::Service::CFirmwareInfoSource& source = *source_;
    known_ = {AddDeviceObject(0x02, "firmware")};
    device_->FailNextWrites(1);
    auto notices = RunUpdate({NewObject(0x02, "firmware")}, &source);

    EXPECT_EQ(device_->ShellTexts(), std::vector<std::string>{"create"});
    EXPECT_EQ(WrittenNames(), (std::vector<std::string>{"firmware", "firmware", "notes"}));
    EXPECT_TRUE(device_->ObjectNamed("notes"));
    const update_notice& end = *notices.back();
    EXPECT_EQ(end.msgtype, Zuv::Service::kNoticeInformation);
    const auto lines = Lines(end.state.trace);
    EXPECT_LT(IndexOf(lines, L"(89)\tPraxo::CTaskUpdateFirmware::Run - Clear firmware success"),
              lines.size());
}

TEST_F(UpdateTaskTest, AServerThatFailsDuringTheFallbackLeavesTheDeviceUnerased) {
    Zuv::Service::CFirmwareInfoSource source(L"127.0.0.1:1", L"", L"1.0", nullptr);
    known_ = {AddDeviceObject(0x02, "firmware"), AddDeviceObject(0x07, "loadable")};
    device_->FailNextWrites(1);

    auto notices = RunUpdate({NewObject(0x02, "firmware")}, &source);

    EXPECT_TRUE(device_->ShellTexts().empty()) << "nothing erased";
    EXPECT_TRUE(device_->ObjectNamed("loadable"));
    const update_notice& end = *notices.back();
    EXPECT_EQ(end.phase, Zuv::Service::kPhaseEnd);
    EXPECT_EQ(end.msgtype, Zuv::Service::kNoticeError);
    EXPECT_EQ(end.message, L"Ошибка процесса обновления прошивки устройства.");
    EXPECT_EQ(end.error.error_description,
              L"Не удалось записать бинарный объект [firmware] в устройство. WriteObject() error.");
    const auto lines = Lines(end.state.trace);
    EXPECT_LT(IndexOf(lines, L"(93)\tPraxo::CTaskUpdateFirmware::Run - Download firmware error"),
              lines.size());
    EXPECT_FALSE(adapter_->IsInitialized());
}

// The agent quits while the fallback waits on a server that does not answer:
// the task leaves the wait at once instead of outlasting the quit, and the
// device is not erased.
TEST_F(UpdateTaskTest, AStopAbandonsTheFallbacksWaitOnASilentServer) {
    ASSERT_NO_FATAL_FAILURE(OfferTheWholeSet());
    kelm::tools::FakeUpdateServer& server = *server_;
    Zuv::Service::CFirmwareInfoSource& source = *source_;
    server.AddFault("getinfo.aspx", kelm::tools::ServerFault::Delay(10min));
    known_ = {AddDeviceObject(0x02, "firmware")};
    device_->FailNextWrites(1);

    Praxo::CTaskUpdateFirmware task(State(), adapter_.get(), {NewObject(0x02, "firmware")}, &source,
                                    &sink_, FastSettings());
    platform::Event stop;
    platform::Event ended;
    std::thread worker([&] {
        task.Run({&stop});
        ended.Set();
    });
    const bool asked = server.WaitForRequest("getinfo.aspx", 20s);
    stop.Set();
    // Well within the request's own time limits, which would end it otherwise.
    const bool endedOnStop = ended.Wait(20s);
    worker.join();
    ASSERT_TRUE(asked) << "the fallback never asked the server";
    EXPECT_TRUE(endedOnStop) << "the fetch outlasted the stop";
    EXPECT_TRUE(task.HasEnded());
    EXPECT_TRUE(device_->ShellTexts().empty()) << "nothing erased";
    EXPECT_EQ(sink_.NoticesOf<update_notice>().back()->msgtype, Zuv::Service::kNoticeError);
}

// The agent quits while a write is under way and that write then fails: the
// quit ends the task there, and the device is not erased for a second pass
// that will never run. The set comes from the offline store, which answers
// at once whatever the stop says.
TEST_F(UpdateTaskTest, AStopDuringAWriteThatFailsLeavesTheDeviceUnerased) {
    Zuv::Service::CLocalFirmwareDB database((sandbox_.Path() / "zuv1.bin").wstring(), nullptr);
    Zuv::Service::CFirmwareLocalStore store(&database, 24, nullptr);
    ASSERT_TRUE(store.StoreInfo(
        kUin, kelm::tools::BuildInfoReply("Nvx", {}, {{NewObject(0x02, "firmware"), 11}})));
    Zuv::Service::CFirmwareInfoSource source(L"127.0.0.1:1", L"", L"1.0", &store);
    known_ = {AddDeviceObject(0x02, "firmware"), AddDeviceObject(0x07, "loadable")};
    device_->FailNextWrites(1);
    platform::Event stop(platform::Event::Mode::ManualReset, false);
    char write[8];
    std::snprintf(write, sizeof write, "rx %02X ", PF_CMD_WRITE_OBJECT);
    sim_.SetTrace([&stop, prefix = std::string(write)](const std::string& line) {
        if (line.rfind(prefix, 0) == 0) stop.Set();
    });

    Praxo::CTaskUpdateFirmware task(State(), adapter_.get(), {NewObject(0x02, "firmware")}, &source,
                                    &sink_, FastSettings());
    task.Run({&stop});
    sim_.SetTrace(nullptr);

    ASSERT_TRUE(stop.IsSet()) << "the write never began";
    EXPECT_TRUE(task.HasEnded());
    EXPECT_TRUE(device_->ShellTexts().empty()) << "erased while quitting";
    EXPECT_TRUE(device_->ObjectNamed("loadable"));
    EXPECT_EQ(sink_.NoticesOf<update_notice>().back()->msgtype, Zuv::Service::kNoticeError);
}

TEST_F(UpdateTaskTest, ALinkLostInTheMiddleOfAWriteIsAFailure) {
    // Once the first object is written, the line goes away right after the
    // device took the next write command, before its data.
    std::atomic<bool> armed{false};
    sink_.OnEachNotice([&armed](const Zuv::Service::task_notice& notice) {
        const auto& update = static_cast<const update_notice&>(notice);
        if (update.phase == Zuv::Service::kPhaseProgress) armed = true;
    });
    sim_.SetTrace([this, &armed](const std::string& line) {
        if (armed && line.rfind("rx 8A", 0) == 0) {
            armed = false;
            sim_.Faults().CloseLineOnRequest();
        }
    });
    auto notices = RunUpdate({NewObject(0x02, "firmware"), NewObject(0x03, "notes", 5000)});
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back()->phase, Zuv::Service::kPhaseEnd);
    EXPECT_EQ(notices.back()->msgtype, Zuv::Service::kNoticeError);
    EXPECT_FALSE(device_->ObjectNamed("notes"));
}

TEST_F(UpdateTaskTest, TheDeviceLogIsCollectedWhenTheServerAskedForIt) {
    device_->SetRestartLog({'b', 'o', 'o', 't', 'e', 'd', '\n'});
    Zuv::Service::device_state state = State();
    state.needLog = true;
    auto notices = RunUpdate({}, nullptr, {}, state);
    const update_notice& end = *notices.back();
    EXPECT_EQ(end.msgtype, Zuv::Service::kNoticeInformation);
    EXPECT_NE(end.state.trace.find(L"booted\n"), std::wstring::npos);
}

TEST_F(UpdateTaskTest, TheLogWaitEndsAtItsLimitWithADeviceThatKeepsTalking) {
    std::atomic<bool> done{false};
    std::thread talker([&] {
        while (!done) {
            sim_.SendRaw(SimBytes(16, 'x'));
            std::this_thread::sleep_for(2ms);
        }
    });
    Zuv::Service::device_state state = State();
    state.needLog = true;
    Praxo::DeviceTaskSettings settings = FastSettings();
    settings.logWaitQuiet = 60s;
    settings.logWaitLimit = 200ms;
    settings.traceDeviceOutputLimit = 1000;
    Praxo::CTaskUpdateFirmware task(state, adapter_.get(), {}, nullptr, &sink_, settings);
    task.Run({});
    done = true;
    talker.join();
    auto notices = sink_.NoticesOf<update_notice>();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices.back()->msgtype, Zuv::Service::kNoticeInformation);
    const std::wstring& trace = notices.back()->state.trace;
    EXPECT_NE(trace.find(L"[device output cut: the trace is full]"), std::wstring::npos);
    EXPECT_LT(trace.size(), 3000u) << "the device's output is capped";
}

TEST_F(UpdateTaskTest, EraseFirstClearsTheDeviceBeforeTheFirstWrite) {
    known_ = {AddDeviceObject(0x02, "firmware"), AddDeviceObject(0x07, "loadable")};
    Praxo::CTaskUpdateFirmware::Options options;
    options.eraseFirst = true;
    auto notices = RunUpdate({NewObject(0x02, "firmware")}, nullptr, options);
    EXPECT_EQ(device_->ShellTexts(), std::vector<std::string>{"create"});
    EXPECT_FALSE(device_->ObjectNamed("loadable"));
    EXPECT_TRUE(device_->ObjectNamed("firmware"));
    EXPECT_EQ(notices.back()->msgtype, Zuv::Service::kNoticeInformation);
}

// The objects were downloaded for one device; whatever else answers on the
// port (another device that took it, or nothing) is neither erased nor
// written, and the update ends as one whose device was disconnected.
struct OtherDeviceRow {
    const char* what;
    std::wstring uin;  // the device the objects were downloaded for
    bool silent;
    bool eraseFirst;
    std::wstring traceLine;
};

std::ostream& operator<<(std::ostream& out, const OtherDeviceRow& row) { return out << row.what; }

class UpdateOtherDeviceTest : public UpdateTaskTest,
                              public ::testing::WithParamInterface<OtherDeviceRow> {};

TEST_P(UpdateOtherDeviceTest, NothingIsErasedOrWrittenAndTheDeviceCountsAsDisconnected) {
    const OtherDeviceRow& row = GetParam();
    known_ = {AddDeviceObject(0x02, "firmware")};
    if (row.silent) sim_.Faults().DropRequests(100000);
    Zuv::Service::device_state state = State();
    state.uin = row.uin;
    Praxo::CTaskUpdateFirmware::Options options;
    options.eraseFirst = row.eraseFirst;
    auto notices = RunUpdate({NewObject(0x02, "firmware")}, nullptr, options, state);

    EXPECT_TRUE(device_->WriteOutcomes().empty());
    EXPECT_TRUE(device_->ShellTexts().empty()) << "erased";
    EXPECT_EQ(device_->Restarts(), 0);
    ASSERT_FALSE(notices.empty());
    const update_notice& end = *notices.back();
    EXPECT_EQ(end.phase, Zuv::Service::kPhaseEnd);
    EXPECT_EQ(end.msgtype, Zuv::Service::kNoticeError);
    EXPECT_EQ(end.message, L"Ошибка процесса обновления прошивки устройства.");
    EXPECT_EQ(end.error.error_description, L"Устройство отключено");
    const std::vector<std::wstring> lines = Lines(end.state.trace);
    EXPECT_LT(IndexOf(lines, row.traceLine), lines.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateOtherDeviceTest,
    ::testing::Values(
        OtherDeviceRow{"another device on the port", L"NVX-005-00009999", false, false,
                       L"(66)\tPraxo::CTaskUpdateFirmware::Run - Device 'NVX-005-00001234' "
                       L"answers on the port, not 'NVX-005-00009999'"},
        OtherDeviceRow{"another device, forced update", L"NVX-005-00009999", false, true,
                       L"answers on the port, not 'NVX-005-00009999'"},
        OtherDeviceRow{"no device answers", kUin, true, true,
                       L"(62)\tPraxo::CTaskUpdateFirmware::Run - PF_GetInfo return NULL"}));

// Another device takes the port in the middle of the update: after a failed
// write, in the pause after an erase, or while the device restarts. From
// then on the newcomer is asked who it is and gets nothing else: no erase,
// no delete, no write; the update ends as one whose device was disconnected.
struct SwapRow {
    const char* what;
    bool eraseFirst;
    bool failFirstWrite;
    std::vector<std::pair<uint8_t, std::string>> objects;  // type and name of each to write
    uint8_t swapAt;  // the device is another from the first request of this type on
};

std::ostream& operator<<(std::ostream& out, const SwapRow& row) { return out << row.what; }

class UpdateSwapTest : public UpdateTaskTest, public ::testing::WithParamInterface<SwapRow> {};

TEST_P(UpdateSwapTest, TheNewcomerIsAskedWhoItIsAndGetsNothingElse) {
    const SwapRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(OfferTheWholeSet());
    Zuv::Service::CFirmwareInfoSource& source = *source_;
    known_ = {AddDeviceObject(0x02, "firmware")};
    if (row.failFirstWrite) device_->FailNextWrites(1);
    // The device on the line becomes another one (by its serial number) as
    // the request arrives; the simulator's trace names each ("rx 8A ...").
    char swapLine[8];
    std::snprintf(swapLine, sizeof swapLine, "rx %02X ", row.swapAt);
    std::atomic<bool> swapped{false};
    sim_.SetTrace([&](const std::string& line) {
        if (swapped || line.rfind(swapLine, 0) != 0) return;
        device_->SetIdentity(std::nullopt, std::nullopt, 9999);
        swapped = true;
    });
    std::vector<binary_object> objects;
    for (const auto& [type, name] : row.objects) objects.push_back(NewObject(type, name));
    Praxo::CTaskUpdateFirmware::Options options;
    options.eraseFirst = row.eraseFirst;

    const auto notices = RunUpdate(objects, &source, options);
    sim_.SetTrace(nullptr);

    ASSERT_TRUE(swapped) << "the update never got as far as the swap";
    const std::vector<SimFrame> received = sim_.Records().received;
    const auto swap = std::find_if(received.begin(), received.end(), [&row](const SimFrame& frame) {
        return frame.type == row.swapAt;
    });
    ASSERT_NE(swap, received.end());
    int identityReads = 0;
    for (auto frame = swap + 1; frame != received.end(); ++frame) {
        // Commands have types from 0x80 on; below are the link's own frames.
        if (frame->type < 0x80) continue;
        EXPECT_EQ(frame->type, PF_CMD_GET_INFO)
            << "the newcomer got a command of type " << static_cast<int>(frame->type);
        ++identityReads;
    }
    EXPECT_GE(identityReads, 1) << "the newcomer was never asked who it is";
    ASSERT_FALSE(notices.empty());
    const update_notice& end = *notices.back();
    EXPECT_EQ(end.phase, Zuv::Service::kPhaseEnd);
    EXPECT_EQ(end.msgtype, Zuv::Service::kNoticeError);
    EXPECT_EQ(end.message, L"Ошибка процесса обновления прошивки устройства.");
    EXPECT_EQ(end.error.error_description, L"Устройство отключено");
    EXPECT_NE(end.state.trace.find(
                  L"Device 'NVX-005-00009999' answers on the port, not 'NVX-005-00001234'"),
              std::wstring::npos)
        << end.state.trace;
    EXPECT_FALSE(adapter_->IsInitialized());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateSwapTest,
    ::testing::Values(SwapRow{"update: a write fails as the device is swapped",
                              false,
                              true,
                              {{0x02, "firmware"}},
                              PF_CMD_WRITE_OBJECT},
                      SwapRow{"forced update: a write fails as the device is swapped",
                              true,
                              true,
                              {{0x02, "firmware"}},
                              PF_CMD_WRITE_OBJECT},
                      SwapRow{"forced update: swapped in the pause after its erase",
                              true,
                              false,
                              {{0x02, "firmware"}},
                              PF_CMD_SHELL},
                      SwapRow{"update: swapped in the pause after the fallback's erase",
                              false,
                              true,
                              {{0x02, "firmware"}},
                              PF_CMD_SHELL},
                      SwapRow{
                          "update: swapped while the device restarts into its loadable firmware",
                          false,
                          false,
                          {{0x07, "loadable"}, {0x05, "module"}},
                          PF_CMD_SOFT_RESTART}));

// After a forced update's erase the device must be asked who it is before
// anything is written. A reply that is lost or damaged once is no sign of
// another device: the device is asked again and gets its firmware. Only a
// device that stays silent for several reads, or a port that was cut, ends
// the update as a disconnected device; until then it hears nothing but the
// identity question.
struct IdentityReadRow {
    enum Fault { RepliesDamaged, RequestsLost, SilentForGood, PortCut };
    const char* what;
    Fault fault;
    bool succeeds;
    size_t failedReads;  // identity reads the task saw fail
};

std::ostream& operator<<(std::ostream& out, const IdentityReadRow& row) { return out << row.what; }

class UpdateIdentityReadTest : public UpdateTaskTest,
                               public ::testing::WithParamInterface<IdentityReadRow> {};

TEST_P(UpdateIdentityReadTest, AnIdentityReadThatFailsOnceIsAskedAgain) {
    const IdentityReadRow& row = GetParam();
    known_ = {AddDeviceObject(0x02, "firmware"), AddDeviceObject(0x07, "loadable")};
    char shellLine[8];
    std::snprintf(shellLine, sizeof shellLine, "rx %02X ", PF_CMD_SHELL);
    char infoLine[8];
    std::snprintf(infoLine, sizeof infoLine, "rx %02X ", PF_CMD_GET_INFO);
    // Faults are set as a request arrives and hit the reply to it (a damaged
    // one) or the requests after it (no reply), for as long as the adapter
    // has not given up one whole identity read.
    const std::string readFailed = "<<< Nvx::Hw::CPraxoAdapter::GetInfo() result: false";
    std::atomic<bool> erased{false};
    std::atomic<int> reads{0};
    sim_.SetTrace([&](const std::string& line) {
        if (line.rfind(shellLine, 0) == 0) erased = true;
        if (!erased || line.rfind(infoLine, 0) != 0) return;
        const bool first = reads++ == 0;
        const bool oneReadFailed = log_.Has(readFailed);
        switch (row.fault) {
            case IdentityReadRow::RepliesDamaged:
                if (!oneReadFailed && line.find("ignored") == std::string::npos)
                    sim_.Faults().BadCrc(1);
                break;
            case IdentityReadRow::RequestsLost:
                if (first) sim_.Faults().BadCrc(1);
                if (!oneReadFailed) sim_.Faults().DropRequests(1);
                break;
            case IdentityReadRow::SilentForGood:
                if (first) {
                    sim_.Faults().BadCrc(1);
                    sim_.Faults().DropRequests(1000000);
                }
                break;
            case IdentityReadRow::PortCut:
                if (first) Nvx::Hw::CPraxoAdapter::AbortPort(kSimPort);
                break;
        }
    });
    Praxo::CTaskUpdateFirmware::Options options;
    options.eraseFirst = true;
    const auto notices = RunUpdate({NewObject(0x02, "firmware")}, nullptr, options);
    sim_.SetTrace(nullptr);

    ASSERT_GT(reads.load(), 0) << "the device was never asked who it is after the erase";
    EXPECT_EQ(device_->ShellTexts(), std::vector<std::string>{"create"});
    ASSERT_FALSE(notices.empty());
    const update_notice& end = *notices.back();
    EXPECT_EQ(end.phase, Zuv::Service::kPhaseEnd);
    const std::vector<std::wstring> lines = Lines(end.state.trace);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::wstring& line) {
                                return line.find(L"PF_GetInfo return NULL") != std::wstring::npos;
                            }),
              static_cast<std::ptrdiff_t>(row.failedReads))
        << end.state.trace;
    if (row.succeeds) {
        EXPECT_EQ(end.msgtype, Zuv::Service::kNoticeInformation) << end.error.error_description;
        EXPECT_TRUE(device_->ObjectNamed("firmware"));
        EXPECT_EQ(WrittenNames(), std::vector<std::string>{"firmware"});
        return;
    }
    EXPECT_EQ(end.msgtype, Zuv::Service::kNoticeError);
    EXPECT_EQ(end.error.error_description, L"Устройство отключено");
    EXPECT_TRUE(device_->WriteOutcomes().empty());
    const std::vector<SimFrame> received = sim_.Records().received;
    const auto erase = std::find_if(received.begin(), received.end(), [](const SimFrame& frame) {
        return frame.type == PF_CMD_SHELL;
    });
    ASSERT_NE(erase, received.end());
    for (auto frame = erase + 1; frame != received.end(); ++frame) {
        // Commands have types from 0x80 on; below are the link's own frames.
        if (frame->type < 0x80) continue;
        EXPECT_EQ(frame->type, PF_CMD_GET_INFO)
            << "the erased device got a command of type " << static_cast<int>(frame->type);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateIdentityReadTest,
    ::testing::Values(
        IdentityReadRow{"replies damaged for one read", IdentityReadRow::RepliesDamaged, true, 1},
        IdentityReadRow{"no reply for one read", IdentityReadRow::RequestsLost, true, 1},
        IdentityReadRow{"silent for good", IdentityReadRow::SilentForGood, false, 3},
        IdentityReadRow{"the port was cut", IdentityReadRow::PortCut, false, 1}));

TEST_F(UpdateTaskTest, ADroppedUpdateReportsItsFailureEnd) {
    Praxo::CTaskUpdateFirmware task(State(), adapter_.get(), {NewObject(0x02, "firmware")}, nullptr,
                                    &sink_, FastSettings());
    task.OnDropped();
    auto notices = sink_.NoticesOf<update_notice>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]->phase, Zuv::Service::kPhaseEnd);
    EXPECT_EQ(notices[0]->msgtype, Zuv::Service::kNoticeError);
    EXPECT_EQ(notices[0]->error.error_description, L"Операция прервана.");
    EXPECT_TRUE(device_->WriteOutcomes().empty());
}

// The failures that end an update after part of the work, each set off by a
// fault of the device: one end notice, an error, the text and the trace line.
struct FailureRow {
    const char* what;
    std::function<void(SimDevice&)> fault;
    // Whether the device holds an older "firmware" (of type 2) the update replaces.
    bool olderOnDevice;
    std::vector<std::pair<uint8_t, std::string>> objects;  // type and name of each to write
    std::wstring description;
    std::wstring traceLine;
};

std::ostream& operator<<(std::ostream& out, const FailureRow& row) { return out << row.what; }

class UpdateFailureTest : public UpdateTaskTest, public ::testing::WithParamInterface<FailureRow> {
protected:
    void SetUp() override {
        UpdateTaskTest::SetUp();
        // A device that does not come back from a restart fails it once this
        // has passed; nothing here waits for a device that does come back.
        Nvx::Hw::AdapterTiming timing = FastSimAdapterTiming();
        timing.restartAnswerLimit = 300ms;
        adapter_.reset();
        adapter_ = std::make_unique<Nvx::Hw::CPraxoAdapter>(&log_, timing);
        ASSERT_TRUE(adapter_->IsBound());
    }
};

const FailureRow kFailureRows[] = {
    {"restart after a loadable firmware",
     [](SimDevice& device) { device.FailNextRestarts(1); },
     false,
     {{0x07, "loadable"}, {0x05, "module"}},
     L"Не удалось выполнить перезагрузку устройства после записи бинарного объекта типа "
     L"LOADABLE_FIRMWARE. SoftRestart() error",
     L"(161)\tPraxo::CTaskUpdateFirmware::_updateFirmware - PF_SoftRestart before update "
     L"'module' return '0'"},
    {"final restart",
     [](SimDevice& device) { device.FailNextRestarts(1); },
     false,
     {{0x02, "firmware"}},
     L"Не удалось выполнить перезагрузку устройства после обновления прошивки. Попробуйте "
     L"перезагрузить устройство вручную. SoftRestart() error",
     L"(117)\tPraxo::CTaskUpdateFirmware::Run - PF_SoftRestart return '0'"},
    {"delete of the older object",
     [](SimDevice& device) { device.FailNextDeletes(1); },
     true,
     {{0x02, "firmware"}},
     L"Не удалось удалить бинарный объект [firmware]. DeleteObject() error.",
     L"(310)\tPraxo::CTaskUpdateFirmware::deleteSameBinObjects - PF_DeleteObject(1) return "
     L"false"},
    {"older object not found again",
     // Found by the first search, gone by the delete's own.
     [](SimDevice& device) { device.MissFinds(1, 1); },
     true,
     {{0x02, "firmware"}},
     L"",
     L"(302)\tPraxo::CTaskUpdateFirmware::deleteSameBinObjects - PF_ObjectFindFirst not find "
     L"bin object with name 'firmware'"},
};

TEST_P(UpdateFailureTest, EndsOnceWithTheFailureItsTextAndItsTraceLine) {
    const FailureRow& row = GetParam();
    if (row.olderOnDevice) known_ = {AddDeviceObject(0x02, "firmware")};
    row.fault(*device_);
    std::vector<binary_object> objects;
    for (const auto& [type, name] : row.objects) objects.push_back(NewObject(type, name));

    const auto notices = RunUpdate(objects);
    std::vector<std::shared_ptr<const update_notice>> ends;
    for (const auto& notice : notices)
        if (notice->phase == Zuv::Service::kPhaseEnd) ends.push_back(notice);
    ASSERT_EQ(ends.size(), 1u);
    const update_notice& end = *ends.front();
    EXPECT_EQ(end.msgtype, Zuv::Service::kNoticeError);
    EXPECT_EQ(end.message, L"Ошибка процесса обновления прошивки устройства.");
    EXPECT_EQ(end.error.error_description, row.description);
    EXPECT_EQ(end.progress, 1.0);
    const auto lines = Lines(end.state.trace);
    EXPECT_LT(IndexOf(lines, row.traceLine), lines.size()) << end.state.trace;
    EXPECT_FALSE(adapter_->IsInitialized());
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateFailureTest, ::testing::ValuesIn(kFailureRows));

TEST(FirmwareOrder, ClassesByTypeAndName) {
    struct Case {
        uint32_t type;
        const char* name;
        int order;
    };
    for (const Case& c :
         {Case{6, "", 0}, Case{2, "", 1}, Case{7, "", 2}, Case{3, "", 3}, Case{4, "", 4},
          Case{5, "", 4}, Case{0xE0, "", 4}, Case{0xE4, "e-boot.bin", 4},
          Case{0xE4, "u-boot.bin", 5}, Case{0xE4, "e-boot u-boot", 4}, Case{0xE4, "kernel", 6},
          Case{0xE5, "a.dat", 6}, Case{0xE5, "main.ui", 7}, Case{0xE5, "MAIN.UI", 8},
          Case{8, "", 99}}) {
        binary_object object;
        object.Type = c.type;
        object.strName = c.name;
        EXPECT_EQ(Nvx::Hw::FirmwareOrderClass(object), c.order) << c.type << " " << c.name;
    }
}
