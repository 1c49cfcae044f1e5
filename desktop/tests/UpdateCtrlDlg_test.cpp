// The main window offscreen against the fake agent: the device list at start,
// notifications applied on the UI thread in the order they came, a silent
// agent that cannot freeze the window, and the listener's failure reported
// from the UI thread.
#include "desktop/UpdateCtrlDlg.h"

#include <gtest/gtest.h>

#include "desktop/DevicesListCtrl.h"
#include "desktop/tests/QtTestSupport.h"
#include "platform/NamedPipe.h"
#include "platform/testing/TestSandbox.h"
#include "shared_messages/Notifications.h"
#include "tools/fake-agent/FakeAgent.h"

namespace {

using namespace NvxUpdate;
using kelm::tools::FakeAgent;
using platform::testing::TestSandbox;
using Zuv::Service::client_device_info;

client_device_info Device(int id, int connect, int updates, std::wstring name) {
    client_device_info info;
    info.id = id;
    info.connect = connect;
    info.updates = updates;
    info.type = L"V615K1";
    info.name = std::move(name);
    return info;
}

AgentLinkSettings ShortDeadline() {
    AgentLinkSettings settings;
    settings.deadline = std::chrono::milliseconds(300);
    return settings;
}

class MainDialogTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    MainDialogTest() { test_support::TestApplication(); }

    std::vector<int> Ids(CUpdateCtrlDlg& dialog) {
        std::vector<int> ids;
        device_row row;
        for (int i = 0; dialog.DeviceList().GetRowAt(i, row); ++i) ids.push_back(row.id);
        return ids;
    }

    TestSandbox sandbox{"maindlg", TestSandbox::UserFolders::Inside};
    FakeAgent agent;
    test_support::RecordingPrompts prompts;
};

TEST_F(MainDialogTest, StartsWithTheAgentsDeviceList) {
    agent.Script("getalldevinfo",
                 FakeAgent::Answer::Reply(
                     "<result>" + BuildDeviceInfoNotice(Device(5, 2, 0, L"NVX-001-00000005")) +
                     BuildDeviceInfoNotice(Device(0, 2, 0, L"zero")) +
                     BuildDeviceInfoNotice(Device(3, 1, 2, L"COM3")) + "</result>"));
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();
    EXPECT_EQ(Ids(dialog), (std::vector<int>{5, 3}));
    device_row row;
    ASSERT_TRUE(dialog.DeviceList().GetRowById(5, row));
    EXPECT_EQ(row.name, L"NVX-001-00000005");
    EXPECT_TRUE(dialog.DeviceList().HasUpdates());
    EXPECT_EQ(agent.Requests(), std::vector<std::string>{"<getalldevinfo/>"});
}

// Thirty devices arrive, are identified, and every second one goes again, all
// read before the UI thread looks: the outcome holds only in arrival order.
TEST_F(MainDialogTest, ABurstOfNotificationsIsAppliedInOrder) {
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();
    std::vector<int> expected;
    for (int id = 10; id < 40; ++id) {
        ASSERT_TRUE(FakeAgent::Notify(Zuv::Service::BuildDevArrivalNotice(id, L"COM")));
        ASSERT_TRUE(FakeAgent::Notify(BuildDeviceInfoNotice(
            Device(id, 2, id % 3 == 0 ? 0 : 2, L"NVX-" + std::to_wstring(id)))));
        if (id % 2 == 0) {
            ASSERT_TRUE(FakeAgent::Notify(Zuv::Service::BuildDevRemoveNotice(id)));
        } else {
            expected.push_back(id);
        }
    }
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ids(dialog) == expected; }));
    for (int id : expected) {
        device_row row;
        ASSERT_TRUE(dialog.DeviceList().GetRowById(id, row));
        EXPECT_EQ(row.name, L"NVX-" + std::to_wstring(id));
        EXPECT_EQ(row.connect_state, 2);
    }
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(MainDialogTest, ANotificationOverFourKilobytesArrivesWhole) {
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();
    const std::wstring name(6000, L'Ж');
    ASSERT_TRUE(FakeAgent::Notify(BuildDeviceInfoNotice(Device(4, 2, 2, name))));
    device_row row;
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog.DeviceList().GetRowById(4, row); }));
    EXPECT_EQ(row.name, name);
}

TEST_F(MainDialogTest, ASilentAgentCannotFreezeTheWindow) {
    agent.Script("getalldevinfo", FakeAgent::Answer::Hang());
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();  // returns after the link's deadline with an empty list
    EXPECT_EQ(dialog.DeviceList().rowCount(), 0);
    ASSERT_TRUE(FakeAgent::Notify(Zuv::Service::BuildDevArrivalNotice(6, L"COM6")));
    EXPECT_TRUE(test_support::WaitUntil([&] { return dialog.DeviceList().rowCount() == 1; }));
}

TEST_F(MainDialogTest, AListenerWithoutItsPipeTellsTheUserFromTheUiThread) {
    platform::PipeServer taken;
    ASSERT_TRUE(taken.Create("ws-kelm-nvx02"));
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();
    ASSERT_TRUE(test_support::WaitUntil([&] { return !prompts.shown.empty(); }));
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "Не удалось создать канал с ЖМТК");
    EXPECT_EQ(prompts.shown[0].buttons, QMessageBox::Ok);
    EXPECT_TRUE(prompts.shown[0].onUiThread);
}

}  // namespace
