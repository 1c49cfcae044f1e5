// The download task against the fake update server with packages built at
// test time: progress, the final notice with the objects, and every way a
// download ends without them.
#include "update/tasks/DownloadFirmwareTask.h"

#include <filesystem>
#include <functional>

#include "device_link/FirmwarePackage.h"
#include "platform/Event.h"
#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/HttpStatusText.h"
#include "update/tasks/tests/ServerTaskTesting.h"

using namespace Zuv::Service;
using namespace server_task_testing;
using kelm::tools::ServerFault;

namespace {

// Each start of the cleaner's worker writes this line, so counting it shows how often the worker
// was started.
const std::string kStarted = "Zuv::Service::CLocalStoreCleanerThread::_worker() - started";
const std::wstring kLinePrefix = L"\tZuv::Service::CTaskDownloadFirmware::Run - ";

// Offers three good objects and runs the task on the test's thread; single tests then spoil what
// the server sends or stop the run.
class DownloadTaskTest : public ServerTaskTest {
protected:
    void SetUp() override {
        ServerTaskTest::SetUp();
        source_ = std::make_unique<CFirmwareInfoSource>(Address(), L"", L"1.2.0.15", store_.get());
        // Ids start at 1 and follow the vector's order, so objects_[id - 1] is the object with
        // that id; DamagePackage counts on this.
        for (uint32_t id : {1u, 2u, 3u})
            objects_.push_back(Offered(id, 7, "object" + std::to_string(id), 4000));
        server_.Offer(kUin, objects_);
    }

    // The result is read from the fixture's sink_ whichever sink is passed, so tests with a sink
    // of their own build the task themselves.
    std::vector<std::shared_ptr<const download_notice>> RunDownload(
        std::vector<uint32_t> ids, IServiceTaskNotice* sink, const Zuv::StopHandles& stops = {}) {
        CTaskDownloadFirmware task(L"COM7", kWideUin, std::move(ids), source_.get(), cleaner_.get(),
                                   sink);
        task.Run(stops);
        EXPECT_TRUE(task.HasEnded());
        return sink_.NoticesOf<download_notice>();
    }
    std::vector<std::shared_ptr<const download_notice>> RunDownload(std::vector<uint32_t> ids) {
        return RunDownload(std::move(ids), &sink_);
    }

    // A package whose payload no longer matches its checksum.
    void DamagePackage(uint32_t id) {
        // The package is written whole and then only its last byte is changed. XOR with a non-zero
        // value alters it whatever it was, and the length stays, so the checksum is what must
        // catch it.
        std::vector<uint8_t> package = Nvx::Hw::FirmwarePackage::Write(objects_[id - 1].object);
        package.back() ^= 0x5A;
        server_.SetObject(id, std::string(package.begin(), package.end()));
    }

    // What failed downloads have in common, stops and drops included: progress jumps to 1.0
    // wherever the run broke off, and objects is null, so the receiver has nothing to write.
    static void ExpectFailureEnd(const download_notice& notice, uint32_t errorId,
                                 const std::wstring& description) {
        EXPECT_EQ(notice.phase, kPhaseEnd);
        EXPECT_EQ(notice.msgtype, kNoticeError);
        EXPECT_EQ(notice.message, L"Ошибка процесса обновления прошивки устройства.");
        // The HTTP status when the server refused the request, and 0 for a checksum, announcement
        // or stop failure.
        EXPECT_EQ(notice.error.error_id, errorId);
        EXPECT_EQ(notice.error.category, kCategoryServer);
        EXPECT_EQ(notice.error.error_description, description);
        EXPECT_DOUBLE_EQ(notice.progress, 1.0);
        EXPECT_EQ(notice.objects, nullptr);
    }

    std::unique_ptr<CFirmwareInfoSource> source_;
    std::vector<kelm::tools::OfferedObject> objects_;
};

TEST_F(DownloadTaskTest, TwoGoodObjectsGiveProgressAndTheFinalNoticeWithBoth) {
    auto notices = RunDownload({1, 2});
    // One begin, one progress notice per object and one end: 1 + 2 + 1.
    ASSERT_EQ(notices.size(), 4u);
    // Objects finished over objects asked for: 0/2, 1/2, 2/2, and the end repeats 1.0.
    const double progress[] = {0.0, 0.5, 1.0, 1.0};
    const int phases[] = {kPhaseBegin, kPhaseProgress, kPhaseProgress, kPhaseEnd};
    for (size_t i = 0; i < notices.size(); ++i) {
        EXPECT_EQ(notices[i]->kind, kNoticeDownload);
        EXPECT_EQ(notices[i]->device, L"COM7");
        EXPECT_EQ(notices[i]->phase, phases[i]);
        EXPECT_EQ(notices[i]->msgtype, kNoticeWarning);
        EXPECT_DOUBLE_EQ(notices[i]->progress, progress[i]);
        EXPECT_EQ(notices[i]->message, notices[i]->trace);
        // Objects come with the last notice only, once both are in, so an earlier notice cannot
        // hand over half a set.
        EXPECT_EQ(notices[i]->objects != nullptr, i == 3);
    }
    const auto& final = *notices[3];
    ASSERT_EQ(final.objects->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*final.objects)[i].strName, objects_[i].object.strName);
        EXPECT_EQ((*final.objects)[i].data, objects_[i].object.data);
    }
    // The trace grows over the whole run: the warning, the start line, two lines for each object
    // and the finish line. The compare is exact, so a changed number or line break fails it.
    EXPECT_EQ(final.trace,
              L"ВНИМАНИЕ! Осуществляется загрузка прошивки в устройство! Пожалуйста, не "
              L"выключайте питание компьютера и не отключайте устройство от USB-порта!\n"
              L"(22)" +
                  kLinePrefix +
                  L"Download started\n"
                  L"(40)" +
                  kLinePrefix +
                  L"Download binary object: deviceid = NVX-001-00000042; objid = 1\n"
                  L"(53)" +
                  kLinePrefix +
                  L"Binary object download with success result\n"
                  L"(40)" +
                  kLinePrefix +
                  L"Download binary object: deviceid = NVX-001-00000042; objid = 2\n"
                  L"(53)" +
                  kLinePrefix +
                  L"Binary object download with success result\n"
                  L"(79)" +
                  kLinePrefix + L"Download finished\n");
}

// A partial set must never reach a device: the failure ends the task with no objects.
TEST_F(DownloadTaskTest, ASecondObjectWithAWrongChecksumEndsWithAnErrorAndNoObjects) {
    DamagePackage(2);
    auto notices = RunDownload({1, 2, 3});
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0]->phase, kPhaseBegin);
    EXPECT_DOUBLE_EQ(notices[1]->progress, 1.0 / 3);
    ExpectFailureEnd(*notices[2], 0,
                     L"Возникла ошибка при скачивании прошивки (не совпадает контрольная сумма)");
    EXPECT_NE(notices[2]->trace.find(L"(60)" + kLinePrefix + L"CRC error\n"), std::wstring::npos);
    auto requests = RequestsTo("getobj.aspx");
    ASSERT_EQ(requests.size(), 2u);  // the third object is never fetched
    EXPECT_EQ(requests[1].requestLine,
              "GET /getobj.aspx?deviceid=NVX-001-00000042&objid=2 HTTP/1.1");
}

TEST_F(DownloadTaskTest, AnObjectTheServerLacksEndsWithItsStatus) {
    // The id is announced first and only its file removed, so the fetch itself fails with 404. An
    // id that was not announced would be refused before the fetch, with another text.
    objects_.push_back(Offered(9, 7, "object9", 4000));
    server_.Offer(kUin, objects_);
    std::filesystem::remove(server_.Folder() / "objects" / "9.bin");
    auto notices = RunDownload({1, 9});
    ASSERT_EQ(notices.size(), 3u);
    ExpectFailureEnd(*notices[2], 404, GetHttpStatusText(404));
    EXPECT_NE(notices[2]->trace.find(L"(48)" + kLinePrefix + L"[404]" + GetHttpStatusText(404)),
              std::wstring::npos);
}

// Intact packages that are not what the information reply announced under
// their ids would be written, reported as an update and found out of date
// again; a package cut short with its announced length is no better.
TEST_F(DownloadTaskTest, APackageOtherThanAnnouncedEndsWithAnErrorAndNoObjects) {
    const std::wstring notAnnounced =
        L"Загруженная прошивка не совпадает с объявленной сервером (имя, тип, версия или размер)";
    const std::wstring damaged =
        L"Возникла ошибка при скачивании прошивки (не совпадает контрольная сумма)";
    const auto& second = objects_[1].object;
    const auto withData = [&](size_t size) {
        auto object = second;
        object.data.resize(size);
        return object;
    };
    auto otherType = second;
    otherType.Type = 9;
    auto older = second;
    older.ulVersion -= 1;
    // Takes the third object's name but the second's version; the two were built with the same
    // other arguments, so the name is the announced field left to differ.
    auto otherName = objects_[2].object;
    otherName.ulVersion = second.ulVersion;
    struct Case {
        const char* what;
        // Run inside the loop, after the good offer is restored, so the change is not overwritten.
        std::function<void()> serve;
        std::vector<uint32_t> ids;
        std::wstring description;
        std::wstring traceLine;
        // 2 when the second package was fetched and found wrong, 1 when its id was refused before
        // any fetch.
        size_t objectRequests;
    };
    const Case cases[] = {
        {"another object's package under the id",
         [&] { server_.SetPackage(2, otherName); },
         {1, 2},
         notAnnounced,
         L"(60)" + kLinePrefix + L"Package is not the announced object\n",
         2},
        {"an older version",
         [&] { server_.SetPackage(2, older); },
         {1, 2},
         notAnnounced,
         L"(60)" + kLinePrefix + L"Package is not the announced object\n",
         2},
        {"another type",
         [&] { server_.SetPackage(2, otherType); },
         {1, 2},
         notAnnounced,
         L"(60)" + kLinePrefix + L"Package is not the announced object\n",
         2},
        {"another size",
         [&] { server_.SetPackage(2, withData(3000)); },
         {1, 2},
         notAnnounced,
         L"(60)" + kLinePrefix + L"Package is not the announced object\n",
         2},
        {"an id the reply does not announce",
         [] {},
         {1, 7},
         notAnnounced,
         L"(44)" + kLinePrefix + L"Binary object is not announced by the server\n",
         1},
        {"a whole reply cut short",
         [&] {
             // Faults are used up one per request: the empty one lets the first object through,
             // and the short body hits the second.
             server_.AddFault("getobj.aspx", ServerFault{});
             server_.AddFault("getobj.aspx", ServerFault::ShortBody(2000));
         },
         {1, 2},
         damaged,
         L"(60)" + kLinePrefix + L"CRC error\n",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts back the packages the case before replaced, and the cleared list lets the request
        // count start from zero.
        server_.Offer(kUin, objects_);
        server_.ClearRequests();
        c.serve();
        Zuv::Service::testing::RecordingNoticeSink sink;
        CTaskDownloadFirmware task(L"COM7", kWideUin, c.ids, source_.get(), cleaner_.get(), &sink);
        task.Run({});
        auto notices = sink.NoticesOf<download_notice>();
        // The first id is good in each case: begin, progress 1/2, failure.
        ASSERT_EQ(notices.size(), 3u);
        EXPECT_DOUBLE_EQ(notices[1]->progress, 0.5);
        ExpectFailureEnd(*notices[2], 0, c.description);
        EXPECT_NE(notices[2]->trace.find(c.traceLine), std::wstring::npos) << notices[2]->trace;
        EXPECT_EQ(RequestsTo("getobj.aspx").size(), c.objectRequests);
    }
}

TEST_F(DownloadTaskTest, AStopBeforeTheFirstObjectIsAFailure) {
    // Created set, and manual reset keeps it set however often the task looks at it.
    platform::Event stop(platform::Event::Mode::ManualReset, true);
    auto notices = RunDownload({1, 2}, &sink_, {&stop});
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0]->phase, kPhaseBegin);
    ExpectFailureEnd(*notices[1], 0, L"Операция прервана.");
    EXPECT_TRUE(RequestsTo("getobj.aspx").empty());
}

TEST_F(DownloadTaskTest, AStopAfterTheFirstObjectIsAFailureToo) {
    platform::Event stop(platform::Event::Mode::ManualReset, false);
    // The sink is called on the task's own thread, so the stop is set before the task can turn to
    // the second object. The cast holds because this task sends download notices only.
    WatchingSink sink([&](const task_notice& notice) {
        if (static_cast<const download_notice&>(notice).phase == kPhaseProgress) stop.Set();
    });
    CTaskDownloadFirmware task(L"COM7", kWideUin, {1, 2}, source_.get(), cleaner_.get(), &sink);
    task.Run({&stop});
    auto notices = sink.recorded.NoticesOf<download_notice>();
    ASSERT_EQ(notices.size(), 3u);
    ExpectFailureEnd(*notices[2], 0, L"Операция прервана.");
    EXPECT_EQ(RequestsTo("getobj.aspx").size(), 1u);
}

TEST_F(DownloadTaskTest, AConnectionCutMidObjectIsResumed) {
    server_.AddFault("getobj.aspx", ServerFault::CutAfter(1500));
    auto notices = RunDownload({1});
    // Begin, one progress and the end: the cut shows only in the second request, not in the
    // notices.
    ASSERT_EQ(notices.size(), 3u);
    ASSERT_NE(notices[2]->objects, nullptr);
    ASSERT_EQ(notices[2]->objects->size(), 1u);
    EXPECT_EQ((*notices[2]->objects)[0].data, objects_[0].object.data);
    EXPECT_EQ(RequestsTo("getobj.aspx").size(), 2u);
}

TEST_F(DownloadTaskTest, TheCleanerIsHeldDuringTheTaskAndRunsAgainAfterIt) {
    cleaner_->Start();
    // The worker's line comes from another thread; without this wait, a late first start could be
    // taken for the restart.
    ASSERT_TRUE(cleanerLog_.WaitForCount(kStarted, 1));
    // Both outcomes are run, since a cleaner left held after a failure would stay stopped.
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "succeeding");
        const size_t before = cleanerLog_.Count(kStarted);
        // Counts the starts at each notice, the end notice included; a rise would mean the worker
        // was started beside the download.
        std::vector<size_t> startsDuringTask;
        WatchingSink sink(
            [&](const task_notice&) { startsDuringTask.push_back(cleanerLog_.Count(kStarted)); });
        CTaskDownloadFirmware task(L"COM7", kWideUin, {1, fails ? 9u : 2u}, source_.get(),
                                   cleaner_.get(), &sink);
        task.Run({});
        // A held worker is never started twice: a new start shows it was stopped.
        ASSERT_TRUE(cleanerLog_.WaitForCount(kStarted, before + 1));
        for (size_t starts : startsDuringTask) EXPECT_EQ(starts, before);
    }
}

TEST_F(DownloadTaskTest, ADownloadDroppedByItsQueueEndsAsAFailure) {
    CTaskDownloadFirmware task(L"COM7", kWideUin, {1}, source_.get(), cleaner_.get(), &sink_);
    // No Run, so no begin notice: the drop gives the single end, with the same text as a stop.
    task.OnDropped();
    auto notices = sink_.NoticesOf<download_notice>();
    ASSERT_EQ(notices.size(), 1u);
    ExpectFailureEnd(*notices[0], 0, L"Операция прервана.");
}

TEST_F(DownloadTaskTest, EraseFirstIsCarriedToTheFinalNotice) {
    // The last argument is the erase flag, left out by the other tests; here it must come through
    // on the end notice together with the objects.
    CTaskDownloadFirmware task(L"COM7", kWideUin, {1}, source_.get(), cleaner_.get(), &sink_, true);
    task.Run({});
    auto notices = sink_.NoticesOf<download_notice>();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_TRUE(notices[2]->eraseFirst);
    ASSERT_NE(notices[2]->objects, nullptr);
}

}  // namespace
