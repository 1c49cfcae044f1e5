// The commands that hand work to the queues, end to end: each request is
// answered "<ok/>" at once and its task reaches the simulated device or the
// fake update server. Stopping a scan load ends that load alone, and an
// incomplete other device is answered without troubling the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "agent/commands/tests/CommandPipeTestSupport.h"
#include "device_link/PraxoCommands.h"
#include "shared_messages/AgentRequests.h"
#include "shared_messages/Notifications.h"
#include "shared_messages/testing/SampleSession.h"

using namespace std::chrono_literals;
using namespace command_testing;
using service_testing::SimulatedDevice;
using namespace Zuv::Service;

namespace {

// The opening of a task notice, left without its closing bracket so that it matches whatever
// attributes follow: TaskOf(3, "updatefw", "end") gives <taskprocess id="3" taskname="updatefw"
// phase="end".
std::string TaskOf(int id, const std::string& task, const std::string& phase) {
    return "<taskprocess id=\"" + std::to_string(id) + "\" taskname=\"" + task + "\" phase=\"" +
           phase + "\"";
}

// Widens the UIN character by character, which is enough for plain ASCII such as
// "NVX-001-00000077".
std::string SessionRequest(const std::string& uin) {
    return Zuv::Service::testing::SampleSession(std::wstring(uin.begin(), uin.end())).ToXml(true);
}

class CommandTasksTest : public CommandPipeTest {
protected:
    // The order matters: the device is plugged in before the service starts, and it is read last,
    // since a command can find it by id or UIN only after that. On COM3 its id is 3. Anything the
    // simulated device should report must be set before this call.
    void StartWith(SimulatedDevice& device) {
        device.Plug("COM3");
        StartService();
        StartPipe();
        ReadDevice(L"COM3");
    }
};

// Sends the commands one after another to one device and waits for each final notice, then checks
// what the device and the server actually received.
TEST_F(CommandTasksTest, EachCommandQueuesItsTask) {
    SimulatedDevice a(1);
    OfferUpdate(a);
    a.device->AddScan({1, 2, 3});
    StartWith(a);
    const std::string uin = a.Uin();
    // The space and the ampersand check that the path survives being written into XML and read
    // back.
    const std::filesystem::path blackList = sandbox_->Path() / "black & list.blist";
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // task opens it.
    std::ofstream(blackList, std::ios::binary) << "serials";

    struct Case {
        std::string request;
        std::vector<std::string> finalNotice;
    };
    // The cases build on each other. The scan must be loaded from the device before it can be sent
    // to the server, and the last case expects "no updates" only because the updates before it
    // have run.
    const std::vector<Case> cases = {
        {kCheckUpdateRequest, {"<hasfwupdate id=\"3\" phase=\"end\""}},
        {BuildSetDeviceDateTimeRequest(3),
         {BuildInfoMessageNotice(L"Дата/Время успешно установлены")}},
        {BuildLogCtlRequest(3, true), {BuildInfoMessageNotice(L"Режим логирования изменён")}},
        {BuildLogCtlRequest(3, false), {BuildInfoMessageNotice(L"Режим логирования изменён")}},
        {BuildBlacklistRequest(3, blackList.wstring()),
         {BuildInfoMessageNotice(L"Черный список загружен на устройство")}},
        {SessionRequest(uin), {"<get_scan_from_device ", "number=\"1\"", "result=\"1\""}},
        {kSendScanDataRequest, {"<upload_scan_to_server ", "number=\"1\"", "result=\"1\""}},
        {BuildPrepareOfflineUpdateRequest(L"NVX-001-00000077"), {"<offline_update "}},
        {BuildAddOtherDeviceRequest("M-1", "Other Vendor", "SN42"),
         {"<add_other_device result=\"true\""}},
        {kUpdateAllRequest, {TaskOf(3, "updatefw", "end"), "msgtype=\"0\""}},
        // A forced update writes whatever the device holds.
        {BuildForceUpdateFwRequest(3), {TaskOf(3, "updatefw", "end"), "msgtype=\"0\""}},
        // Updated, the device needs nothing more until a check says otherwise.
        {BuildUpdateFwRequest(3), {BuildErrorMessageNotice(L"Для устройства нет обновлений")}},
    };
    // Draining both queues keeps one case's task from overlapping the next request, so the order
    // of the records checked below is fixed.
    for (const Case& c : cases) {
        EXPECT_GE(CallAndWait(c.request, c.finalNotice), 0) << c.request;
        // The task has reported its end; it may still be releasing what it held.
        DrainDeviceQueue();
        DrainServerQueue();
    }

    // What reached the device and the server.
    EXPECT_TRUE(a.device->ClockSet());
    // Waits for both log switches to be recorded before their texts are read.
    ASSERT_TRUE(a.sim.WaitUntil(
        [](const SimRecords& r) { return r.CountReceived(PF_CMD_SHELL) >= 2; }, 30s));
    const auto shell = a.device->ShellTexts();
    ASSERT_GE(shell.size(), 2u);
    // The first text comes from switching the log on, the second from switching it off, in the
    // order of the cases.
    EXPECT_EQ(shell[0], "swdbgout usb");
    EXPECT_EQ(shell[1], "swdbgout uart");
    const auto list = a.device->ObjectNamed("BLACKLIST_DEFAULT");
    ASSERT_TRUE(list);
    EXPECT_EQ(std::string(list->plain.begin(), list->plain.end()), "serials");
    EXPECT_EQ(server_->Accepted("postscandata.aspx").size(), 1u);
    // The one accepted report is the other device's. The offline preparation asks the same page
    // but carries its UIN in the request line, so it is looked for among all requests below.
    const auto reports = server_->Accepted("getinfo.aspx");
    ASSERT_EQ(reports.size(), 1u);
    for (const char* part : {"M-1", "Other Vendor", "SN42"})
        EXPECT_NE(reports[0].find(part), std::string::npos) << part;
    bool offlineAsked = false;
    for (const auto& request : server_->Requests())
        offlineAsked |= request.page == "getinfo.aspx" &&
                        request.requestLine.find("NVX-001-00000077") != std::string::npos;
    EXPECT_TRUE(offlineAsked);
    const auto main = a.device->ObjectNamed("main");
    ASSERT_TRUE(main);
    // The device's main object now has the version the update brought.
    EXPECT_EQ(main->record.ulVersion, 2u);
}

// The stop ends the load; the work queued behind it still runs, and the next
// load is not stopped by the earlier stop.
TEST_F(CommandTasksTest, StoppingAScanLoadKeepsTheQueuedWork) {
    SimulatedDevice a(1);
    OfferNothingNew(a);
    PF_DeviceInfo info;  // one detector: polled until stopped
    info.ulDevID = 77;
    info.devClass = 0;
    std::memcpy(info.strName.data(), "NVX", 3);
    // Gives 16777217: a 1 in the top byte and a 1 in the lowest.
    info.ulSerialNum = (1u << 24) | 1;
    a.device->SetInfo(info);
    StartWith(a);

    // The second round shows that a stop from the first does not carry over to a new load.
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        // Both counts are taken before the request, so polls and notices of the previous round do
        // not satisfy the waits.
        const size_t polls = a.sim.Records().CountReceived(PF_CMD_GET_STATE);
        const size_t from = Received().size();
        ASSERT_EQ(Call(SessionRequest(a.Uin())).reply, "<ok/>");
        // Two more polls prove that the load is running, not just queued, so the stop below meets
        // it at work and the clock task has to wait behind it.
        ASSERT_TRUE(a.sim.WaitUntil(
            [polls](const SimRecords& r) { return r.CountReceived(PF_CMD_GET_STATE) >= polls + 2; },
            30s));
        ASSERT_EQ(Call(BuildSetDeviceDateTimeRequest(3)).reply, "<ok/>");
        ASSERT_EQ(Call(kStopLoadScanDataRequest).reply, "<ok/>");
        const int loadEnd = WaitFor({"<get_scan_from_device ", "result=\"1\""}, from);
        const int clockSet =
            WaitFor({BuildInfoMessageNotice(L"Дата/Время успешно установлены")}, from);
        // Both must be found before they are compared: a missing notice gives -1, and a loadEnd of
        // -1 would pass the comparison below.
        ASSERT_GE(loadEnd, 0);
        ASSERT_GE(clockSet, 0);
        // The clock was set only after the load ended, so the stop released the queue without
        // emptying it.
        EXPECT_LT(loadEnd, clockSet);
    }
}

TEST_F(CommandTasksTest, AnIncompleteOtherDeviceIsRefusedWithoutAskingTheServer) {
    StartService();
    StartPipe();
    result_notice refused;
    refused.result = false;
    refused.error = error_info(kCategoryDevice,
                               L"Не указаны модель, производитель или серийный номер устройства");
    const std::string expected = BuildAddOtherDeviceNotice(refused);
    // Each request lacks one field. The last leaves out the vendor element altogether, which must
    // be refused just like an empty one.
    for (const std::string& request :
         {BuildAddOtherDeviceRequest("", "Vendor", "SN1"),
          BuildAddOtherDeviceRequest("Model", "", "SN1"),
          BuildAddOtherDeviceRequest("Model", "Vendor", ""),
          std::string(
              "<add_other_device><model>Model</model><serial>SN1</serial></add_other_device>")}) {
        EXPECT_GE(CallAndWait(request, {expected}), 0) << request;
    }
    // A report queued by mistake would have reached the server by now, so its absence below means
    // something.
    DrainServerQueue();
    for (const auto& request : server_->Requests()) EXPECT_NE(request.page, "getinfo.aspx");
}

}  // namespace
