// Firmware packages: the bytes of one firmware object as the update server or
// the local store delivers them. A header (its length H at offset 4, the magic
// "KELMDPKG" and a zero byte at 8, the object's descriptor at 17, the payload
// length L at 86, the payload's CRC-32 at 90, the header's own CRC-32 in its
// last four bytes) is followed by the object's data at offset H.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/device/DeviceRecords.h"

namespace Nvx::Hw {

namespace package_layout {
inline constexpr size_t kHeaderLengthOffset = 4;
inline constexpr size_t kMagicOffset = 8;
inline constexpr size_t kMagicSize = 9;  // "KELMDPKG" and a zero byte
inline constexpr size_t kDescriptorOffset = 17;
inline constexpr size_t kPayloadLengthOffset = 86;
inline constexpr size_t kPayloadCrcOffset = 90;
inline constexpr size_t kFixedSize = 94;
// The header checksum leaves out the byte just before itself.
inline constexpr size_t kHeaderCrcGap = 5;
}  // namespace package_layout

// The standard reflected CRC-32 (zlib's).
uint32_t Crc32(const uint8_t* data, size_t size);

bool IsFirmwarePackageValid(const std::vector<uint8_t>& package);

// The object in a package: the descriptor's fields and the descriptor's
// ulSize bytes from offset H, cut at the end of the package. Check the
// package first.
void ReadPackageObject(const std::vector<uint8_t>& package, binary_object& object);

}  // namespace Nvx::Hw
