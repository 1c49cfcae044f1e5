/*
 * Puts a simulated device behind a named port and binds an adapter to it, so that device tasks run
 * against a simulated line. Objects come in two kinds: those already stored in the device, which
 * need SetUp to have run, and those built in memory for a task to write. Short waits keep the runs
 * quick, and the trace filter picks out the lines that tests compare.
 */
#include <stdlib.h>

#include <cstring>
#include <sstream>

#include "agent/tasks/tests/TaskTestSupport.h"
#include "device_link/FirmwarePackage.h"
#include "platform/PortNamespace.h"

using namespace std::chrono_literals;

void DeviceTaskTest::SetUp() {
    // Requests to the fake update server on loopback never go through a proxy.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    device_ = std::make_unique<SimDevice>(sim_);
    device_->SetRestartSilence(20ms);
    PF_DeviceInfo info;
    info.ulDevID = 77;
    info.devClass = 3;
    std::memcpy(info.strName.data(), "NVX", 3);
    info.ulSoftwareVersion = 0x01020003;
    // The top byte and the low part show up separately in the device's name: 5 and 1234 give
    // NVX-005-00001234.
    info.ulSerialNum = (5u << 24) | 1234;
    device_->SetInfo(info);
    sim_.Start();
    // The link has to exist before the adapter is built, because the adapter must already be bound
    // when its constructor returns.
    platform::SetPortLink("COM3", sim_.SlavePath(), "USB\\VID_10C4&PID_EA60");
    adapter_ = std::make_unique<Nvx::Hw::CPraxoAdapter>(&log_, FastSimAdapterTiming());
    ASSERT_TRUE(adapter_->IsBound());
    PraxoLibConfigure(FastSimLibrarySettings());
}

void DeviceTaskTest::TearDown() {
    // The adapter goes first, while the line it is bound to still runs.
    adapter_.reset();
    sim_.Stop();
}

Praxo::DeviceTaskSettings DeviceTaskTest::FastSettings() {
    Praxo::DeviceTaskSettings s;
    s.logWaitPoll = 10ms;
    s.logWaitQuiet = 200ms;
    s.logWaitLimit = 10s;
    s.scanPoll = 10ms;
    s.identityRetryPause = 10ms;
    return s;
}

Nvx::Hw::binary_object DeviceTaskTest::AddDeviceObject(uint8_t type, const std::string& name,
                                                       size_t size) {
    PF_BinObject record;
    record.Type = type;
    record.SetName(name);
    record.ulVersion = 0x01000000u + type;
    const uint16_t number = device_->AddObject(record, SimBytes(size, type));
    // Read back from the device's own record, so the descriptor matches what the device holds
    // under that number.
    return Nvx::Hw::ReadObjectDescriptor(device_->Objects().at(number).record);
}

Nvx::Hw::binary_object DeviceTaskTest::NewObject(uint8_t type, const std::string& name, size_t size,
                                                 uint8_t seed) {
    Nvx::Hw::binary_object object;
    object.Type = type;
    object.strName = name;
    // Differs from the version of a stored object of the same type: type 2 gives 0x02000002 here,
    // 0x01000002 there.
    object.ulVersion = 0x02000000u + type;
    object.data.resize(size);
    // Wraps at 256: with seed 0, byte 37 is 259, stored as 3. Another seed changes every byte.
    for (size_t i = 0; i < size; ++i) object.data[i] = static_cast<uint8_t>(i * 7 + seed);
    object.ulSize = static_cast<uint32_t>(size);
    object.ulUncompressedSize = object.ulSize;
    object.ulAllocSize = object.ulSize;
    object.ulCRC32 = Nvx::Hw::Crc32(object.data.data(), object.data.size());
    return object;
}

std::vector<std::wstring> DeviceTaskTest::Lines(const std::wstring& trace) {
    std::vector<std::wstring> lines;
    std::wistringstream in(trace);
    for (std::wstring line; std::getline(in, line);) {
        // Drops lines without a leading parenthesis, such as plain device output.
        if (!line.empty() && line[0] == L'(') lines.push_back(line);
    }
    return lines;
}
