// The control's direct link against the simulated device on a pseudo-terminal
// in the port namespace: the request, the attempts and their waits, bad
// replies, silent and noisy ports, a kept link that finds its device again,
// and the scan over every port.
#include <gtest/gtest.h>

#include <future>

#include "ax_adapter/DeviceLink.h"
#include "ax_adapter/tests/DirectLinkTestSupport.h"
#include "platform/PortNamespace.h"
#include "platform/testing/TestSandbox.h"

using namespace AxPraxo;
using namespace std::chrono_literals;

namespace {

class DirectLinkTest : public ::testing::Test {
protected:
    platform::testing::TestSandbox sandbox_{"kelm-axlink",
                                            platform::testing::TestSandbox::UserFolders::Inside};
    DirectLinkTiming timing_ = FastTiming();
};

}  // namespace

TEST_F(DirectLinkTest, ReadsTheDeviceRecordByEitherFormOfThePortName) {
    PluggedDevice device("COM3", DeviceNamed("V615K1", 12, 500));
    for (const char* name : {"COM3", "\\\\.\\COM3", "com3"}) {
        CDeviceLink link(name, timing_);
        ASSERT_TRUE(link.IsOpen()) << name;
        PF_DeviceInfo info;
        ASSERT_EQ(link.GetInfo(info), ERR_RESULT_OK) << name;
        EXPECT_EQ(info.SerialText(), "V615K1-012-00000500");
        EXPECT_EQ(info.ulDevID, 0x0A0B0C0Du);
    }
    // The request came as one frame of the information type with no payload.
    const SimRecords records = device.Sim().Records();
    ASSERT_EQ(records.CountReceived(0x81), 3u);
    EXPECT_TRUE(records.received[0].payload.empty());
    EXPECT_EQ(records.receiveErrors, 0);
}

TEST_F(DirectLinkTest, BadRepliesAreRetriedUpToThreeAttemptsAndNeverUnpacked) {
    PluggedDevice device("COM4", DeviceNamed("A", 1, 2));
    CDeviceLink link("COM4", timing_);
    PF_DeviceInfo info;

    device.Sim().Faults().BadCrc(2);
    EXPECT_EQ(link.GetInfo(info), ERR_RESULT_OK);
    EXPECT_EQ(device.InfoRequests(), 3u);

    device.Sim().ClearRecords();
    device.Sim().Faults().BadCrc(3);
    PF_DeviceInfo untouched = DeviceNamed("untouched", 9, 9);
    EXPECT_EQ(link.GetInfo(untouched), ERR_UNEXPECTED_RESPONSE_FORMAT);
    EXPECT_EQ(untouched.SerialText(), "untouched-009-00000009");
    EXPECT_EQ(device.InfoRequests(), 3u);

    // A record one byte short is no record.
    device.Sim().ClearRecords();
    device.Sim().SetHandler(0x81,
                            [](SimContext& c, const SimFrame&) { c.Reply(0x81, SimBytes(48, 1)); });
    EXPECT_EQ(link.GetInfo(info), ERR_UNEXPECTED_RESPONSE_FORMAT);
    EXPECT_EQ(device.InfoRequests(), 1u);  // a well-formed short answer is not retried
}

TEST_F(DirectLinkTest, SilentAndNoisyPortsEndAfterThreeBoundedAttempts) {
    DeadPort silent("COM5", false);
    DeadPort noisy("COM6", true);
    for (const char* port : {"COM5", "COM6"}) {
        CDeviceLink link(port, timing_);
        ASSERT_TRUE(link.IsOpen());
        PF_DeviceInfo info;
        // The noise never stops: only each attempt's own limit ends the query.
        EXPECT_EQ(link.GetInfo(info), ERR_UNEXPECTED_RESPONSE_FORMAT) << port;
    }
}

TEST_F(DirectLinkTest, APortThatCannotBeOpenedIsNotAvailable) {
    for (const char* port : {"COM99", "COM0", "/nonexistent/tty"}) {
        CDeviceLink link(port, timing_);
        PF_DeviceInfo info;
        EXPECT_FALSE(link.IsOpen());
        EXPECT_EQ(link.GetInfo(info), ERR_COMM_NOT_AVAILABLE) << port;
    }
}

TEST_F(DirectLinkTest, AKeptLinkOpensItsPortAgainWhenTheDeviceComesBack) {
    auto device = std::make_unique<PluggedDevice>("COM2", DeviceNamed("OLD", 1, 1));
    CDeviceLink link("COM2", timing_);
    PF_DeviceInfo info;
    ASSERT_EQ(link.GetInfo(info), ERR_RESULT_OK);

    device->Sim().CloseLine();  // unplugged: the line hangs up
    device.reset();
    EXPECT_NE(link.GetInfo(info), ERR_RESULT_OK);
    EXPECT_EQ(link.GetInfo(info), ERR_COMM_NOT_AVAILABLE);  // nothing to open meanwhile

    PluggedDevice back("COM2", DeviceNamed("NEW", 2, 2));
    ASSERT_EQ(link.GetInfo(info), ERR_RESULT_OK);
    EXPECT_EQ(info.SerialText(), "NEW-002-00000002");
}

TEST_F(DirectLinkTest, TheScanTakesTheFirstPortThatAnswers) {
    DeadPort noisy("COM1", true);
    PluggedDevice second("COM7", DeviceNamed("SECOND", 7, 7));
    PluggedDevice first("COM3", DeviceNamed("FIRST", 3, 3));
    std::string port;
    PF_DeviceInfo info;
    ASSERT_EQ(ScanForDevice(port, info, timing_), ERR_RESULT_OK);
    EXPECT_EQ(port, "COM3");
    EXPECT_EQ(info.SerialText(), "FIRST-003-00000003");
    EXPECT_EQ(second.InfoRequests(), 0u);

    first.Unplug();
    second.Unplug();
    EXPECT_EQ(ScanForDevice(port, info, timing_), ERR_COMM_NOT_AVAILABLE);
}

TEST_F(DirectLinkTest, ABusyPortIsWaitedForWithinTheBoundAndNeverTakenForNoDevice) {
    PluggedDevice device("COM2", DeviceNamed("BUSY", 2, 2));
    PF_DeviceInfo info;
    {
        // Another page's query lets go well within the bound (a generous one,
        // so that a slow machine's late release still falls inside it).
        DirectLinkTiming patient = timing_;
        patient.busyWait = 20s;
        HeldPort other("COM2", 100ms);
        CDeviceLink link("COM2", patient);
        ASSERT_EQ(link.GetInfo(info), ERR_RESULT_OK);
        EXPECT_EQ(info.SerialText(), "BUSY-002-00000002");
    }
    timing_.busyWait = 400ms;
    HeldPort holder("COM2");
    {
        CDeviceLink link("COM2", timing_);
        EXPECT_TRUE(link.IsBusy());
        EXPECT_EQ(link.GetInfo(info), ERR_PORT_BUSY);
    }
    std::string port;
    EXPECT_EQ(ScanForDevice(port, info, timing_), ERR_PORT_BUSY);
    // A device that answers elsewhere is still found past the busy port.
    PluggedDevice free("COM5", DeviceNamed("FREE", 5, 5));
    ASSERT_EQ(ScanForDevice(port, info, timing_), ERR_RESULT_OK);
    EXPECT_EQ(port, "COM5");
    EXPECT_EQ(device.InfoRequests(), 1u);
}

TEST_F(DirectLinkTest, TheScanAsksFreePortsFirstAndHeldPortsShareOneWait) {
    // A wait per held port, or a held port before a free one, would far
    // outlast the generous bound below.
    timing_.busyWait = 40s;
    const auto scan = [&](std::string& port, PF_DeviceInfo& info) {
        auto result =
            std::async(std::launch::async, [&] { return ScanForDevice(port, info, timing_); });
        EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
        return result.get();
    };
    std::string port;
    PF_DeviceInfo info;
    {
        PluggedDevice held("COM1", DeviceNamed("HELD", 1, 1));
        HeldPort holder("COM1");
        PluggedDevice free("COM7", DeviceNamed("FREE", 7, 7));
        ASSERT_EQ(scan(port, info), ERR_RESULT_OK);
        EXPECT_EQ(port, "COM7");
    }
    // Only held ports: the one let go first is asked at once.
    DeadPort first("COM2", false), second("COM3", false);
    HeldPort firstHolder("COM2"), secondHolder("COM3");
    PluggedDevice device("COM4", DeviceNamed("LATER", 4, 4));
    HeldPort deviceHolder("COM4", 100ms);
    ASSERT_EQ(scan(port, info), ERR_RESULT_OK);
    EXPECT_EQ(port, "COM4");
    EXPECT_EQ(info.SerialText(), "LATER-004-00000004");
}
