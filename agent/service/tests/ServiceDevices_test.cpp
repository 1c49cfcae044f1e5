// The device list as the utility sees it: arrivals and removals from the
// port watcher through the main loop, each arrival read and checked.
#include <chrono>
#include <thread>

#include "agent/device/PraxoAdapter.h"
#include "agent/device/tests/AdapterTestSupport.h"
#include "agent/service/tests/ServiceTestSupport.h"
#include "foundation/RegistryUtils.h"
#include "platform/SerialPort.h"
#include "update/server_client/FirmwareInfoSource.h"

using namespace std::chrono_literals;
using namespace service_testing;
using Zuv::Service::device_state;

namespace {

class ServiceDevicesTest : public ServiceTest {
protected:
    // Outlives the service that logs into it, which goes at the fixture's end.
    RecordingLogClient log_;
};

TEST_F(ServiceDevicesTest, AnArrivalIsAnnouncedReadAndCheckedInOrder) {
    SimulatedDevice device(42);
    OfferUpdate(device);
    StartService();
    StartWatching();
    device.Plug("COM3");

    const int arrival =
        WaitFor({"<devarrival id=\"3\" connect=\"1\" updates=\"2\"", "name=\"COM3\""});
    ASSERT_GE(arrival, 0);
    const int info = WaitFor({"<deviceinfo id=\"3\" connect=\"2\" updates=\"1\" type=\"NVX\"",
                              "name=\"" + device.Uin() + "\""});
    const int begin = WaitFor({"<hasfwupdate id=\"3\" phase=\"begin\""});
    const int end = WaitFor({"<hasfwupdate id=\"3\" phase=\"end\" state=\"0\""});
    ASSERT_GE(end, 0);
    EXPECT_LT(arrival, info);
    EXPECT_LT(info, begin);
    EXPECT_LT(begin, end);

    device_state state;
    ASSERT_TRUE(service_->_get_device_by_id(3, state));
    EXPECT_EQ(state.port, L"COM3");
    EXPECT_EQ(state.connect, Zuv::Service::kConnectIdentified);
    EXPECT_EQ(service_->_find_port_by_uin(state.uin), L"COM3");
    EXPECT_FALSE(service_->_get_device_by_id(4, state));
}

// A port that another program holds (its lock) when the device arrives is
// tried again: once it lets go the device is read and announced. A port that
// leaves is tried no more, and one held for good is given up after a bound
// and listed as unreadable.
TEST_F(ServiceDevicesTest, ABusyPortIsTriedAgainUntilItOpens) {
    enum class Then { Released, Unplugged, HeldOn };
    struct Case {
        const char* what;
        Then then;
    };
    for (const Case& c :
         {Case{"released after a moment", Then::Released},
          Case{"unplugged while held", Then::Unplugged}, Case{"held for good", Then::HeldOn}}) {
        SCOPED_TRACE(c.what);
        SimulatedDevice device(42);
        OfferNothingNew(device);
        log_.Clear();
        StartService(false, &log_);
        StartWatching();
        std::error_code error;
        auto holder = platform::SerialPort::Open(device.sim.SlavePath(), error);
        ASSERT_TRUE(holder) << error.message();
        device.Plug("COM3");
        ASSERT_GE(WaitFor({"<devarrival id=\"3\""}), 0);
        // The arrival's read finds the port busy before anything changes.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!log_.Has("<<< Nvx::Hw::CPraxoAdapter::Init() result: false") &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(5ms);

        const std::string opens = ">>> Nvx::Hw::CPraxoAdapter::Init( COM3 )";
        switch (c.then) {
            case Then::Released:
                holder.reset();
                EXPECT_GE(WaitFor({"<deviceinfo id=\"3\" connect=\"2\"",
                                   "name=\"" + device.Uin() + "\""}),
                          0);
                EXPECT_GE(WaitFor({"<hasfwupdate id=\"3\" phase=\"end\""}), 0);
                break;
            case Then::Unplugged: {
                device.Unplug("COM3");
                ASSERT_GE(WaitFor({"<devremove id=\"3\""}), 0);
                DrainDeviceQueue();
                const size_t triesBefore = log_.Count(opens);
                std::this_thread::sleep_for(200ms);  // several of the test's pauses
                DrainDeviceQueue();
                EXPECT_EQ(log_.Count(opens), triesBefore) << "tried after it left";
                break;
            }
            case Then::HeldOn: {
                EXPECT_GE(WaitFor({"<deviceinfo id=\"3\" connect=\"0\"", "name=\"COM3\""}), 0);
                EXPECT_TRUE(
                    log_.Has("W: Zuv::Service::CServiceAdapter::_on_device_info_ready() - "
                             "COM3 stayed busy, no more tries"));
                DrainDeviceQueue();
                const size_t triesBefore = log_.Count(opens);
                EXPECT_GT(triesBefore, 2u);
                std::this_thread::sleep_for(200ms);
                DrainDeviceQueue();
                EXPECT_EQ(log_.Count(opens), triesBefore) << "tried after the bound";
                break;
            }
        }
        for (const std::string& text : Received())
            EXPECT_FALSE(c.then != Then::HeldOn &&
                         Has(text, {"<deviceinfo id=\"3\" connect=\"0\""}))
                << "a busy port was reported unreadable";
        holder.reset();
        device.Unplug("COM3");
        TearDown();
        SetUp();
    }
}

TEST_F(ServiceDevicesTest, TwoDevicesPluggedTogetherBothAppearAndForeignPortsAreIgnored) {
    SimulatedDevice first(1), second(2), foreign(3);
    OfferNothingNew(first);
    OfferNothingNew(second);
    StartService();
    StartWatching();
    foreign.Plug("COM9", "USB\\VID_0403&PID_6001");
    first.Plug("COM3");
    second.Plug("COM4");

    ASSERT_GE(WaitFor({"<hasfwupdate id=\"3\" phase=\"end\""}), 0);
    ASSERT_GE(WaitFor({"<hasfwupdate id=\"4\" phase=\"end\""}), 0);
    for (const std::string& text : Received()) EXPECT_FALSE(Has(text, {"id=\"9\""})) << text;
    EXPECT_EQ(service_->Devices().size(), 2u);
    EXPECT_EQ(foreign.InfoRequests(), 0u);
}

TEST_F(ServiceDevicesTest, RemovalForgetsTheDeviceAndALaterArrivalStartsAfresh) {
    SimulatedDevice device(42);
    OfferUpdate(device);
    StartService();
    StartWatching();
    device.Plug("COM3");
    ASSERT_GE(WaitFor({"<hasfwupdate id=\"3\" phase=\"end\" state=\"0\""}), 0);
    device_state before;
    ASSERT_TRUE(service_->_get_device_info_by_port(L"COM3", before));
    EXPECT_EQ(before.updates, 0);

    device.Unplug("COM3");
    const int removed = WaitFor({"<devremove id=\"3\""});
    ASSERT_GE(removed, 0);
    EXPECT_TRUE(service_->Devices().empty());
    // The update list went with the device: nothing is left to download.
    service_->_start_firmware_download(before);
    ASSERT_GE(WaitFor({"<message msgtype=\"2\"", "Для устройства нет обновлений"}, removed), 0);

    OfferNothingNew(device);
    device.Plug("COM3");
    const int again = WaitFor({"<devarrival id=\"3\" connect=\"1\" updates=\"2\""}, removed);
    ASSERT_GE(again, 0);
    ASSERT_GE(WaitFor({"<hasfwupdate id=\"3\" phase=\"end\" state=\"2\""}, again), 0);
    device_state after;
    ASSERT_TRUE(service_->_get_device_info_by_port(L"", after));
    EXPECT_EQ(after.updates, 2);
    EXPECT_FALSE(after.needLog);
}

TEST_F(ServiceDevicesTest, AReadEndingAfterItsDeviceLeftNeitherKeepsNorHidesTheDevice) {
    SimulatedDevice device(42);
    OfferNothingNew(device);
    StartService();
    StartWatching();
    // The link held elsewhere keeps the arrival's read waiting until the
    // device has gone.
    auto session = Nvx::Hw::CPraxoAdapter::LockLink();
    device.Plug("COM3");
    ASSERT_GE(WaitFor({"<devarrival id=\"3\""}), 0);
    device.Unplug("COM3");
    const int removed = WaitFor({"<devremove id=\"3\""});
    ASSERT_GE(removed, 0);
    session.unlock();
    DrainDeviceQueue();
    EXPECT_TRUE(service_->Devices().empty());
    for (size_t i = static_cast<size_t>(removed) + 1; i < Received().size(); ++i)
        EXPECT_FALSE(Has(Received()[i], {"id=\"3\""})) << Received()[i];

    device.Plug("COM3");
    const int again = WaitFor({"<devarrival id=\"3\""}, static_cast<size_t>(removed));
    ASSERT_GE(again, 0);
    ASSERT_GE(WaitFor({"<hasfwupdate id=\"3\" phase=\"end\" state=\"2\""}, again), 0);
}

// An agent that ends stops the checks under way and drops those waiting: they
// learnt nothing of the devices, so the utility is not told that the devices'
// checks failed or that they became unreadable.
TEST_F(ServiceDevicesTest, ChecksCutByTheAgentsEndAreNotReportedAsTheDevicesState) {
    SimulatedDevice first(41), second(42), third(43);
    for (const SimulatedDevice* device : {&first, &second, &third}) OfferNothingNew(*device);
    server_->AddFault("getinfo.aspx", kelm::tools::ServerFault::Delay(10s));
    StartService();
    StartWatching();
    first.Plug("COM3");
    second.Plug("COM4");
    third.Plug("COM5");
    for (int id : {3, 4, 5})
        ASSERT_GE(WaitFor({"<deviceinfo id=\"" + std::to_string(id) + "\" connect=\"2\""}), 0);
    ASSERT_TRUE(server_->WaitForRequest("getinfo.aspx", 30s));

    const size_t ending = Received().size();
    service_->Shutdown();
    const std::vector<std::string> received = Received();
    for (size_t i = ending; i < received.size(); ++i) {
        EXPECT_FALSE(Has(received[i], {"<hasfwupdate", "phase=\"end\""})) << received[i];
        EXPECT_FALSE(Has(received[i], {"<deviceinfo", "connect=\"0\""})) << received[i];
    }
}

TEST_F(ServiceDevicesTest, RemovalCutsTheLinkOfARunningSessionAtOnce) {
    SimulatedDevice device(42);
    OfferNothingNew(device);
    StartService();
    StartWatching();
    device.Plug("COM3");
    ASSERT_GE(WaitFor({"<hasfwupdate id=\"3\" phase=\"end\""}), 0);

    // A session that holds the link, as a long device task does; the
    // device itself goes on answering, so only a cut link makes it fail.
    Nvx::Hw::CPraxoAdapter* adapter = service_->Adapter();
    auto session = Nvx::Hw::CPraxoAdapter::LockLink();
    ASSERT_TRUE(adapter->Init(L"COM3", nullptr, false));

    device.Unplug("COM3");
    ASSERT_GE(WaitFor({"<devremove id=\"3\""}), 0) << "the loop did not wait for the session";
    // The caching request still flows through the loop meanwhile.
    auto cached = std::make_shared<platform::Event>(platform::Event::Mode::ManualReset, false);
    loop_.Post([this, cached] {
        service_->OnFirmwareCachingRequest();
        cached->Set();
    });
    ASSERT_TRUE(cached->Wait(std::chrono::seconds(30)));
    EXPECT_TRUE(service_->InfoSource()->KeepsDownloadedObjects());
    std::wstring hours;
    ASSERT_TRUE(ZR480::Utilities::RegReadStringW(Zuv::Service::kAgentRegistryKey,
                                                 L"FirmwareExpirationDate", hours,
                                                 platform::Hive::CurrentUser));
    EXPECT_EQ(hours, L"48");

    // The session's link is gone: its next operation fails at once.
    Nvx::Hw::device_info info;
    EXPECT_FALSE(adapter->GetInfo(info));
    adapter->CloseNow(false);
}

TEST(PortNumber, IsTheNumberAtTheFirstDigit) {
    EXPECT_EQ(Zuv::Service::PortNumber(L"COM12"), 12);
    EXPECT_EQ(Zuv::Service::PortNumber(L"COM7"), 7);
    EXPECT_EQ(Zuv::Service::PortNumber(L"COM"), 0);
    EXPECT_EQ(Zuv::Service::PortNumber(L""), 0);
}

}  // namespace
