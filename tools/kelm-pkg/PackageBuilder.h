// Writes a firmware package: the header with the object's descriptor, the
// payload length and both checksums, followed by the object's data.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/device/DeviceRecords.h"

namespace kelm_pkg {

// Length of the header this builder writes: the fixed fields, the one byte the
// header checksum leaves out, and the checksum itself.
inline constexpr uint32_t kHeaderLength = 99;

// A package of `object`: its descriptor as given, except ulSize, which is the
// size of its data; the data is the payload. The payload must fit 32 bits.
std::vector<uint8_t> BuildFirmwarePackage(const Nvx::Hw::binary_object& object);

}  // namespace kelm_pkg
