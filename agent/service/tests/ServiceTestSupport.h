// What the service object's tests share: a private sandbox, simulated devices
// plugged into the port namespace on pseudo-terminals, the fake update server
// on loopback, the recording notice server in the utility's place, and the
// main loop that the port watcher posts arrivals and removals to.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/messaging/testing/RecordingNoticeServer.h"
#include "agent/service/ServiceAdapter.h"
#include "platform/MessageLoop.h"
#include "platform/PortWatcher.h"
#include "platform/testing/TestSandbox.h"
#include "tools/praxo-sim/PraxoSimulator.h"
#include "tools/praxo-sim/SimDevice.h"
#include "tools/update-server/FakeUpdateServer.h"

namespace service_testing {

inline constexpr char kMakerHardwareId[] = "USB\\VID_10C4&PID_EA60";

// One simulated device: "NVX" with serial number `number` of series 1,
// holding the object "main" of version 1.
class SimulatedDevice {
public:
    explicit SimulatedDevice(uint32_t number);
    ~SimulatedDevice();

    std::string Uin() const;  // as the service computes it
    // Links the port to the device (the watcher sees an arrival).
    void Plug(const std::string& port, const std::string& hardwareId = kMakerHardwareId);
    void Unplug(const std::string& port);
    // Number of device-information requests the device took.
    size_t InfoRequests() const;

    PraxoSimulator sim;
    std::unique_ptr<SimDevice> device;

private:
    uint32_t number_;
};

// A firmware object with data, newer than the devices' "main".
Nvx::Hw::binary_object NewMain(uint32_t version = 2);

// Pushed onto a queue, tells when the queue reached it.
class QueueProbe;

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes and prepares the service with short waits and the fake server;
    // logger may be null.
    void StartService(bool autoUpdate = false, ZR480::Greyfin::ILogClient* logger = nullptr);
    // Starts the watcher and the main loop that runs its changes.
    void StartWatching();
    // Offers the devices a newer "main" (an update), or their own one (none).
    void OfferUpdate(const SimulatedDevice& device, bool needLog = false);
    void OfferNothingNew(const SimulatedDevice& device);
    // Returns once every task the server queue held, and whatever they
    // queued there while running, has run.
    void DrainServerQueue();
    void DrainDeviceQueue();

    // The index of the first notification from `from` on holding every one of `parts`; -1 when
    // none came in time.
    int WaitFor(const std::vector<std::string>& parts, size_t from = 0);
    std::vector<std::string> Received() { return notices_->Received(); }
    static bool Has(const std::string& text, const std::vector<std::string>& parts);

    std::unique_ptr<platform::testing::TestSandbox> sandbox_;
    std::unique_ptr<kelm::tools::FakeUpdateServer> server_;
    std::unique_ptr<Zuv::Service::testing::RecordingNoticeServer> notices_;
    std::unique_ptr<Zuv::Service::CServiceAdapter> service_;
    platform::MessageLoop loop_;
    std::thread loopThread_;
    std::unique_ptr<platform::PortWatcher> watcher_;
};

}  // namespace service_testing
