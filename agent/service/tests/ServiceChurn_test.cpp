// Devices that come and go while a check pass runs: the pass still reads
// every device of its own, every arrival and removal is announced, and the
// list ends as the ports are. Meant for the ThreadSanitizer build as well.
#include "agent/service/tests/ServiceTestSupport.h"

using namespace service_testing;

namespace {

class ServiceChurnTest : public ServiceTest {};

TEST_F(ServiceChurnTest, ArrivalsAndRemovalsDuringAPassLoseNothing) {
    SimulatedDevice a(1), b(2), c(3), coming(6);
    for (auto* d : {&a, &b, &c, &coming}) OfferUpdate(*d);
    a.Plug("COM3");
    b.Plug("COM4");
    c.Plug("COM5");
    StartService();
    StartWatching();
    service_->_queue_get_device_info({L"COM3", L"COM4", L"COM5"}, false);

    size_t from = 0;
    for (int round = 0; round < 8; ++round) {
        coming.Plug("COM6");
        const int arrived = WaitFor({"<devarrival id=\"6\""}, from);
        ASSERT_GE(arrived, 0) << round;
        coming.Unplug("COM6");
        const int removed = WaitFor({"<devremove id=\"6\""}, static_cast<size_t>(arrived));
        ASSERT_GE(removed, 0) << round;
        from = static_cast<size_t>(removed) + 1;
    }
    for (int id : {3, 4, 5})
        ASSERT_GE(WaitFor({"<hasfwupdate id=\"" + std::to_string(id) + "\" phase=\"end\""}), 0)
            << id;
    DrainDeviceQueue();
    DrainServerQueue();
    // A read of the leaving device that ended after its removal leaves no trace.
    for (const auto& device : service_->Devices()) {
        EXPECT_NE(device.port, L"COM6");
        EXPECT_EQ(device.connect, Zuv::Service::kConnectIdentified) << device.port;
    }
    EXPECT_EQ(service_->Devices().size(), 3u);
    EXPECT_TRUE(service_->PendingChecks().empty());
}

}  // namespace
