// The trace upload and the update report against the fake update server: the
// exact bodies, a failing and an absent server, and the backlog of traces
// that is sent behind the next one.
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/testing/FullDisk.h"
#include "shared_messages/Notifications.h"
#include "update/server_client/HttpStatusText.h"
#include "update/server_client/UpdateServerClient.h"
#include "update/tasks/FwUpdateReportTask.h"
#include "update/tasks/UploadDeviceLogTask.h"
#include "update/tasks/tests/ServerTaskTesting.h"

using namespace Zuv::Service;
using namespace server_task_testing;
using kelm::tools::ServerFault;
namespace fs = std::filesystem;

namespace {

const std::string kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<Application Name=\"TAVO\">\r\n";
// Holds a tab, both kinds of line end and characters that XML must escape, so one post covers them
// together.
const std::wstring kDeviceLog = L"(48)\tUpdate started\r\nline two & <more>\n\tindented\n";

// Binary mode keeps "\r\n" as it is on disk. A file that cannot be opened reads as an empty
// string.
std::string ReadAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The text between the first `open` and the `close` after it.
std::string Between(const std::string& text, const std::string& open, const std::string& close,
                    size_t from = 0) {
    // For "<Pid>NONE</Pid>" the opening tag is found at 0, start moves to 5, the closing tag is at
    // 9, and four characters are returned. A missing `open` gives an empty string; a missing
    // `close` gives the rest of the text.
    size_t start = text.find(open, from);
    if (start == std::string::npos) return {};
    start += open.size();
    return text.substr(start, text.find(close, start) - start);
}

// Runs upload tasks one after another on the same trace file, so what a failed upload leaves there
// is the starting state of the next one.
class DeviceLogUploadTest : public ServerTaskTest {
protected:
    // As the service object names it, in a data folder nothing has made yet.
    fs::path TraceFile() const { return sandbox_.Path() / "data" / "firmware" / "Trace.xml"; }

    // Calls Run directly, so the upload is over when this returns. The sink is shared by the whole
    // test, and one notice from any earlier upload would fail the check too.
    void Upload(const std::wstring& address, const std::wstring& log, const std::wstring& uin) {
        CTaskUploadDeviceLog task(address, L"COM7", uin, log, TraceFile().wstring(), &sink_);
        task.Run({});
        EXPECT_TRUE(task.HasEnded());
        EXPECT_TRUE(sink_.Entries().empty());  // nothing is reported
    }

    // The block the client builds for `log`, with the address and time the
    // posted block carries.
    static std::string ExpectedBlock(const std::string& posted, size_t from,
                                     const std::wstring& log, const std::wstring& uin) {
        // Address and time differ from run to run, so they are taken from the posted text and are
        // not themselves checked. All other parts come from the arguments. `from` selects the
        // block when a body holds several.
        return BuildTraceBlock(Between(posted, "<IPadress>", "</IPadress>", from),
                               Between(posted, "<Timestamp>", "</Timestamp>", from), log, uin,
                               L"NONE");
    }
};

TEST_F(DeviceLogUploadTest, PostsTheDeviceLogAsOneBlockWithItsLineEnds) {
    Upload(Address(), kDeviceLog, kWideUin);
    auto posts = server_.Accepted("posttrace.aspx");
    ASSERT_EQ(posts.size(), 1u);
    const std::string& body = posts[0];
    EXPECT_EQ(body, kDeclaration + ExpectedBlock(body, 0, kDeviceLog, kWideUin) + "</Application>");
    // The markup characters are escaped, while the tabs and both kinds of line end pass unchanged.
    EXPECT_EQ(Between(body, "<Trace>", "</Trace>"),
              "(48)\tUpdate started\r\nline two &amp; &lt;more&gt;\n\tindented\n");
    EXPECT_EQ(Between(body, "<DeviceId>", "</DeviceId>"), kUin);
    EXPECT_EQ(Between(body, "<Pid>", "</Pid>"), "NONE");
    EXPECT_FALSE(fs::exists(TraceFile()));
}

TEST_F(DeviceLogUploadTest, AFailedPostWaitsInTheBacklogAndGoesBehindTheNextTrace) {
    struct Case {
        const char* what;
        bool serverDown;
    };
    // Both ways of failing must leave the same backlog. Each round ends with the file gone, so the
    // second one starts without old traces.
    for (const Case& c : {Case{"503", false}, Case{"server down", true}}) {
        SCOPED_TRACE(c.what);
        server_.ClearRequests();
        // The fault is used up by the first upload; the second one in this round has to be
        // accepted.
        if (!c.serverDown) server_.AddFault("posttrace.aspx", ServerFault::Status(503));
        Upload(c.serverDown ? DeadAddress() : Address(), L"first log\r\n", L"NVX-001-00000001");
        const std::string backlog = ReadAll(TraceFile());
        EXPECT_EQ(backlog, kDeclaration +
                               ExpectedBlock(backlog, 0, L"first log\r\n", L"NVX-001-00000001") +
                               "</Application>");

        // Taken before the second upload, so that the check below sees just the one post it adds,
        // whatever was counted before.
        const size_t accepted = server_.Accepted("posttrace.aspx").size();
        Upload(Address(), L"second log", L"NVX-001-00000002");
        auto posts = server_.Accepted("posttrace.aspx");
        ASSERT_EQ(posts.size(), accepted + 1);
        const std::string& body = posts.back();
        // The first block starts right after the declaration with a tab. Searching from one
        // character later skips that tab, so the match is the second block, whose address and time
        // are then read from there.
        const size_t second = body.find("\t<TraceBlock>", kDeclaration.size() + 1);
        // The new trace comes first and the older one from the backlog follows, both inside a
        // single Application element.
        EXPECT_EQ(body, kDeclaration + ExpectedBlock(body, 0, L"second log", L"NVX-001-00000002") +
                            ExpectedBlock(body, second, L"first log\r\n", L"NVX-001-00000001") +
                            "</Application>");
        EXPECT_FALSE(fs::exists(TraceFile()));
    }
}

// A process killed while it posts (here: a post still waiting for its
// answer) loses nothing: the backlog stays on the disk until the server took it.
TEST_F(DeviceLogUploadTest, TheBacklogStaysUntilTheServerTookIt) {
    server_.AddFault("posttrace.aspx", ServerFault::Status(503));
    Upload(Address(), L"first log", L"NVX-001-00000001");
    const std::string backlog = ReadAll(TraceFile());
    ASSERT_NE(backlog.find("first log"), std::string::npos);

    // Far longer than the 30 seconds of polling below, so the server does not answer while the
    // file is being looked at.
    server_.AddFault("posttrace.aspx", ServerFault::Delay(std::chrono::minutes(5)));
    // Run blocks until its post has ended, so it needs a thread of its own while the test reads
    // the file.
    std::thread upload([this] { Upload(Address(), L"second log", L"NVX-001-00000002"); });
    // Counts the requests seen, answered or not: the refused first post and the waiting second one
    // make two.
    const auto posts = [this] { return RequestsTo("posttrace.aspx").size(); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (posts() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(posts(), 2u);
    EXPECT_EQ(ReadAll(TraceFile()), backlog) << "while the post waits for its answer";
    server_.Stop();  // the waiting post is answered 503
    // Only after the join has the task finished with the file, so the read below sees its final
    // content.
    upload.join();
    const std::string kept = ReadAll(TraceFile());
    EXPECT_NE(kept.find("first log"), std::string::npos);
    EXPECT_NE(kept.find("second log"), std::string::npos);
}

// On a full disk the backlog cannot take the new trace; it stays as it was
// rather than being cut short.
TEST_F(DeviceLogUploadTest, ABacklogThatCannotBeRewrittenStaysWhole) {
    // Mounted over the trace folder before the first upload, so the backlog is written on the
    // small file system from the start.
    platform::testing::FullDisk disk(TraceFile().parent_path());
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
    server_.AddFault("posttrace.aspx", ServerFault::Status(503));
    Upload(Address(), std::wstring(20000, L'a'), L"NVX-001-00000001");
    const std::string backlog = ReadAll(TraceFile());
    // The closing tag shows that the first backlog was written completely before the disk is
    // filled.
    ASSERT_NE(backlog.find("</Application>"), std::string::npos);

    disk.Fill();
    // The second post must fail as well; an accepted one would remove the backlog instead of
    // trying to extend it.
    server_.AddFault("posttrace.aspx", ServerFault::Status(503));
    Upload(Address(), L"second log", L"NVX-001-00000002");
    EXPECT_EQ(ReadAll(TraceFile()), backlog);
    // No partly written copy may remain beside the backlog.
    EXPECT_FALSE(fs::exists(TraceFile().string() + ".part"));
}

class ReportTest : public ServerTaskTest {
protected:
    // A successful report of a device outside the own family; tests that need the other kind
    // change only `nvx`.
    static fw_update_report OtherDevice() {
        fw_update_report report;
        report.model = "DC-1";
        report.vendor = "Other";
        report.device_id = "SN 42";
        report.nvx = false;
        report.result = true;
        return report;
    }

    // The sink is local, so the returned texts belong to this one report. log_ lives as long as
    // the test and gathers the records of every call.
    std::vector<std::string> Report(const std::wstring& address, const fw_update_report& report) {
        Zuv::Service::testing::RecordingNoticeSink sink;
        CTaskFwUpdateReport task(address, report, &sink, &log_);
        task.Run({});
        EXPECT_TRUE(task.HasEnded());
        return sink.Texts();
    }

    LogLines log_;
};

TEST_F(ReportTest, ReportOfAnotherDeviceIsPostedAndAnswered) {
    result_notice accepted;
    accepted.result = true;
    // The expected text comes from the same builder with only the result set, so the test checks
    // which answer is sent and not its wording.
    EXPECT_EQ(Report(Address(), OtherDevice()),
              std::vector<std::string>{BuildAddOtherDeviceNotice(accepted)});
    auto posts = RequestsTo("getinfo.aspx");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    // The body is compared byte by byte: order of the fields, tabs, line ends, booleans as words,
    // and no line end after the closing tag.
    EXPECT_EQ(posts[0].body,
              "<fw_update_report>\r\n\t<model>DC-1</model>\r\n\t<vendor>Other</vendor>\r\n"
              "\t<device_id>SN 42</device_id>\r\n\t<nvx>false</nvx>\r\n\t<result>true</result>\r\n"
              "</fw_update_report>");
    // Compares the whole list, so an additional record would fail the test as well as a missing
    // one.
    EXPECT_EQ(log_.Lines(),
              (std::vector<std::string>{
                  "Zuv::Service::CTaskFwUpdateReport::Run() >>>",
                  "Zuv::Service::CTaskFwUpdateReport::Run::boost_se_guard_t_13::boost_se_body() "
                  "<<<"}));
}

TEST_F(ReportTest, ARefusedReportOfAnotherDeviceIsAnsweredWithTheStatus) {
    server_.AddFault("getinfo.aspx", ServerFault::Status(503));
    result_notice refused;
    // The notice carries the HTTP status as its code, the server category and the status text,
    // which tells a refusal by the server from a failed connection.
    refused.error = error_info(503, kCategoryServer, GetHttpStatusText(503));
    EXPECT_EQ(Report(Address(), OtherDevice()),
              std::vector<std::string>{BuildAddOtherDeviceNotice(refused)});
    EXPECT_EQ(log_.Count("Zuv::Service::CTaskFwUpdateReport::Run() - failed to send request to "
                         "server"),
              1u);
}

TEST_F(ReportTest, AReportOfTheOwnFamilyIsAnsweredOnlyWhenItFails) {
    fw_update_report own = OtherDevice();
    own.nvx = true;
    // Success is silent for the own family, while the same report with `nvx` false gets an answer.
    EXPECT_TRUE(Report(Address(), own).empty());

    auto texts = Report(DeadAddress(), own);
    ASSERT_EQ(texts.size(), 1u);
    // rfind with position 0 matches only at the start, so this tests for a prefix. The message
    // text after it is left open.
    EXPECT_EQ(texts[0].rfind("<message msgtype=\"2\" message=\"", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("category=\"0\""), std::string::npos);
}

TEST_F(ReportTest, AReportDroppedByItsQueueIsAnsweredAsRefused) {
    Zuv::Service::testing::RecordingNoticeSink sink;
    CTaskFwUpdateReport task(Address(), OtherDevice(), &sink, nullptr);
    // Run is not called: OnDropped alone has to produce the refusal, and the last check confirms
    // that no request went out.
    task.OnDropped();
    auto texts = sink.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("<add_other_device result=\"false\" ", 0), 0u) << texts[0];
    EXPECT_TRUE(RequestsTo("getinfo.aspx").empty());
}

}  // namespace
