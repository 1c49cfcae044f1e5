// The update check task against the fake update server: the begin notice, and
// the end notice's state, message type, texts, reply and ids for each answer.
#include "update/tasks/CheckFirmwareUpdateTask.h"

#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/HttpStatusText.h"
#include "update/tasks/tests/ServerTaskTesting.h"

using namespace Zuv::Service;
using namespace server_task_testing;

namespace {

// Checks run on the test's own thread against a source that asks the fake server, so the notices
// can be compared as soon as Run returns.
class CheckTaskTest : public ServerTaskTest {
protected:
    void SetUp() override {
        ServerTaskTest::SetUp();
        source_ = std::make_unique<CFirmwareInfoSource>(Address(), L"", L"1.2.0.15", nullptr);
    }

    // A device holding "main" in version 1 and "boot" in version 2.
    static device_state Device() {
        device_state state;
        state.port = L"COM7";
        state.uin = kWideUin;
        state.objects = {MakeObject(7, "main", 1, 0, 0), MakeObject(6, "boot", 2, 0, 0)};
        return state;
    }

    // Uses the fixture's sink_, which a test can prepare beforehand, as the throwing sink below
    // is.
    std::vector<std::shared_ptr<const check_notice>> RunCheck(CFirmwareInfoSource* source,
                                                              int kind = kNoticeCheck) {
        return RunCheck(source, sink_, kind);
    }
    // Takes the sink from the caller, so that a loop over cases can start each one with an empty
    // list of notices.
    static std::vector<std::shared_ptr<const check_notice>> RunCheck(
        CFirmwareInfoSource* source, Zuv::Service::testing::RecordingNoticeSink& sink, int kind) {
        CTaskCheckFirmwareUpdate task(source, L"COM7", Device(), kind, &sink, nullptr);
        task.Run({});
        EXPECT_TRUE(task.HasEnded());
        return sink.NoticesOf<check_notice>();
    }

    std::unique_ptr<CFirmwareInfoSource> source_;
};

// Type and size are the same for each object, so an answer can differ only in name, version and
// elemid.
std::string Obj(const std::string& name, uint32_t version, uint32_t elemid) {
    return "<obj name=\"" + name + "\"><version>" + std::to_string(version) +
           "</version><type>7</type><objsize>10</objsize><elemid>" + std::to_string(elemid) +
           "</elemid></obj>";
}

std::string Reply(const std::string& objects, const std::string& attribute) {
    // With no attribute the element is left out altogether, not sent with an empty name.
    std::string head = attribute.empty() ? "" : "<attribute name=\"" + attribute + "\"/>";
    return "<response>" + head +
           "<options><offlineUpdate>0</offlineUpdate><allowScanning>1</allowScanning>"
           "<needLog>1</needLog></options><firmware>" +
           objects + "</firmware></response>";
}

TEST_F(CheckTaskTest, EachAnswerGivesItsStateTypeTextsAndIds) {
    struct Case {
        const char* what;
        std::string reply;  // empty: the device is unknown to the server
        int status;         // a status fault, or 0
        // 0 means newer firmware is offered, 5 that the server has none for the device; 2 covers
        // both an up-to-date device and a failed check, so msgtype has to tell those apart.
        int state;
        int msgtype;
        std::wstring message;
        std::string attribute;
        // The elemids of the offered objects that are newer than the device's: with main 2 against
        // 1 and boot 2 against 2, only 11 is listed.
        std::vector<uint32_t> ids;
        // The HTTP status of a refused request; a reply that cannot be parsed fails with 0 here
        // and is known by its description.
        uint32_t errorId;
        int category;
        std::wstring description;
    };
    // "404" and "no firmware" both leave the server without a reply and differ only in the fault.
    // "server error" has an update on file, yet must report no ids.
    const Case cases[] = {
        {"404",
         "",
         404,
         2,
         kNoticeError,
         L"Ошибка проверки наличия обновления.",
         "Неизвестно",
         {},
         404,
         kCategoryServer,
         GetHttpStatusText(404)},
        {"outdated",
         Reply(Obj("main", 2, 11) + Obj("boot", 2, 12), "Nvx 300"),
         0,
         0,
         kNoticeInformation,
         L"Доступно обновление прошивок!",
         "Nvx 300",
         {11},
         0,
         kCategoryDevice,
         L""},
        {"up to date",
         Reply(Obj("main", 1, 11) + Obj("boot", 2, 12), "Nvx 300"),
         0,
         2,
         kNoticeInformation,
         L"",
         "Nvx 300",
         {},
         0,
         kCategoryDevice,
         L""},
        {"up to date, no name",
         Reply(Obj("main", 1, 11), ""),
         0,
         2,
         kNoticeInformation,
         L"",
         "Отсутствует",
         {},
         0,
         kCategoryDevice,
         L""},
        {"no firmware",
         "",
         0,
         5,
         kNoticeInformation,
         L"",
         "Отсутствует",
         {},
         0,
         kCategoryDevice,
         L""},
        {"not a reply",
         "<html>",
         0,
         2,
         kNoticeError,
         L"Ошибка проверки наличия обновления.",
         "Неизвестно",
         {},
         0,
         kCategoryServer,
         L"Ошибка разбора запроса getinfo"},
        {"server error",
         Reply(Obj("main", 2, 11), "Nvx 300"),
         503,
         2,
         kNoticeError,
         L"Ошибка проверки наличия обновления.",
         "Неизвестно",
         {},
         503,
         kCategoryServer,
         GetHttpStatusText(503)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the reply of the case before; otherwise "no firmware", which stores none, would be
        // answered with the one from "up to date, no name".
        std::filesystem::remove_all(server_.Folder() / "info");
        if (!c.reply.empty()) server_.SetInfo(kUin, c.reply);
        if (c.status) server_.AddFault("getinfo.aspx", kelm::tools::ServerFault::Status(c.status));
        Zuv::Service::testing::RecordingNoticeSink sink;
        // The source is shared by the cases, so an answer it kept from an earlier one would fail
        // here.
        auto notices = RunCheck(source_.get(), sink, kNoticeCheckForUpdate);
        // An ASSERT, since the notices are indexed below; a failure ends the loop as well, leaving
        // the later cases unrun.
        ASSERT_EQ(notices.size(), 2u);

        // The begin notice is the same whatever the answer: state 1 and the name given for a
        // missing attribute, as no reply is in yet.
        const auto& begin = *notices[0];
        EXPECT_EQ(begin.kind, kNoticeCheckForUpdate);
        EXPECT_EQ(begin.device, L"COM7");
        EXPECT_EQ(begin.phase, kPhaseBegin);
        EXPECT_EQ(begin.state, 1);
        EXPECT_EQ(begin.msgtype, kNoticeInformation);
        EXPECT_EQ(begin.message, L"");
        EXPECT_EQ(begin.reply.attributeName, "Отсутствует");
        EXPECT_EQ(begin.error.category, kCategoryDevice);

        const auto& end = *notices[1];
        EXPECT_EQ(end.kind, kNoticeCheckForUpdate);
        EXPECT_EQ(end.phase, kPhaseEnd);
        EXPECT_EQ(end.state, c.state);
        EXPECT_EQ(end.msgtype, c.msgtype);
        EXPECT_EQ(end.message, c.message);
        EXPECT_EQ(end.reply.attributeName, c.attribute);
        EXPECT_EQ(end.objectIds, c.ids);
        EXPECT_EQ(end.error.error_id, c.errorId);
        EXPECT_EQ(end.error.category, c.category);
        EXPECT_EQ(end.error.error_description, c.description);
    }
}

TEST_F(CheckTaskTest, AsksForTheDevicesUinAndCarriesTheReplysFlags) {
    server_.SetInfo(kUin, Reply(Obj("main", 2, 11), "Nvx 300"));
    auto notices = RunCheck(source_.get());
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(notices[1]->reply.options.allowScanning);
    EXPECT_TRUE(notices[1]->reply.options.needLog);
    auto requests = RequestsTo("getinfo.aspx");
    ASSERT_EQ(requests.size(), 1u);
    // deviceid comes from the device state and appversion from the string the source was built
    // with in SetUp.
    EXPECT_EQ(requests[0].requestLine,
              "GET /getinfo.aspx?deviceid=NVX-001-00000042&appversion=1.2.0.15 HTTP/1.1");
}

// The utility reads a failed check from the message type; a check that could
// not be made at all must not read as "up to date".
TEST_F(CheckTaskTest, ACheckWithoutAnInformationSourceFails) {
    auto notices = RunCheck(nullptr);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1]->state, 2);
    EXPECT_EQ(notices[1]->msgtype, kNoticeError);
    EXPECT_EQ(notices[1]->reply.attributeName, "Неизвестно");
    EXPECT_FALSE(notices[1]->error.error_description.empty());
    // With no source there is nothing to send a request with, so the failure must come without
    // one.
    EXPECT_TRUE(RequestsTo("getinfo.aspx").empty());
}

TEST_F(CheckTaskTest, ASinkThatThrowsDoesNotStopTheCheck) {
    server_.SetInfo(kUin, Reply(Obj("main", 2, 11), "Nvx 300"));
    sink_.ThrowOnNotice(true);
    auto notices = RunCheck(source_.get());
    // Both notices are still recorded and the good result stands: Notify swallows what the sink
    // throws, so Run does not take it for a failure.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1]->state, 0);
}

TEST_F(CheckTaskTest, ACheckDroppedByItsQueueStillEnds) {
    CTaskCheckFirmwareUpdate task(source_.get(), L"COM7", Device(), kNoticeCheck, &sink_, nullptr);
    // Run is never called, so no begin notice is sent; OnDropped finds the end still due and the
    // abort report supplies the single notice.
    task.OnDropped();
    auto notices = sink_.NoticesOf<check_notice>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]->phase, kPhaseEnd);
    EXPECT_EQ(notices[0]->msgtype, kNoticeError);
    EXPECT_EQ(notices[0]->state, 2);
    EXPECT_TRUE(RequestsTo("getinfo.aspx").empty());
}

}  // namespace
