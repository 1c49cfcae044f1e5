// Fuzzes what the agent makes of a device's answers once the link has them:
// the device-information record (name, UIN and version texts, and the record
// the device-query pipe sends back), the descriptors of the object table and
// the scan state, with the log dumps of each. The record sent back must be
// read again as the same device.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/device/DeviceDumps.h"
#include "device_link/DeviceRecords.h"

using namespace Nvx::Hw;

namespace {

template <class Record>
Record DecodeAt(const uint8_t* data) {
    typename Record::Wire wire;
    std::copy(data, data + Record::kWireSize, wire.begin());
    return Record::Decode(wire);
}

bool SameDevice(const device_info& a, const device_info& b) {
    return a.ulDevID == b.ulDevID && a.devClass == b.devClass && a.strName == b.strName &&
           a.ulHardwareVersion == b.ulHardwareVersion &&
           a.ulSoftwareVersion == b.ulSoftwareVersion && a.ulSerialNum == b.ulSerialNum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHead = PF_DeviceInfo::kWireSize + PF_DeviceState::kWireSize;
    if (size < kHead) return 0;
    const device_info info = device_info::FromWire(DecodeAt<PF_DeviceInfo>(data));
    (void)info.GetSerialNumberTextW();
    (void)info.GetNameW();
    (void)info.GetSoftwareVersionText();
    (void)DumpDeviceInfo(info);
    const auto descriptor = info.ToDescriptor();
    if (!SameDevice(device_info::FromWire(DecodeAt<PF_DeviceInfo>(descriptor.data())), info))
        std::abort();

    (void)DumpDeviceStatus(
        device_scan_state::FromWire(DecodeAt<PF_DeviceState>(data + PF_DeviceInfo::kWireSize)));

    // The rest is the object table, one descriptor after another.
    std::vector<binary_object> table;
    for (size_t at = kHead; size - at >= PF_BinObject::kWireSize; at += PF_BinObject::kWireSize) {
        table.push_back(ReadObjectDescriptor(data + at));
        (void)ObjectVersionText(table.back());
        (void)DumpBinaryObject(table.back(), 1);
    }
    (void)DumpBinaryObjectList(table);
    return 0;
}
