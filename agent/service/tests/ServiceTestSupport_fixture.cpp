/*
 * Builds the devices, server and notice recorder that a service test runs against, and tears them
 * down again. A device's serial number yields the identifier under which the server is offered
 * packages for it. Plugging a device in changes the port namespace, and once watching has begun,
 * the resulting change travels from the watcher through the main loop to the service. Tests then
 * synchronise by draining a task queue or by waiting for a notice with given text. The service has
 * to be started before watching, because the loop's callback uses it unchecked.
 */
#include <stdlib.h>

#include <chrono>
#include <cstring>

#include "agent/device/tests/AdapterTestSupport.h"
#include "agent/service/tests/ServiceTestSupport.h"
#include "device_link/FirmwarePackage.h"
#include "device_link/PraxoLibrary.h"
#include "platform/PortNamespace.h"
#include "shared_messages/AgentOptions.h"

using namespace std::chrono_literals;

namespace service_testing {

class QueueProbe final : public Zuv::ITaskQueueItem {
public:
    // Shared: the worker may still be inside Set when the waiter goes on.
    explicit QueueProbe(std::shared_ptr<platform::Event> reached) : reached_(std::move(reached)) {}
    void Run(const Zuv::StopHandles&) override { reached_->Set(); }
    bool IsAutoDelete() override { return true; }
    // A probe the queue discards also releases its waiter, which would otherwise sit out the full
    // 60 seconds in Drain.
    void OnDropped() override { reached_->Set(); }

private:
    std::shared_ptr<platform::Event> reached_;
};

SimulatedDevice::SimulatedDevice(uint32_t number) : number_(number) {
    device = std::make_unique<SimDevice>(sim);
    device->SetRestartSilence(20ms);
    PF_DeviceInfo info;
    info.ulDevID = 77;
    info.devClass = 3;
    std::memcpy(info.strName.data(), "NVX", 3);
    info.ulSoftwareVersion = 0x01020003;
    // The series sits in the top byte and the number in the lower 24 bits: number 5 gives
    // 0x01000005, which Uin() spells NVX-001-00000005. A number of 2^24 or more would spill into
    // the series and no longer match Uin().
    info.ulSerialNum = (1u << 24) | number;
    device->SetInfo(info);
    PF_BinObject main;
    main.Type = 2;
    main.SetName("main");
    main.ulVersion = 1;
    device->AddObject(main, SimBytes(64, 0x11));
    // Started last, so that the first request already finds the device information and "main" in
    // place.
    sim.Start();
}

SimulatedDevice::~SimulatedDevice() { sim.Stop(); }

std::string SimulatedDevice::Uin() const {
    char text[32];
    std::snprintf(text, sizeof text, "NVX-001-%08u", number_);
    return text;
}

void SimulatedDevice::Plug(const std::string& port, const std::string& hardwareId) {
    platform::SetPortLink(port, sim.SlavePath(), hardwareId);
}

void SimulatedDevice::Unplug(const std::string& port) { platform::RemovePortLink(port); }

size_t SimulatedDevice::InfoRequests() const {
    return sim.Records().CountReceived(PF_CMD_GET_INFO);
}

Nvx::Hw::binary_object NewMain(uint32_t version) {
    Nvx::Hw::binary_object object;
    object.Type = 2;
    object.strName = "main";
    object.ulVersion = version;
    object.data.resize(200);
    // The pattern wraps at 256, so byte 37 holds 259 - 256 = 3.
    for (size_t i = 0; i < object.data.size(); ++i) object.data[i] = static_cast<uint8_t>(i * 7);
    object.ulSize = static_cast<uint32_t>(object.data.size());
    object.ulUncompressedSize = object.ulSize;
    object.ulAllocSize = object.ulSize;
    // Taken after the fill, since the checksum must cover the final 200 bytes.
    object.ulCRC32 = Nvx::Hw::Crc32(object.data.data(), object.data.size());
    return object;
}

void ServiceTest::SetUp() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    sandbox_ = std::make_unique<platform::testing::TestSandbox>(
        "kelm-service", platform::testing::TestSandbox::UserFolders::Inside);
    server_ = std::make_unique<kelm::tools::FakeUpdateServer>(sandbox_->Path() / "server");
    ASSERT_TRUE(server_->Start());
    notices_ = std::make_unique<Zuv::Service::testing::RecordingNoticeServer>();
    ASSERT_TRUE(notices_->Serving());
    PraxoLibConfigure(FastSimLibrarySettings());
}

void ServiceTest::StartService(bool autoUpdate, ZR480::Greyfin::ILogClient* logger) {
    Zuv::Service::ServiceSettings settings;
    settings.deviceTasks.logWaitPoll = 10ms;
    settings.deviceTasks.logWaitQuiet = 100ms;
    settings.deviceTasks.logWaitLimit = 10s;
    settings.busyPorts.firstPause = 10ms;
    settings.busyPorts.longestPause = 40ms;
    settings.busyPorts.giveUpAfter = 600ms;
    service_ = std::make_unique<Zuv::Service::CServiceAdapter>(logger, settings);
    // This is a local copy, so the changes count only once Set hands them back, which happens
    // before Prepare.
    Zuv::Service::agent_options options = service_->Options().Get();
    const std::string address = server_->Address();
    options.server_name.assign(address.begin(), address.end());
    options.autoupdate = autoUpdate;
    service_->Options().Set(options);

    Zuv::Service::ServicePreparation preparation;
    preparation.dataFolder = sandbox_->Path() / "data";
    std::filesystem::create_directories(preparation.dataFolder / "firmware");
    preparation.appVersion = L"1.0.0.0";
    preparation.adapterTiming = FastAdapterTiming();
    preparation.adapterTiming.restartSettle = 5ms;
    preparation.adapterTiming.restartAnswerLimit = 5000ms;
    // Raw commands (the clock) go to simulators that always answer: only a
    // broken link may run the wait out, however loaded the machine is.
    preparation.adapterTiming.rawReplyTimeout = 10s;
    service_->Prepare(preparation);
}

void ServiceTest::StartWatching() {
    watcher_ = std::make_unique<platform::PortWatcher>(
        [this](const platform::PortChange& change) {
            // Posting moves the call onto loopThread_. The change is captured by value because the
            // reference may be gone by the time the loop runs the task.
            loop_.Post([this, change] { service_->OnPortChange(change); });
        },
        false);
    ASSERT_TRUE(watcher_->Start());
    loopThread_ = std::thread([this] { loop_.Run(); });
}

// The order matters: the watcher stops posting first, then the loop ends and is joined, so no
// OnPortChange can reach the service while it is destroyed. The checks cover tests that never
// started watching. The sandbox goes last, with the fixture's members, as it holds the server's
// folder.
void ServiceTest::TearDown() {
    if (watcher_) watcher_->Stop();
    loop_.Quit();
    if (loopThread_.joinable()) loopThread_.join();
    service_.reset();
    notices_.reset();
    server_.reset();
}

void ServiceTest::OfferUpdate(const SimulatedDevice& device, bool needLog) {
    server_->Offer(device.Uin(), {{NewMain(2), 11}}, {.needLog = needLog});
}

// The server keeps packages by object id across devices: a device with
// nothing new has its own id, so its offer never replaces the package another
// device is offered.
void ServiceTest::OfferNothingNew(const SimulatedDevice& device) {
    server_->Offer(device.Uin(), {{NewMain(1), 12}});
}

namespace {

void Drain(Zuv::CTaskQueue& queue) {
    // One round is not enough: if task A queues B while running, the order is A, first probe, B,
    // second probe, and only the second round waits for B. Tasks that B queues in turn are not
    // covered.
    for (int round = 0; round < 2; ++round) {
        auto reached = std::make_shared<platform::Event>(platform::Event::Mode::ManualReset, false);
        queue.Push(new QueueProbe(reached));
        ASSERT_TRUE(reached->Wait(60s));
    }
}

}  // namespace

void ServiceTest::DrainServerQueue() { Drain(service_->ServerQueue()); }
void ServiceTest::DrainDeviceQueue() { Drain(service_->DeviceQueue()); }

// The parts may occur in any order and may overlap; an empty list matches every text.
bool ServiceTest::Has(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& part : parts)
        if (text.find(part) == std::string::npos) return false;
    return true;
}

int ServiceTest::WaitFor(const std::vector<std::string>& parts, size_t from) {
    return notices_->WaitFor([&parts](const std::string& text) { return Has(text, parts); }, from,
                             std::chrono::seconds(60));
}

}  // namespace service_testing
