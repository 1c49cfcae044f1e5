// The offline preparation against the fake update server and a real store
// file: its progress sequence, its refusals and failures, what it leaves in
// the store, and counts beyond 16 bits.
#include "update/tasks/PrepareOfflineUpdateTask.h"

#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/HttpStatusText.h"
#include "update/tasks/DownloadFirmwareTask.h"
#include "update/tasks/tests/ServerTaskTesting.h"

using namespace Zuv::Service;
using namespace server_task_testing;
using kelm::tools::ServerFault;

namespace {

// Logged by the cleaner's worker on each start. This fixture's SetUp does not start the cleaner,
// so the test that counts the line starts it first.
const std::string kStarted = "Zuv::Service::CLocalStoreCleanerThread::_worker() - started";

// Expected notices are built with the program's own builder and compared as text. The tests thus
// fix the counts and errors, not the layout of the text.
std::string Progress(uint16_t number, uint16_t total) {
    offline_update_progress progress;
    progress.number = number;
    progress.total = total;
    return BuildOfflineUpdateNotice(progress);
}

// The counts keep their defaults, so a failure notice is expected not to say how far the
// preparation got, even after Progress(1, 3).
std::string Failure(uint32_t code, const std::wstring& description) {
    offline_update_progress progress;
    progress.error = error_info(code, kCategoryServer, description);
    return BuildOfflineUpdateNotice(progress);
}

class OfflineTaskTest : public ServerTaskTest {
protected:
    // The offer must allow the offline update, or the task refuses before it fetches an object.
    // Tests that change the offer set the flag again.
    void SetUp() override {
        ServerTaskTest::SetUp();
        for (uint32_t id : {21u, 22u, 23u})
            objects_.push_back(Offered(id, 7, "obj" + std::to_string(id)));
        server_.Offer(kUin, objects_, {.offlineUpdate = true});
    }

    // Runs one preparation on the test's thread and returns every text in sink_. The task must
    // report itself ended after a failure or a stop as well, since those tests come through here
    // too.
    std::vector<std::string> RunPreparation(const Zuv::StopHandles& stops = {}) {
        CTaskPrepareOfflineUpdate task(Address(), kWideUin, L"1.2.0.15", &sink_, store_.get(),
                                       cleaner_.get());
        task.Run(stops);
        EXPECT_TRUE(task.HasEnded());
        return sink_.Texts();
    }

    bool Stored(uint32_t id) {
        std::vector<unsigned char> bytes;
        return store_->GetBinaryObject(id, bytes);
    }

    // An update of COM7 gets the offered set whole through `source`.
    void ExpectTheSetDownloadsThrough(CFirmwareInfoSource& source) {
        // The source decides what success proves. With a dead server address the set must come
        // from the store alone; with the live address, objects the store lacks can be fetched. The
        // separate sink keeps the download's notices away from those of the preparation.
        Zuv::Service::testing::RecordingNoticeSink update;
        CTaskDownloadFirmware download(L"COM7", kWideUin, {21, 22, 23}, &source, cleaner_.get(),
                                       &update);
        download.Run({});
        const auto notices = update.NoticesOf<download_notice>();
        ASSERT_FALSE(notices.empty());
        ASSERT_NE(notices.back()->objects, nullptr) << notices.back()->error.error_description;
        ASSERT_EQ(notices.back()->objects->size(), 3u);
        // Position i must hold object i of the offer, so a set that arrives complete but reordered
        // fails as well.
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ((*notices.back()->objects)[i].data, objects_[i].object.data);
    }

    std::vector<kelm::tools::OfferedObject> objects_;
};

TEST_F(OfflineTaskTest, StoresTheReplyAndEveryObjectWithProgressAfterEach) {
    cleaner_->Start();
    ASSERT_TRUE(cleanerLog_.WaitForCount(kStarted, 1));
    // Three objects give four notices: 0 of 3 once the list is known, then one after each object.
    // The last, 3 of 3, is the sign of completion.
    EXPECT_EQ(RunPreparation(), (std::vector<std::string>{Progress(0, 3), Progress(1, 3),
                                                          Progress(2, 3), Progress(3, 3)}));
    EXPECT_TRUE(store_->HasInfo(kWideUin));
    for (uint32_t id : {21u, 22u, 23u}) EXPECT_TRUE(Stored(id)) << id;
    auto info = RequestsTo("getinfo.aspx");
    ASSERT_EQ(info.size(), 1u);
    // The whole request line is compared, so a change in the parameter names, their order or the
    // HTTP version shows up here.
    EXPECT_EQ(info[0].requestLine,
              "GET /getinfo.aspx?deviceid=NVX-001-00000042&appversion=1.2.0.15 HTTP/1.1");
    EXPECT_EQ(RequestsTo("getobj.aspx").size(), 3u);
    EXPECT_TRUE(cleanerLog_.WaitForCount(kStarted, 2));  // held, then started again
}

TEST_F(OfflineTaskTest, AFailingSecondObjectEndsWithAnErrorAndKeepsTheObjectsStored) {
    // The list still names 22 but its file is gone, so the second object request is answered with
    // 404.
    std::filesystem::remove(server_.Folder() / "objects" / "22.bin");
    EXPECT_EQ(RunPreparation(), (std::vector<std::string>{Progress(0, 3), Progress(1, 3),
                                                          Failure(404, GetHttpStatusText(404))}));
    EXPECT_FALSE(store_->HasInfo(kWideUin));  // it would name an object the store lacks
    EXPECT_TRUE(Stored(21));
    EXPECT_FALSE(Stored(22));
    // Object 23 is still on the server, so its absence from the store shows that the preparation
    // ends at the first failure and does not skip to the next object.
    EXPECT_FALSE(Stored(23));
}

// A preparation cut short, by a failure or a stop, leaves the set prepared
// before it whole: the device can still be updated without the server.
TEST_F(OfflineTaskTest, ACutShortPreparationKeepsTheEarlierSetUsable) {
    // Puts objects 21 to 23 and their list into the store. This is the earlier set that both cases
    // below must leave usable.
    ASSERT_EQ(RunPreparation().back(), Progress(3, 3));
    std::vector<kelm::tools::OfferedObject> newer;
    for (uint32_t id : {31u, 32u, 33u}) newer.push_back(Offered(id, 7, "new" + std::to_string(id)));
    // Manual reset keeps the event set until Reset, so the task sees the stop whenever it looks,
    // not just the first time.
    platform::Event stop(platform::Event::Mode::ManualReset, false);
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"the second object fails",
         [&] { std::filesystem::remove(server_.Folder() / "objects" / "32.bin"); }},
        {"stopped after the first object", [&] { stop.Set(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.Offer(kUin, newer, {.offlineUpdate = true});
        // Clears a stop left by an earlier case. With the stop case last this has no effect yet,
        // but it keeps the cases independent of their order.
        stop.Reset();
        Zuv::Service::testing::RecordingNoticeSink preparation;
        // Acts on the notice for the first object, at the point where 31 is stored and 32 still
        // has to come. Arranging the fault before the run would let the stop case end without
        // storing anything.
        preparation.OnEachText([&](const std::string& text) {
            if (text == Progress(1, 3)) c.arrange();
        });
        CTaskPrepareOfflineUpdate task(Address(), kWideUin, L"1.2.0.15", &preparation, store_.get(),
                                       cleaner_.get());
        task.Run({&stop});
        // Progress 0 of 3, progress 1 of 3 and the closing failure.
        ASSERT_EQ(preparation.Texts().size(), 3u);
        EXPECT_TRUE(Stored(31));

        // The dead address rules out help from the server. The download of 21 to 23 succeeds only
        // if the stored list still names them and their objects are still there, although 31 has
        // been added beside them.
        CFirmwareInfoSource offline(DeadAddress(), L"", L"1.2.0.15", store_.get());
        ExpectTheSetDownloadsThrough(offline);
    }
}

TEST_F(OfflineTaskTest, RefusalsAndServerFailuresEndWithOneNoticeAndStoreNothing) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string notice;
    };
    // The cases run in this order on one server. The 503 is used up by its one request, and the
    // offer in the third case replaces the "<html>" reply. A refused update and an unknown device
    // end with the same text.
    const Case cases[] = {
        {"server error", [&] { server_.AddFault("getinfo.aspx", ServerFault::Status(503)); },
         Failure(503, GetHttpStatusText(503))},
        {"not a reply", [&] { server_.SetInfo(kUin, "<html>"); },
         Failure(0, L"Для данного УИН обновление отсутствует!")},
        {"offline refused", [&] { server_.Offer(kUin, objects_, {.offlineUpdate = false}); },
         Failure(0, L"Для данного УИН offline обновление запрещено! Обратитесь к администратору")},
        {"unknown device", [&] { std::filesystem::remove_all(server_.Folder() / "info"); },
         Failure(0, L"Для данного УИН offline обновление запрещено! Обратитесь к администратору")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        Zuv::Service::testing::RecordingNoticeSink sink;
        CTaskPrepareOfflineUpdate task(Address(), kWideUin, L"1.2.0.15", &sink, store_.get(),
                                       cleaner_.get());
        task.Run({});
        // One notice means that no 0 of 3 went out first: these failures come before progress is
        // announced.
        EXPECT_EQ(sink.Texts(), std::vector<std::string>{c.notice});
        EXPECT_FALSE(store_->HasInfo(kWideUin));
    }
    // Checked once for all four cases. The refused offer does list three objects, so the empty
    // result also shows that the permission is checked before any object is fetched.
    EXPECT_TRUE(RequestsTo("getobj.aspx").empty());
}

TEST_F(OfflineTaskTest, AStoppedPreparationEndsWithAFailure) {
    // The event is set from the start, so the run ends before its first progress notice.
    platform::Event stop(platform::Event::Mode::ManualReset, true);
    EXPECT_EQ(RunPreparation({&stop}),
              (std::vector<std::string>{Failure(0, L"Операция прервана.")}));
    EXPECT_TRUE(RequestsTo("getobj.aspx").empty());
    EXPECT_FALSE(store_->HasInfo(kWideUin));
}

// A prepared object is used without the server: one cut short with its
// announced length, or another object than announced, must not be kept as
// prepared. The preparation says so, and the device's update then fetches
// the object and succeeds.
TEST_F(OfflineTaskTest, ABadPackageIsNotStoredAndTheLaterUpdateSucceeds) {
    // Object 23 carrying the version number of object 22, so the version cannot be what reveals
    // the exchange; the mismatch has to be found in another announced property.
    auto other = objects_[2].object;
    other.ulVersion = objects_[1].object.ulVersion;
    struct Case {
        const char* what;
        std::function<void()> serve;
        std::wstring description;
    };
    const Case cases[] = {
        {"cut short with its announced length",
         [&] {
             // This fault has no effect. It uses up the request for object 21, so that the short
             // body falls on object 22.
             server_.AddFault("getobj.aspx", ServerFault{});
             server_.AddFault("getobj.aspx", ServerFault::ShortBody(60));
         },
         L"Возникла ошибка при скачивании прошивки (не совпадает контрольная сумма)"},
        {"another object under the id", [&] { server_.SetPackage(22, other); },
         L"Загруженная прошивка не совпадает с объявленной сервером (имя, тип, версия или "
         L"размер)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.Offer(kUin, objects_, {.offlineUpdate = true});
        c.serve();
        Zuv::Service::testing::RecordingNoticeSink preparation;
        CTaskPrepareOfflineUpdate task(Address(), kWideUin, L"1.2.0.15", &preparation, store_.get(),
                                       cleaner_.get());
        task.Run({});
        EXPECT_EQ(preparation.Texts(), (std::vector<std::string>{Progress(0, 3), Progress(1, 3),
                                                                 Failure(0, c.description)}));
        EXPECT_FALSE(Stored(22));

        // Puts the right package back under 22. The source below uses the live address, because 22
        // is not in the store and has to be fetched.
        server_.Offer(kUin, objects_, {.offlineUpdate = true});
        CFirmwareInfoSource source(Address(), L"", L"1.2.0.15", store_.get());
        ExpectTheSetDownloadsThrough(source);
    }
}

TEST_F(OfflineTaskTest, AnEmptyListIsDoneOnceTheReplyIsStored) {
    server_.Offer(kUin, {}, {.offlineUpdate = true});
    // With nothing to fetch, 0 of 0 is the first and the final notice at once: number equals
    // total, as in any completed preparation.
    EXPECT_EQ(RunPreparation(), std::vector<std::string>{Progress(0, 0)});
    EXPECT_TRUE(store_->HasInfo(kWideUin));
}

// The notice has 16-bit counts, so a total of 70000 is held at 65535; wrapped, it would read 4464.
// A number equal to the total means done, so an unfinished count stops at 65534: 65535 of 70000
// gives 65534 of 65535. Just the complete 70000 of 70000 gives 65535 of 65535.
TEST(OfflineProgress, CountsBeyondSixteenBitsAreHeldNotWrapped) {
    struct Case {
        size_t stored, total;
        uint16_t number, count;
    };
    const Case cases[] = {
        {0, 3, 0, 3},
        {3, 3, 3, 3},
        {0, 70000, 0, 65535},
        {65535, 70000, 65534, 65535},
        {69999, 70000, 65534, 65535},
        {70000, 70000, 65535, 65535},
    };
    for (const auto& c : cases) {
        offline_update_progress progress = MakeOfflineProgress(c.stored, c.total);
        EXPECT_EQ(progress.number, c.number) << c.stored << "/" << c.total;
        EXPECT_EQ(progress.total, c.count) << c.stored << "/" << c.total;
    }
}

}  // namespace
