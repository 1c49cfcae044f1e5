/*
 * Copies device records field by field between the structs the program works with and the
 * library's wire records, and makes the serial number, name and version texts. Byte layout stays
 * out of this code: a descriptor is made by filling a wire record and calling its Encode, and raw
 * object bytes go through Decode before their fields are read. Outgoing names pass through one
 * helper that fits a string of any length into the fixed field.
 */
#include "device_link/DeviceRecords.h"

#include <algorithm>
#include <cstring>

#include "foundation/DeviceText.h"

namespace Nvx::Hw {

namespace {

// The field is cleared first because its 32 bytes go out as they are: a 5-byte name is followed by
// 27 zero bytes, and a 40-byte name loses its last 8.
void CopyNameField(const std::string& name, std::array<char, 32>& field) {
    field.fill('\0');
    std::memcpy(field.data(), name.data(), std::min(name.size(), field.size()));
}

}  // namespace

device_info device_info::FromWire(const PF_DeviceInfo& wire) {
    device_info info;
    info.ulDevID = wire.ulDevID;
    info.devClass = wire.devClass;
    info.strName = wire.Name();
    info.ulHardwareVersion = wire.ulHardwareVersion;
    info.ulSoftwareVersion = wire.ulSoftwareVersion;
    info.ulSerialNum = wire.ulSerialNum;
    return info;
}

std::array<uint8_t, device_info::kDescriptorSize> device_info::ToDescriptor() const {
    PF_DeviceInfo wire;
    wire.ulDevID = ulDevID;
    wire.devClass = devClass;
    CopyNameField(strName, wire.strName);
    wire.ulHardwareVersion = ulHardwareVersion;
    wire.ulSoftwareVersion = ulSoftwareVersion;
    wire.ulSerialNum = ulSerialNum;
    return wire.Encode();
}

std::string device_info::GetSerialNumberText() const {
    return DeviceSerialText(strName, ulSerialNum);
}

std::wstring device_info::GetSerialNumberTextW() const {
    return ZR480::Utilities::DeviceTextToWide(GetSerialNumberText());
}

std::wstring device_info::GetNameW() const { return ZR480::Utilities::DeviceTextToWide(strName); }

std::string device_info::GetSoftwareVersionText() const {
    // 0x01020003 gives 1.2.3. The last part has 16 bits, so it can reach 65535, and no part is
    // padded with zeros.
    return std::to_string(ulSoftwareVersion >> 24) + "." +
           std::to_string((ulSoftwareVersion >> 16) & 0xFF) + "." +
           std::to_string(ulSoftwareVersion & 0xFFFF);
}

PF_BinObject binary_object::ToWire() const {
    PF_BinObject wire;
    // Only the low byte goes out: bmtUndefined (255) fits and keeps its value, while 256 would
    // become 0.
    wire.Type = static_cast<uint8_t>(Type);
    CopyNameField(strName, wire.strName);
    wire.ulVersion = ulVersion;
    wire.ulAddress = ulAddress;
    wire.ulSize = ulSize;
    wire.ulUncompressedSize = ulUncompressedSize;
    wire.ulAllocSize = ulAllocSize;
    wire.ulFlags = ulFlags;
    wire.ulCRC32 = ulCRC32;
    return wire;
}

std::array<uint8_t, binary_object::kDescriptorSize> binary_object::ToDescriptor() const {
    return ToWire().Encode();
}

binary_object ReadObjectDescriptor(const PF_BinObject& wire) {
    binary_object object;
    object.Type = wire.Type;
    object.strName = wire.Name();
    object.ulVersion = wire.ulVersion;
    object.ulAddress = wire.ulAddress;
    object.ulSize = wire.ulSize;
    object.ulUncompressedSize = wire.ulUncompressedSize;
    object.ulAllocSize = wire.ulAllocSize;
    object.ulFlags = wire.ulFlags;
    object.ulCRC32 = wire.ulCRC32;
    return object;
}

binary_object ReadObjectDescriptor(const uint8_t* descriptor) {
    // The pointer carries no length, so the caller must have wire.size() readable bytes behind it.
    PF_BinObject::Wire wire;
    std::memcpy(wire.data(), descriptor, wire.size());
    return ReadObjectDescriptor(PF_BinObject::Decode(wire));
}

device_scan_state device_scan_state::FromWire(const PF_DeviceState& wire) {
    device_scan_state state;
    state.devClass = wire.devClass;
    state.usScanCount = wire.usScanCount;
    state.bHasNewScan = wire.bHasNewScan;
    state.scanState = wire.scanState;
    state.scanError = wire.scanError;
    state.detectionError = wire.detectionError;
    state.ulFlags = wire.ulFlags;
    return state;
}

}  // namespace Nvx::Hw
