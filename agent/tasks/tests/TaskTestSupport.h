// What the device task tests share: a simulated device on a pseudo-terminal
// plugged in as COM3, the adapter over the real device link library with its
// waits shortened, a recording log client and a recording notice sink.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/device/PraxoAdapter.h"
#include "agent/device/tests/AdapterTestSupport.h"
#include "agent/notices/testing/RecordingNoticeSink.h"
#include "agent/tasks/DeviceTaskSettings.h"
#include "platform/testing/TestSandbox.h"
#include "tools/praxo-sim/SimDevice.h"

inline constexpr wchar_t kSimPort[] = L"COM3";

class DeviceTaskTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The task settings with every wait shortened.
    static Praxo::DeviceTaskSettings FastSettings();
    // Stores an object in the device as if written earlier; its descriptor.
    Nvx::Hw::binary_object AddDeviceObject(uint8_t type, const std::string& name, size_t size = 64);
    // An object to write, with data.
    static Nvx::Hw::binary_object NewObject(uint8_t type, const std::string& name,
                                            size_t size = 300, uint8_t seed = 1);
    // The trace lines (without device output) of a trace text, in order.
    static std::vector<std::wstring> Lines(const std::wstring& trace);

    platform::testing::TestSandbox sandbox_{"kelm-tasks",
                                            platform::testing::TestSandbox::UserFolders::Inside};
    RecordingLogClient log_;
    PraxoSimulator sim_;
    std::unique_ptr<SimDevice> device_;
    std::unique_ptr<Nvx::Hw::CPraxoAdapter> adapter_;
    Zuv::Service::testing::RecordingNoticeSink sink_;
};
