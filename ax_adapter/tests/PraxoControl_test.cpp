// The control as a host meets it: libAx_praxo.so registered in the settings
// store, created by its ProgID through the loader and driven through its
// dispatch interface by a small container, with a fake agent present or not
// and simulated devices plugged into the port namespace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "ax_adapter/AgentLink.h"
#include "ax_adapter/PraxoAdapter.h"
#include "ax_adapter/tests/DirectLinkTestSupport.h"
#include "ax_adapter/tests/TestContainer.h"
#include "platform/Registry.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Loader.h"
#include "platform/com/Module.h"
#include "platform/testing/TestSandbox.h"

using namespace com;
using namespace AxPraxo;
using namespace std::chrono_literals;
using platform::Hive;
using platform::Registry;

namespace {

// Loads the library by its path and calls the named export. A failed load is recorded as a test
// failure with the loader's message; a missing export gives just E_FAIL, so the caller's
// comparison with S_OK reports it.
HRESULT CallExport(const char* name) {
    std::string error;
    void* module = LoadModule(AX_PRAXO_LIBRARY, error);
    if (!module) {
        ADD_FAILURE() << error;
        return E_FAIL;
    }
    // One function type serves both exports called here, DllRegisterServer and
    // DllUnregisterServer, so the two must keep the same signature.
    auto entry = reinterpret_cast<DllRegisterServerFn>(ModuleSymbol(module, name));
    return entry ? entry() : E_FAIL;
}

// A container of a control of its own (not the process's one), as the host of
// another page has.
std::unique_ptr<TestContainer> OwnControl(bool watchPorts) {
    // Create hands its caller a reference, and the container takes one of its own. Release
    // therefore comes after the container is built: from then on the container alone keeps the
    // control alive.
    CPraxoAdapter* control = CPraxoAdapter::Create(FastTiming(), watchPorts);
    auto container = std::make_unique<TestContainer>(control);
    control->Release();
    return container;
}

class PraxoControlTest : public ::testing::Test {
protected:
    // The timing goes into the environment because a control created by ProgID has no parameter
    // for it, unlike one made with Create. It is set before a test body can create a control. A
    // failed registration stops the test here, as the body does not run after a fatal failure in
    // SetUp.
    void SetUp() override {
        ::setenv("KELM_AX_PRAXO_TIMING", FastTimingText().c_str(), 1);
        ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    }

    // A member, so it is constructed before SetUp registers the class and outlives the containers
    // and devices local to a test body.
    platform::testing::TestSandbox sandbox_{"kelm-axctl",
                                            platform::testing::TestSandbox::UserFolders::Inside};
};

}  // namespace

TEST_F(PraxoControlTest, RegistrationAndUnregistrationRoundTripInTheClassesHive) {
    const std::string classKey = "CLSID\\{08e41c89-8bc6-4bd1-87ad-87e448070469}";
    EXPECT_EQ(Registry::ReadString(Hive::ClassesRoot, "AX_praxo.PraxoAdapter.1\\CLSID", ""),
              "{08e41c89-8bc6-4bd1-87ad-87e448070469}");
    EXPECT_EQ(Registry::ReadString(Hive::ClassesRoot, "AX_praxo.PraxoAdapter\\CurVer", ""),
              "AX_praxo.PraxoAdapter.1");
    EXPECT_EQ(Registry::ReadString(Hive::ClassesRoot, classKey, ""), "CPraxoAdapter Object");
    // The registered path is compared in canonical form, so a relative or linked AX_PRAXO_LIBRARY
    // still matches.
    EXPECT_EQ(Registry::ReadString(Hive::ClassesRoot, classKey + "\\InprocServer32", ""),
              std::filesystem::canonical(AX_PRAXO_LIBRARY).string());
    EXPECT_EQ(Registry::ReadString(Hive::ClassesRoot, classKey + "\\TypeLib", ""),
              "{E2C326B4-CCB5-4F69-B1F5-616509D84FBF}");
    EXPECT_EQ(Registry::ReadString(Hive::ClassesRoot,
                                   "AppID\\{E2C326B4-CCB5-4F69-B1F5-616509D84FBF}", ""),
              "Ax_praxo");

    ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
    // The class's own keys must be gone, while the parents CLSID and AppID stay because other
    // classes register under them.
    EXPECT_FALSE(Registry::KeyExists(Hive::ClassesRoot, classKey));
    EXPECT_FALSE(Registry::KeyExists(Hive::ClassesRoot, "AX_praxo.PraxoAdapter"));
    EXPECT_TRUE(Registry::KeyExists(Hive::ClassesRoot, "CLSID"));
    EXPECT_TRUE(Registry::KeyExists(Hive::ClassesRoot, "AppID"));
    void* object = nullptr;
    std::string error;
    // The library has been loaded in this process already, yet creation fails: the ProgID has to
    // be found in the registry first.
    EXPECT_EQ(CreateInstance(kProgId, IID_IPraxoAdapter, &object, error), REGDB_E_CLASSNOTREG);

    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);  // again, over nothing
    EXPECT_EQ(CreateInstance(kProgId, IID_IPraxoAdapter, &object, error), S_OK) << error;
    // CreateInstance gave the test a reference through a plain void pointer, so no ComPtr drops
    // it.
    static_cast<IUnknown*>(object)->Release();
}

TEST_F(PraxoControlTest, OneObjectPerProcessSafeForScriptingWithoutDrawingInterfaces) {
    TestContainer first;
    TestContainer second;
    ASSERT_TRUE(first.Control() && second.Control());
    // Pointer equality shows that creating by ProgID twice yields the same object. Tests that need
    // separate controls or their own timing go through CPraxoAdapter::Create instead.
    EXPECT_EQ(first.Control().Get(), second.Control().Get());

    auto safety = first.Control().As<IObjectSafety>(IID_IObjectSafety);
    ASSERT_TRUE(safety);
    // 9 is a value the call must overwrite; had enabled been left untouched, the check for 0 would
    // fail.
    DWORD supported = 0, enabled = 9;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 0u);
    // The mask 3 covers option bits 1 and 2, and the value 1 turns on the first alone. The next
    // call asks for bit 4, which lies outside the supported mask, and is refused.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 3, 1), S_OK);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 4, 4), E_FAIL);
    // The options were set through IDispatch and are read back through IPraxoAdapter, so both
    // interfaces share one setting. That it is still 1 also shows that the refused call changed
    // nothing.
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IPraxoAdapter, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 1u);
    const IID persistStreamInit{
        0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(persistStreamInit, 1, 1), E_NOINTERFACE);
    void* other = nullptr;
    EXPECT_EQ(first.Control()->QueryInterface(persistStreamInit, &other), E_NOINTERFACE);

    // Both events' sinks hear an event: one container's sink per object.
    PluggedDevice device("COM4", DeviceNamed("BOTH", 4, 4));
    EXPECT_EQ(first.WaitForEvents(1), std::vector<std::string>{"+BOTH-004-00000004"});
    EXPECT_EQ(second.WaitForEvents(1), std::vector<std::string>{"+BOTH-004-00000004"});
}

TEST_F(PraxoControlTest, WithTheAgentTheAnswerComesFromItsPipeWhileItAnswers) {
    // The agent's handler captures this string by reference, so the loop changes the agent's
    // answer by assigning it before each call. The word "none" stands for no answer at all.
    std::string reply;
    FakeAgent agent([&](const std::string&) -> std::optional<std::string> {
        if (reply == "none") return std::nullopt;
        return reply;
    });
    // A working device is attached so that the zero count of direct queries at the end means
    // something: a fallback to the port would have found DIRECT.
    PluggedDevice device("COM1", DeviceNamed("DIRECT", 1, 1));
    TestContainer container;

    // A reply longer than needed (60) is still read, while 48, one short of the 49 bytes that
    // DeviceInfoFromBlock needs, gives an empty serial. So does an agent that sends nothing.
    const struct {
        std::string reply;
        const char* serial;
    } cases[] = {
        {InfoReply(DeviceNamed("AGENT", 5, 77)), "AGENT-005-00000077"},
        {InfoReply(DeviceNamed("LONG", 5, 77), 60), "LONG-005-00000077"},
        {InfoReply(DeviceNamed("SHORT", 5, 77), 48), ""},
        {"none", ""},
    };
    for (const auto& c : cases) {
        reply = c.reply;
        EXPECT_EQ(container.GetSerialNumber(), c.serial);
    }
    // Four calls make four requests, each with an empty port name: a call does not say which port
    // it means, whereas an arrival sends the name of its port.
    EXPECT_EQ(agent.PipeRequests(), std::vector<std::string>(4, ""));
    EXPECT_EQ(device.InfoRequests(), 0u);  // no direct query while the agent answers
}

TEST_F(PraxoControlTest, AnAgentWhosePipeStaysSilentIsReadPastAsWithNoAgent) {
    PluggedDevice device("COM1", DeviceNamed("DIRECT", 1, 1));
    // Declared outside the block so that it outlives the agent, whose handler waits on it.
    platform::Event answered;
    {
        FakeAgent agent([&](const std::string&) {
            // Holds the answer back until the test has its serial; 20 s is merely the limit should
            // the test never set the event.
            answered.Wait(20s);
            return std::optional<std::string>();
        });
        DirectLinkTiming timing = FastTiming();
        timing.agentPipe = 300ms;  // only bounds the silence
        CPraxoAdapter* control = CPraxoAdapter::Create(timing, false);
        TestContainer container(control);
        control->Release();
        EXPECT_EQ(container.GetSerialNumber(), "DIRECT-001-00000001");
        // Lets the handler return before the agent goes out of scope at the end of the block,
        // instead of sitting out its 20 s.
        answered.Set();
    }
}

TEST_F(PraxoControlTest, AHungAgentIsReadPastAndWhereItHoldsThePortTheCallFails) {
    FakeAgent agent([](const std::string&) { return std::optional<std::string>(); },
                    FakeAgent::Window::Hung);
    PluggedDevice attached("COM1", DeviceNamed("ATTACHED", 1, 1));
    // Short waits: they only bound the hung agent's silence and a port held for good.
    DirectLinkTiming timing = FastTiming();
    timing.agentWindow = 300ms;
    timing.busyWait = 300ms;
    // The ports are watched here because the test also expects an arrival and a removal to be
    // announced during the hang.
    CPraxoAdapter* control = CPraxoAdapter::Create(timing, true);
    TestContainer container(control);
    control->Release();

    EXPECT_EQ(container.GetSerialNumber(), "ATTACHED-001-00000001");
    {
        // A device plugged in during the hang is announced all the same.
        PluggedDevice plugged("COM2", DeviceNamed("PLUGGED", 2, 2));
        ASSERT_EQ(container.WaitForEvents(1), std::vector<std::string>{"+PLUGGED-002-00000002"});
    }
    // The removal comes from the end of the block above, which destroys the plugged device.
    ASSERT_EQ(container.WaitForEvents(2), (std::vector<std::string>{"+PLUGGED-002-00000002", "-"}));
    // The hung agent may hold the port itself: that is no "no device".
    HeldPort holder("COM1");
    BSTR serial = nullptr;
    // The same held port without an agent gives E_DEVICE_BUSY, as the busy port test shows. The
    // hung agent is what turns the result into E_AGENT_NOT_ANSWERING.
    EXPECT_EQ(container.Control()->GetSerialNumber(&serial), E_AGENT_NOT_ANSWERING);
    EXPECT_EQ(serial, nullptr);
    EXPECT_TRUE(agent.PipeRequests().empty());  // nothing waits for a window that is hung
}

TEST_F(PraxoControlTest, CachingIsMessage2123ToTheAgentsWindow) {
    TestContainer container;
    // The first call goes by name through IDispatch and gets a VARIANT back; the one below uses
    // the interface directly with an out parameter. Both roads to the method are covered this way.
    VARIANT result = container.Call(L"SetNvxUpdateFirmwareCaching");
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_FALSE);  // no agent

    FakeAgent agent([](const std::string&) { return std::optional<std::string>(); });
    VARIANT_BOOL posted = VARIANT_FALSE;
    EXPECT_EQ(container.Control()->SetNvxUpdateFirmwareCaching(&posted), S_OK);
    EXPECT_EQ(posted, VARIANT_TRUE);
    // Exactly one message: the earlier call, made with no agent there, was not kept for later
    // delivery.
    EXPECT_EQ(agent.WindowMessages(), std::vector<uint32_t>{2123});
}

TEST_F(PraxoControlTest, WithoutTheAgentItScansThenAsksThePortOfAnArrival) {
    DeadPort noisy("COM1", true);
    PluggedDevice first("COM2", DeviceNamed("FIRST", 2, 2));
    TestContainer container;

    // No link yet: each call scans, past the noisy port, to the same device.
    EXPECT_EQ(container.GetSerialNumber(), "FIRST-002-00000002");
    EXPECT_EQ(container.GetSerialNumber(), "FIRST-002-00000002");
    // Two calls, two queries: a device found by a scan is looked for again on the next call.
    EXPECT_EQ(first.InfoRequests(), 2u);

    // After an arrival the next calls ask its port and scan no more; the
    // port is free between calls (for the agent, or another page's control).
    auto arrived = std::make_unique<PluggedDevice>("COM5", DeviceNamed("ARRIVED", 5, 5));
    ASSERT_EQ(container.WaitForEvents(1), std::vector<std::string>{"+ARRIVED-005-00000005"});
    // Taking the port and letting it go at once shows that neither the arrival's probe nor,
    // further down, a call keeps it open.
    HeldPort("COM5").Release();
    EXPECT_EQ(container.GetSerialNumber(), "ARRIVED-005-00000005");
    HeldPort("COM5").Release();
    // The count has not moved since the two scans, so the last call went to COM5 without querying
    // the device on COM2.
    EXPECT_EQ(first.InfoRequests(), 2u);

    // Another port's removal says nothing; the current port's does, and its
    // port answers nothing until the device is back.
    first.Unplug();
    arrived->Sim().CloseLine();
    arrived.reset();
    ASSERT_EQ(container.WaitForEvents(2), (std::vector<std::string>{"+ARRIVED-005-00000005", "-"}));
    // COM2 was unplugged as well, so there is no other device this call could find.
    EXPECT_EQ(container.GetSerialNumber(), "");
    PluggedDevice back("COM5", DeviceNamed("BACK", 5, 6));
    ASSERT_EQ(container.WaitForEvents(3).back(), "+BACK-005-00000006");
    EXPECT_EQ(container.GetSerialNumber(), "BACK-005-00000006");
}

TEST_F(PraxoControlTest, OnceTheDeviceThatArrivedIsRemovedCallsFindADeviceStillAttached) {
    // Attached before the container exists, so it causes no event; the first event is the arrival
    // on COM5.
    PluggedDevice staying("COM2", DeviceNamed("STAYING", 2, 2));
    TestContainer container;
    auto passing = std::make_unique<PluggedDevice>("COM5", DeviceNamed("PASSING", 5, 5));
    ASSERT_EQ(container.WaitForEvents(1), std::vector<std::string>{"+PASSING-005-00000005"});
    EXPECT_EQ(container.GetSerialNumber(), "PASSING-005-00000005");

    passing->Sim().CloseLine();
    passing.reset();
    ASSERT_EQ(container.WaitForEvents(2), (std::vector<std::string>{"+PASSING-005-00000005", "-"}));
    // With COM5 gone the call finds the device on COM2. In the test before this one nothing else
    // was attached, and the same situation gave an empty serial.
    EXPECT_EQ(container.GetSerialNumber(), "STAYING-002-00000002");
}

TEST_F(PraxoControlTest, WithTheAgentAnArrivalIsAskedOfTheAgentByItsPort) {
    // An empty string is an answer, unlike nullopt: the agent replies for COM3 but has no record
    // to give.
    FakeAgent agent([](const std::string& port) -> std::optional<std::string> {
        if (port == "COM6") return InfoReply(DeviceNamed("VIA-AGENT", 6, 6));
        return std::string();
    });
    // The container comes before the two ports, so that both count as arrivals.
    TestContainer container;
    DeadPort silent("COM3", false);  // the agent knows no device there: no event
    DeadPort plugged("COM6", false);
    ASSERT_EQ(container.WaitForEvents(1), std::vector<std::string>{"+VIA-AGENT-006-00000006"});
    // The agent is asked about both ports, in the order they appeared, although just one of them
    // led to an event. Neither port has a device that answers, so the serial can have come from
    // the agent alone.
    EXPECT_EQ(agent.PipeRequests(), (std::vector<std::string>{"COM3", "COM6"}));
}

// Uses no fixture: the control comes from Create, so no class has to be registered, and the device
// messages are made by hand.
TEST(PraxoControlWindow, DeviceChangesOtherThanPortsWithANameDoNothing) {
    platform::testing::TestSandbox sandbox("kelm-axwin",
                                           platform::testing::TestSandbox::UserFolders::Inside);
    PluggedDevice device("COM2", DeviceNamed("SEEN", 2, 2));
    CPraxoAdapter* control = CPraxoAdapter::Create(FastTiming(), false);
    // Starts at a value other than 0, so the check below proves that the handled message wrote its
    // result.
    long result = 7;
    // The first broadcast has a port's name but another device type, the second the right type but
    // no name. Only the third has both.
    const DeviceBroadcast volume{2, "COM2"}, unnamed{DBT_DEVTYP_PORT, ""},
        port{DBT_DEVTYP_PORT, "COM2"};
    // A message other than WM_DEVICECHANGE is left unhandled, even with a valid port broadcast.
    // WM_DEVICECHANGE itself counts as handled with result 0, even when the broadcast is ignored.
    EXPECT_FALSE(control->ProcessWindowMessage(0x0010, DBT_DEVICEARRIVAL, &port, result));
    EXPECT_TRUE(control->ProcessWindowMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &volume, result));
    EXPECT_EQ(result, 0);
    control->OnDeviceChange(DBT_DEVICEARRIVAL, &unnamed);
    control->OnDeviceChange(0x8001, &port);  // a query, not an arrival
    control->OnDeviceChange(DBT_DEVICEARRIVAL, nullptr);
    EXPECT_EQ(device.InfoRequests(), 0u);
    // The counter-check: the same broadcast with the arrival event does query the device. The
    // count is read straight afterwards, so the probe has to finish before OnDeviceChange returns.
    control->OnDeviceChange(DBT_DEVICEARRIVAL, &port);
    EXPECT_EQ(device.InfoRequests(), 1u);
    control->Release();
}

TEST(PraxoControlWindow, AnArrivalAtThePortAScanHoldsWaitsForTheScanAndIsAnnounced) {
    platform::testing::TestSandbox sandbox("kelm-axwin",
                                           platform::testing::TestSandbox::UserFolders::Inside);
    const PF_DeviceInfo held = DeviceNamed("HELD", 1, 1);
    PluggedDevice device("COM1", held);
    // The device hears the scan's query and answers only when the test says so;
    // until then the scan holds the port.
    device.Sim().Faults().DropRequests(1);
    DirectLinkTiming patient = FastTiming();
    // Long enough that the scan is still waiting for its reply when the test sends it by hand;
    // with the fast timing it could give up and free the port early.
    patient.byteWait = patient.attemptLimit = 30s;
    CPraxoAdapter* control = CPraxoAdapter::Create(patient, false);
    TestContainer container(control);

    auto scan = std::async(std::launch::async, [&] { return container.GetSerialNumber(); });
    // The arrival may start only once the scan's query has reached the device, since that is the
    // proof that the scan holds the port.
    ASSERT_TRUE(device.Sim().WaitUntil(
        [](const SimRecords& records) { return records.CountReceived(0x81) == 1; }, 20s));

    // The port's arrival, as the watch reports it on its own thread.
    auto arrival = std::async(std::launch::async, [control] {
        const DeviceBroadcast port{DBT_DEVTYP_PORT, "COM1"};
        long result = 0;
        control->ProcessWindowMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &port, result);
    });
    // Time for an arrival that does not wait to meet the held port and give up.
    arrival.wait_for(FastTiming().byteWait);
    const PF_DeviceInfo::Wire wire = held.Encode();
    // Sends the answer that was held back, which ends the scan and frees the port. Just one
    // request was set to be dropped, so the arrival's own query is answered by the simulator as
    // usual.
    device.Sim().SendFrame(0x81, SimBytes(wire.begin(), wire.end()));

    EXPECT_EQ(scan.get(), "HELD-001-00000001");
    EXPECT_EQ(container.WaitForEvents(1), std::vector<std::string>{"+HELD-001-00000001"});
    arrival.get();
    EXPECT_EQ(device.InfoRequests(), 2u);  // the scan's query and the arrival's probe
    // Drops the reference from Create, which was kept until here because the arrival's thread used
    // the raw pointer.
    control->Release();
}

TEST_F(PraxoControlTest, EveryPagesControlHearsEveryArrivalAndRemovalAndAllAnswerAtOnce) {
    // Two hosts' controls, each with its own watch of the ports, as two pages have.
    const auto firstPage = OwnControl(true);
    const auto secondPage = OwnControl(true);
    TestContainer& first = *firstPage;
    TestContainer& second = *secondPage;
    // Each round adds two events, an arrival and a removal. The arrivals are therefore events 1
    // and 3 (2 * round - 1) and the removals events 2 and 4 (2 * round).
    for (int round = 1; round <= 2; ++round) {
        auto device = std::make_unique<PluggedDevice>("COM3", DeviceNamed("TABS", 3, round));
        // Seven zeros and one digit make the eight-digit number, which holds for rounds below 10.
        const std::string arrival = "+TABS-003-0000000" + std::to_string(round);
        EXPECT_EQ(first.WaitForEvents(2 * round - 1).back(), arrival) << round;
        EXPECT_EQ(second.WaitForEvents(2 * round - 1).back(), arrival) << round;

        // Both calls run at once on a port that opens for one at a time, so one may have to wait
        // for the other and still succeed.
        auto one = std::async(std::launch::async, [&] { return first.GetSerialNumber(); });
        auto other = std::async(std::launch::async, [&] { return second.GetSerialNumber(); });
        EXPECT_EQ(one.get(), arrival.substr(1));
        EXPECT_EQ(other.get(), arrival.substr(1));

        device->Sim().CloseLine();
        device.reset();
        EXPECT_EQ(first.WaitForEvents(2 * round).back(), "-") << round;
        EXPECT_EQ(second.WaitForEvents(2 * round).back(), "-") << round;
    }
    EXPECT_EQ(first.Events(), second.Events());
}

TEST_F(PraxoControlTest, EveryPageHearsASlowDeviceArriveThoughItsPortOpensForOneAtATime) {
    // Each page's control would need a whole slow read of its own, one after
    // the other, well past the busy wait of the last ones.
    constexpr int kPages = 8;
    DirectLinkTiming timing = FastTiming();
    // Well above the 1000 ms delay of each reply, so a slow read is not taken for a dead device.
    timing.byteWait = timing.attemptLimit = 20s;
    // Eight reads of 1 s in a row would take about 8 s, twice this wait. The test can pass only if
    // the pages do not each queue for a read of their own.
    timing.busyWait = 4s;
    std::vector<std::unique_ptr<TestContainer>> pages;
    for (int i = 0; i < kPages; ++i) {
        CPraxoAdapter* control = CPraxoAdapter::Create(timing, true);
        pages.push_back(std::make_unique<TestContainer>(control));
        control->Release();
    }
    PluggedDevice device("COM3", DeviceNamed("SLOW", 3, 3),
                         [](PraxoSimulator& sim) { sim.Faults().DelayReplies(kPages, 1000ms); });
    for (int i = 0; i < kPages; ++i)
        EXPECT_EQ(pages[i]->WaitForEvents(1), std::vector<std::string>{"+SLOW-003-00000003"})
            << "page " << i;
}

TEST_F(PraxoControlTest, AnArrivalWhosePortStayedHeldIsAnnouncedWhenACallReadsIt) {
    DirectLinkTiming timing = FastTiming();
    timing.busyWait = 200ms;  // only bounds a port held for good
    CPraxoAdapter* control = CPraxoAdapter::Create(timing, true);
    TestContainer container(control);
    control->Release();
    // Declared before the device because the device's callback fills it in.
    std::unique_ptr<HeldPort> holder;
    // The port has to be held before the arrival's probe opens it. The hold is therefore taken in
    // the device's callback, by the simulator's own path and not by the port name.
    PluggedDevice device("COM6", DeviceNamed("HELD", 6, 6), [&](PraxoSimulator& sim) {
        holder = std::make_unique<HeldPort>(sim.SlavePath());
    });
    // Time for the arrival's probe to give up on the held port.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(container.Events().empty());
    holder->Release();
    EXPECT_EQ(container.GetSerialNumber(), "HELD-006-00000006");
    EXPECT_EQ(container.WaitForEvents(1), std::vector<std::string>{"+HELD-006-00000006"});
    // The removal is announced because the call above read through this port.
    device.Unplug();
    EXPECT_EQ(container.WaitForEvents(2), (std::vector<std::string>{"+HELD-006-00000006", "-"}));
}

TEST_F(PraxoControlTest, ABusyPortIsWaitedForWithinTheBoundThenReportedBusyNotAsNoDevice) {
    PluggedDevice device("COM1", DeviceNamed("WAITED", 1, 1));
    {
        // Released well within a generous bound, however slow the machine.
        DirectLinkTiming patient = FastTiming();
        patient.busyWait = 20s;
        CPraxoAdapter* control = CPraxoAdapter::Create(patient, false);
        TestContainer container(control);
        control->Release();
        // Lets go after 100 ms by itself, far inside the 20 s bound, so the call has to wait and
        // then succeeds.
        HeldPort other("COM1", 100ms);
        EXPECT_EQ(container.GetSerialNumber(), "WAITED-001-00000001");
    }
    const auto page = OwnControl(false);
    TestContainer& container = *page;
    HeldPort holder("COM1");
    BSTR serial = nullptr;
    // An error code and a null string, where a missing device would give an empty serial. Once the
    // holder lets go, the same control reads the device, so the busy result does not stick.
    EXPECT_EQ(container.Control()->GetSerialNumber(&serial), E_DEVICE_BUSY);
    EXPECT_EQ(serial, nullptr);
    holder.Release();
    EXPECT_EQ(container.GetSerialNumber(), "WAITED-001-00000001");
}

TEST_F(PraxoControlTest, ThePortACallOrAnArrivalReadThroughHasItsRemovalAnnounced) {
    // Attached before the page: found by a call's scan, heard leaving.
    auto attached = std::make_unique<PluggedDevice>("COM2", DeviceNamed("ATTACHED", 2, 2));
    TestContainer container;
    ASSERT_EQ(container.GetSerialNumber(), "ATTACHED-002-00000002");
    attached.reset();
    ASSERT_EQ(container.WaitForEvents(1), std::vector<std::string>{"-"});
    EXPECT_EQ(container.GetSerialNumber(), "");

    // A and B arrive, B leaves; a call reads A, which then leaves.
    auto a = std::make_unique<PluggedDevice>("COM3", DeviceNamed("A", 3, 3));
    // The removal of ATTACHED was event 1, so A is event 2, B event 3 and B's removal event 4.
    ASSERT_EQ(container.WaitForEvents(2).back(), "+A-003-00000003");
    auto b = std::make_unique<PluggedDevice>("COM4", DeviceNamed("B", 4, 4));
    ASSERT_EQ(container.WaitForEvents(3).back(), "+B-004-00000004");
    b.reset();
    ASSERT_EQ(container.WaitForEvents(4).back(), "-");
    // B was the latest arrival and has gone, so the call falls back to A. This read is what lets
    // A's removal be announced as the fifth event.
    EXPECT_EQ(container.GetSerialNumber(), "A-003-00000003");
    a.reset();
    EXPECT_EQ(container.WaitForEvents(5),
              (std::vector<std::string>{"-", "+A-003-00000003", "+B-004-00000004", "-", "-"}));
}

TEST(PraxoControlWindow, ARemovalIsAnnouncedOnceForEachReadOfItsPort) {
    platform::testing::TestSandbox sandbox("kelm-axwin",
                                           platform::testing::TestSandbox::UserFolders::Inside);
    PluggedDevice device("COM2", DeviceNamed("READ", 2, 2));
    // Without a watch of its own, the control sees no device changes but those the test passes in.
    CPraxoAdapter* control = CPraxoAdapter::Create(FastTiming(), false);
    TestContainer container(control);
    const DeviceBroadcast other{DBT_DEVTYP_PORT, "COM5"}, read{DBT_DEVTYP_PORT, "COM2"};
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(container.GetSerialNumber(), "READ-002-00000002");
        // COM5 was not read and gives nothing, the first COM2 removal gives "-", and its repeat
        // gives nothing. The device stays plugged in throughout, so the next round's call reads it
        // again and makes one more removal count.
        for (const DeviceBroadcast* removal : {&other, &read, &read})
            control->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE, removal);
        // No waiting is needed, as the removals are handled on this thread. Round 1 expects one
        // "-", round 2 two.
        EXPECT_EQ(container.Events(), std::vector<std::string>(round, "-"));
    }
    control->Release();
}

TEST_F(PraxoControlTest, ADeviceNameInWindows1251KeepsItsSerialOnEveryRoad) {
    // CD C2 D5 are three Cyrillic letters in Windows-1251. In UTF-8 each takes two bytes, D0 9D,
    // D0 92 and D0 A5, so the expected text is longer than the name in the record.
    const PF_DeviceInfo named = DeviceNamed("\xCD\xC2\xD5-615", 12, 500);
    const std::string serial = "\xD0\x9D\xD0\x92\xD0\xA5-615-012-00000500";  // UTF-8
    {
        TestContainer container;
        PluggedDevice device("COM1", named);
        EXPECT_EQ(container.WaitForEvents(1), std::vector<std::string>{"+" + serial});
        EXPECT_EQ(container.GetSerialNumber(), serial);
    }
    // The device of the block above is unplugged by now, so this serial can come from the agent's
    // reply alone.
    FakeAgent agent([&](const std::string&) { return std::optional(InfoReply(named)); });
    TestContainer container;
    EXPECT_EQ(container.GetSerialNumber(), serial);
}

TEST_F(PraxoControlTest, AUtf8NameCutInItsLastCharacterLosesOnlyThatCharacterOnEveryRoad) {
    std::string name;
    for (int i = 0; i < 16; ++i) name += "\xD0\xAF";  // "Я" sixteen times
    // Sixteen letters of two bytes make 32 bytes; cutting to 31 leaves fifteen whole letters and a
    // lone lead byte D0.
    name.resize(31);
    const PF_DeviceInfo cut = DeviceNamed(name, 7, 77);
    // 30 bytes are the fifteen whole letters: the lone lead byte is dropped and nothing before it
    // is lost.
    const std::string serial = name.substr(0, 30) + "-007-00000077";
    {
        TestContainer container;
        PluggedDevice device("COM1", cut);
        EXPECT_EQ(container.WaitForEvents(1), std::vector<std::string>{"+" + serial});
        EXPECT_EQ(container.GetSerialNumber(), serial);
    }
    FakeAgent agent([&](const std::string&) { return std::optional(InfoReply(cut)); });
    TestContainer container;
    EXPECT_EQ(container.GetSerialNumber(), serial);
}
