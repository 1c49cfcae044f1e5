// The scan-data upload against the fake update server, over session folders
// made at test time: what is posted, what is deleted, what stays, and the
// sessions it must leave alone.
#include "update/tasks/SendScanDataTask.h"

#include <algorithm>
#include <fstream>

#include "foundation/DataFolder.h"
#include "foundation/testing/NestedXml.h"
#include "shared_messages/ScanDataXml.h"
#include "shared_messages/ScanFile.h"
#include "shared_messages/SessionData.h"
#include "shared_messages/SessionLoadLock.h"
#include "shared_messages/testing/SampleSession.h"
#include "update/server_client/HttpStatusText.h"
#include "update/tasks/tests/ServerTaskTesting.h"

using namespace Zuv::Service;
using namespace server_task_testing;
using kelm::tools::ServerFault;
using ZR480::Utilities::testing::NestedXml;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces an existing file, which tests use to spoil a
// description. Binary mode keeps bytes such as 0x0A as they are. The temporary stream closes at
// the end of the statement, so the file is complete on return.
void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The number is the count of scans sent so far in the whole upload. Result 0 follows each sent
// scan, 1 ends an upload with nothing left to report, and 2 ends one that failed or could not send
// everything, with the error filled in.
std::string Progress(uint32_t number, int result, const error_info& error = {}) {
    scan_progress progress;
    progress.kind = 0;
    progress.number = number;
    progress.result = result;
    progress.error = error;
    return BuildScanProgressNotice(progress);
}

class ScanUploadTest : public ServerTaskTest {
protected:
    // The second keeps the timestamps of two sessions apart. The description contains &, < and >
    // so that the posted XML has to escape them.
    static session_data Session(const std::wstring& uin, uint16_t second) {
        session_data session = Zuv::Service::testing::SampleSession(uin);
        session.timestamp.wSecond = second;
        session.orientation = 1;
        session.description = L"first & <second>";
        return session;
    }

    // A session folder with its description and one scan file per content.
    fs::path AddSession(const session_data& session, const std::vector<std::string>& scans) {
        // The counter gives each session of a test its own folder, even when two share the same
        // UIN and time.
        const fs::path folder = ScanDataFolder() / ("session" + std::to_string(sessions_++));
        WriteFile(folder / kSessionDataFileName, session.ToXml(true));
        for (size_t i = 0; i < scans.size(); ++i) AddScan(folder, session, scans[i], i);
        return folder;
    }
    fs::path AddScan(const fs::path& folder, const session_data& session,
                     const std::string& content, size_t index) {
        // A copy of the session's time with the index as milliseconds, so scans of one session get
        // different file names while the session itself stays unchanged.
        platform::SystemTime at = session.timestamp;
        at.wMilliseconds = static_cast<uint16_t>(index);
        const fs::path file = folder / session.MakeScanFileName(at);
        WriteFile(file, content);
        return file;
    }
    // The body the server must get for a scan file.
    static std::string Body(const fs::path& file, const session_data& session) {
        // Reads the scan from disk, so it must be called before the upload deletes the file.
        return BuildScanDataXml(scan_data(file), session);
    }

    // The returned texts are everything in sink_, so a second upload in the same test uses a sink
    // of its own.
    std::vector<std::string> RunUpload(const Zuv::StopHandles& stops = {}) {
        CTaskSendScanData task(Address(), &sink_);
        task.Run(stops);
        EXPECT_TRUE(task.HasEnded());
        return sink_.Texts();
    }
    std::vector<std::string> SortedPosts() const {
        // Sorted because directory order is unspecified: the tests must not depend on which folder
        // or scan is sent first.
        auto posts = server_.Accepted("postscandata.aspx");
        std::sort(posts.begin(), posts.end());
        return posts;
    }

    int sessions_ = 0;
};

TEST_F(ScanUploadTest, SendsEveryScanOfTheValidSessionsAndDeletesWhatWasSent) {
    const session_data first = Session(L"1234567", 7), second = Session(L"7654321", 8);
    // A line feed, an escape character and 0xFF, which never occurs in valid UTF-8: scan content
    // has to survive as raw bytes.
    const fs::path a = AddSession(first, {"\x0A\x1B\xFF", "scan two"});
    const fs::path b = AddSession(second, {"scan three"});
    std::vector<std::string> expected;
    for (const auto& entry : fs::directory_iterator(a)) {
        // The session folder also holds the description file, which is not posted as a scan.
        if (entry.path().extension() == kScanFileExtension)
            expected.push_back(Body(entry.path(), first));
    }
    for (const auto& entry : fs::directory_iterator(b)) {
        if (entry.path().extension() == kScanFileExtension)
            expected.push_back(Body(entry.path(), second));
    }
    std::sort(expected.begin(), expected.end());

    // The count runs on across both sessions: 1, 2, 3, and then the final notice repeats 3 with
    // result 1.
    EXPECT_EQ(RunUpload(), (std::vector<std::string>{Progress(1, 0), Progress(2, 0), Progress(3, 0),
                                                     Progress(3, 1)}));
    EXPECT_EQ(SortedPosts(), expected);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    // Both sessions have the same description, so it does not matter which body sorts first.
    EXPECT_NE(expected[0].find("<description>first &amp; &lt;second&gt;</description>"),
              std::string::npos);
}

TEST_F(ScanUploadTest, AnInvalidSessionIsDeletedWithoutAPost) {
    session_data invalid = Session(L"", 7);  // no UIN
    const fs::path folder = AddSession(invalid, {"scan"});
    // An invalid session is no failure: the upload ends with result 1 and a count of 0, though a
    // scan was deleted with the folder.
    EXPECT_EQ(RunUpload(), std::vector<std::string>{Progress(0, 1)});
    EXPECT_TRUE(RequestsTo("postscandata.aspx").empty());
    EXPECT_FALSE(fs::exists(folder));
}

// Nothing that was not sent is deleted: a description that cannot be read
// keeps its scans, and a scan that cannot be read keeps its folder. Neither
// is reported as sent.
TEST_F(ScanUploadTest, WhatCannotBeReadStays) {
    const session_data session = Session(L"1234567", 7);
    const fs::path unreadable = AddSession(session, {});
    const fs::path keptScan = AddScan(unreadable, session, "kept scan", 0);
    // Overwrites the good description with one cut off inside its first value, after the scan has
    // been added.
    WriteFile(unreadable / kSessionDataFileName, "<SessionData><uin>12");
    // A description nested this deep overflowed the stack of the agent's task
    // thread; it is refused like one that is not XML.
    const fs::path deep = AddSession(session, {});
    const fs::path keptDeepScan = AddScan(deep, session, "kept scan", 0);
    const std::string nested = NestedXml(40000);
    std::string description = session.ToXml(true);
    // The nested elements go in front of the uin element and the rest of the description stays
    // complete, so the depth alone is the reason to refuse it.
    WriteFile(deep / kSessionDataFileName, description.insert(description.find("<uin>"), nested));
    const fs::path partly = AddSession(session, {"sent scan"});
    // It has the extension of a scan, but its name lacks the timestamp that other scan names end
    // with. The readable scan beside it is still sent.
    WriteFile(partly / "AU_RUB_100_1997_A_0deg_Back_1.sgcsd", "unnamed scan");

    const error_info notAllSent(
        0, kCategoryServer,
        L"Не все сканы отправлены: часть файлов сканирования не удалось прочитать.");
    // One scan was sent, so the count is 1, but the closing result is 2 with an error and not the
    // 1 of a full upload.
    EXPECT_EQ(RunUpload(), (std::vector<std::string>{Progress(1, 0), Progress(1, 2, notAllSent)}));
    EXPECT_EQ(server_.Accepted("postscandata.aspx").size(), 1u);
    EXPECT_TRUE(fs::exists(keptScan));
    EXPECT_TRUE(fs::exists(keptDeepScan));
    EXPECT_TRUE(fs::exists(partly / "AU_RUB_100_1997_A_0deg_Back_1.sgcsd"));
    // The description has to stay as long as a scan does, since a scan is posted together with its
    // session's data.
    EXPECT_TRUE(fs::exists(partly / kSessionDataFileName));
}

TEST_F(ScanUploadTest, AFailedPostEndsTheTaskAndKeepsTheRest) {
    const fs::path folder = AddSession(Session(L"1234567", 7), {"one", "two", "three"});
    // The first post is answered as usual (a fault without effect), the second with 500.
    server_.AddFault("postscandata.aspx", ServerFault::Delay(std::chrono::milliseconds(0)));
    server_.AddFault("postscandata.aspx", ServerFault::Status(500));
    EXPECT_EQ(RunUpload(),
              (std::vector<std::string>{
                  Progress(1, 0),
                  Progress(1, 2, error_info(500, kCategoryServer, GetHttpStatusText(500)))}));
    EXPECT_EQ(server_.Accepted("postscandata.aspx").size(), 1u);
    // Two requests for three scans: the failed post is not repeated and the third scan is not
    // tried.
    EXPECT_EQ(RequestsTo("postscandata.aspx").size(), 2u);
    EXPECT_TRUE(fs::exists(folder / kSessionDataFileName));
    size_t left = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        left += entry.path().extension() == kScanFileExtension;
    // The scan answered with 500 and the one never sent. The accepted one was deleted right after
    // its post, so the next upload does not send it twice.
    EXPECT_EQ(left, 2u);
}

TEST_F(ScanUploadTest, AnEmptyOrMissingFolderGivesOnlyTheFinalNotice) {
    // The first run finds no scan folder, the second an empty one. Both count as a successful
    // upload of nothing.
    EXPECT_EQ(RunUpload(), std::vector<std::string>{Progress(0, 1)});
    fs::create_directories(ScanDataFolder());
    Zuv::Service::testing::RecordingNoticeSink sink;
    CTaskSendScanData task(Address(), &sink);
    task.Run({});
    EXPECT_EQ(sink.Texts(), std::vector<std::string>{Progress(0, 1)});
}

TEST_F(ScanUploadTest, ASessionStillLoadingIsLeftForTheNextUpload) {
    const session_data session = Session(L"1234567", 7);
    const fs::path folder = AddSession(session, {"scan"});
    {
        // The test plays the loader and holds the lock until the inner scope ends. Upload and
        // holder run in the same process here, so the lock must exclude holders within one process
        // too.
        auto loading = TryLockScanSession(folder);
        ASSERT_TRUE(loading);
        // A locked session is passed over without a post and without an error; the upload still
        // ends with result 1.
        EXPECT_EQ(RunUpload(), std::vector<std::string>{Progress(0, 1)});
        EXPECT_TRUE(RequestsTo("postscandata.aspx").empty());
        EXPECT_TRUE(fs::exists(folder / kSessionDataFileName));
    }
    Zuv::Service::testing::RecordingNoticeSink sink;
    CTaskSendScanData task(Address(), &sink);
    task.Run({});
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{Progress(1, 0), Progress(1, 1)}));
    EXPECT_FALSE(fs::exists(folder));
}

// A loader killed while writing leaves its files unfinished. While a loader
// holds the session they are its work in progress; once none does, they are
// leftovers that must not keep the session's folder for ever.
TEST_F(ScanUploadTest, WhatAKilledLoaderLeftUnfinishedGoesWithItsSession) {
    const session_data session = Session(L"1234567", 7);
    const fs::path folder = AddSession(session, {"scan"});
    // The extension of this path is ".part", not that of a scan, so a check by extension does not
    // take the cut-off file for a finished scan.
    const fs::path unfinishedScan =
        folder / "AU_RUB_100_1997_A_0deg_Back_20240131090507001.sgcsd.part";
    const fs::path unfinishedDescription = folder / "SessionData.xml.part";
    for (const fs::path& file : {unfinishedScan, unfinishedDescription}) WriteFile(file, "cut sh");
    {
        auto loading = TryLockScanSession(folder);
        ASSERT_TRUE(loading);
        EXPECT_EQ(RunUpload(), std::vector<std::string>{Progress(0, 1)});
        EXPECT_TRUE(fs::exists(unfinishedScan));
        EXPECT_TRUE(fs::exists(unfinishedDescription));
    }
    Zuv::Service::testing::RecordingNoticeSink sink;
    CTaskSendScanData task(Address(), &sink);
    task.Run({});
    // Just the finished scan is counted and posted. The two unfinished files cause no error and go
    // with the folder.
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{Progress(1, 0), Progress(1, 1)}));
    EXPECT_EQ(server_.Accepted("postscandata.aspx").size(), 1u);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ScanUploadTest, AStoppedUploadEndsAsAFailureAndKeepsEverything) {
    const fs::path folder = AddSession(Session(L"1234567", 7), {"scan"});
    platform::Event stop(platform::Event::Mode::ManualReset, true);
    // The stop is set before the run, so the upload ends with result 2 and a count of 0, before a
    // scan is posted or a file deleted.
    EXPECT_EQ(RunUpload({&stop}),
              std::vector<std::string>{
                  Progress(0, 2, error_info(0, kCategoryServer, L"Операция прервана."))});
    EXPECT_TRUE(RequestsTo("postscandata.aspx").empty());
    EXPECT_TRUE(fs::exists(folder / kSessionDataFileName));
}

}  // namespace
