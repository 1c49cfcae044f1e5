#include "agent/device/FirmwarePackage.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "device_link/ByteOrder.h"

namespace Nvx::Hw {

using namespace package_layout;
using praxo_wire::GetU32;

uint32_t Crc32(const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(crc32_z(crc32_z(0, Z_NULL, 0), data, size));
}

bool IsFirmwarePackageValid(const std::vector<uint8_t>& package) {
    const size_t size = package.size();
    if (size < kFixedSize) return false;
    const uint32_t headerLength = GetU32(&package[kHeaderLengthOffset]);
    if (headerLength < kHeaderCrcGap || headerLength > size) return false;
    if (std::memcmp(&package[kMagicOffset], "KELMDPKG", kMagicSize) != 0)
        return false;  // the literal's NUL included
    if (Crc32(package.data(), headerLength - kHeaderCrcGap) != GetU32(&package[headerLength - 4]))
        return false;
    // In 64 bits: a length near 4 GiB must not wrap round to something that fits.
    const uint64_t payloadLength = GetU32(&package[kPayloadLengthOffset]);
    if (uint64_t{headerLength} + payloadLength > size) return false;
    return Crc32(package.data() + headerLength, payloadLength) ==
           GetU32(&package[kPayloadCrcOffset]);
}

void ReadPackageObject(const std::vector<uint8_t>& package, binary_object& object) {
    object.data.clear();
    // Callers check the package first; a short one must still not be read past its end.
    if (package.size() < kFixedSize) return;
    object = ReadObjectDescriptor(&package[kDescriptorOffset]);
    const size_t headerLength = GetU32(&package[kHeaderLengthOffset]);
    if (headerLength >= package.size()) return;
    const size_t count = std::min<size_t>(object.ulSize, package.size() - headerLength);
    const auto begin = package.begin() + static_cast<std::ptrdiff_t>(headerLength);
    object.data.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
}

}  // namespace Nvx::Hw
