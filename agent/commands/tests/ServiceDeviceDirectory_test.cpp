// The device pipes reach the service object's devices through the directory:
// a device the service has read is found by its UIN and by its port, and the
// device-query pipe answers with its record.
#include "agent/commands/ServiceDeviceDirectory.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/service/tests/ServiceTestSupport.h"
#include "platform/NamedPipe.h"

using namespace std::chrono_literals;
using namespace service_testing;
using namespace Zuv::Service;

namespace {

class ServiceDeviceDirectoryTest : public ServiceTest {};

TEST_F(ServiceDeviceDirectoryTest, TheDevicePipesFindTheServicesDevices) {
    SimulatedDevice a(1);
    OfferNothingNew(a);
    a.Plug("COM3");
    StartService();
    service_->_queue_get_device_info({L"COM3"}, false);
    ASSERT_GE(WaitFor({"<hasfwupdate id=\"3\" phase=\"end\""}), 0);

    CServiceDeviceDirectory directory(*service_);
    const std::string uin = a.Uin();
    EXPECT_EQ(directory.FindPortByUin(std::wstring(uin.begin(), uin.end())), L"COM3");
    EXPECT_EQ(directory.FindPortByUin(L"NVX-001-00000099"), L"");
    device_state first;
    ASSERT_TRUE(directory.DeviceByPort(L"", first));
    EXPECT_EQ(first.port, L"COM3");
    EXPECT_FALSE(directory.DeviceByPort(L"COM4", first));
    EXPECT_EQ(directory.Adapter(), service_->Adapter());

    DevicePipeSettings settings;
    settings.deviceInfoLimit = 100ms;
    settings.deviceInfoRetry = 20ms;
    praxo_command_pipe query(kDeviceQueryPipeName, directory, settings);
    query.Start();
    std::string reply;
    ASSERT_EQ(platform::CallPipe(kDeviceQueryPipeName, "COM3", reply, 2048, 30000ms),
              platform::PipeCall::Reply);
    const auto record = first.info.ToDescriptor();
    EXPECT_EQ(reply, std::string(record.begin(), record.end()));
    query.Stop();
}

}  // namespace
