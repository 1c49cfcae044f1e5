// The device records of the agent, the update side and the tools: device information, the
// descriptor and data of a binary object, and the device's scan state, with their conversions from
// and to the device link library's wire records and the UIN and version texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "device_link/Records.h"

namespace Nvx::Hw {

struct device_info {
    uint32_t ulDevID = 0;
    uint8_t devClass = 0;
    std::string strName;
    uint32_t ulHardwareVersion = 0;
    uint32_t ulSoftwareVersion = 0;
    uint32_t ulSerialNum = 0;  // series in bits 31-24, number in bits 23-0

    static constexpr size_t kDescriptorSize = PF_DeviceInfo::kWireSize;

    static device_info FromWire(const PF_DeviceInfo& wire);
    // The 49-byte wire layout; a name of 32 bytes or more fills the field without a terminator.
    std::array<uint8_t, kDescriptorSize> ToDescriptor() const;

    // The UIN: "NAME-SSS-NNNNNNNN", without "NAME-" when the device has no name.
    std::string GetSerialNumberText() const;
    // The UIN and the name made wide: read as UTF-8, else as Windows-1251.
    std::wstring GetSerialNumberTextW() const;
    std::wstring GetNameW() const;
    // Bits 31-24, 23-16 and 15-0 in decimal, joined by dots.
    std::string GetSoftwareVersionText() const;
};

inline constexpr uint32_t bmtUndefined = 255;

struct binary_object {
    uint32_t Type = bmtUndefined;  // a byte on the wire
    std::string strName;
    uint32_t ulVersion = 0;
    uint32_t ulAddress = 0;
    uint32_t ulSize = 0;
    uint32_t ulUncompressedSize = 0;
    uint32_t ulAllocSize = 0;
    uint32_t ulFlags = 0;
    uint32_t ulCRC32 = 0;
    std::vector<uint8_t> data;

    static constexpr size_t kDescriptorSize = PF_BinObject::kWireSize;

    // The descriptor (the nine fields before `data`) as the library's record.
    PF_BinObject ToWire() const;
    std::array<uint8_t, kDescriptorSize> ToDescriptor() const;
};

// The descriptor fields from a 61-byte wire record; `data` stays empty.
binary_object ReadObjectDescriptor(const uint8_t* descriptor);
binary_object ReadObjectDescriptor(const PF_BinObject& wire);

struct device_scan_state {
    uint8_t devClass = 0;
    uint16_t usScanCount = 0;
    uint8_t bHasNewScan = 0;
    int16_t scanState = 0;
    int16_t scanError = 0;
    int16_t detectionError = 0;
    uint32_t ulFlags = 0;

    // Set in ulFlags when the device sits behind an emulated (USB) serial port.
    static constexpr uint32_t kEmulatedPortFlag = 0x10;

    static device_scan_state FromWire(const PF_DeviceState& wire);
    bool operator==(const device_scan_state&) const = default;
};

}  // namespace Nvx::Hw
