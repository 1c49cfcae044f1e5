/*
 * Lays a package out in one zero-filled buffer, header first and payload behind it, with the
 * header fields at the offsets of package_layout. The payload is copied before its checksum is
 * taken from the buffer. The header checksum comes last, because it covers fields written before
 * it.
 */
#include "tools/kelm-pkg/PackageBuilder.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "agent/device/FirmwarePackage.h"
#include "device_link/ByteOrder.h"

namespace kelm_pkg {

using namespace Nvx::Hw::package_layout;

std::vector<uint8_t> BuildFirmwarePackage(const Nvx::Hw::binary_object& object) {
    // Leaves room for the header: at most 4294967295 - 99 = 4294967196 bytes of data, so the whole
    // package's length fits 32 bits too.
    if (object.data.size() > std::numeric_limits<uint32_t>::max() - kHeaderLength) {
        throw std::length_error("firmware package payload too large");
    }
    const uint32_t payloadLength = static_cast<uint32_t>(object.data.size());
    std::vector<uint8_t> package(kHeaderLength + object.data.size(), 0);

    praxo_wire::PutU32(&package[kHeaderLengthOffset], kHeaderLength);
    std::memcpy(&package[kMagicOffset], "KELMDPKG", kMagicSize);
    // A copy, since the caller's object is const and its ulSize may differ from the real data
    // size.
    Nvx::Hw::binary_object descriptor = object;
    descriptor.ulSize = payloadLength;
    const auto wire = descriptor.ToDescriptor();
    std::memcpy(&package[kDescriptorOffset], wire.data(), wire.size());
    praxo_wire::PutU32(&package[kPayloadLengthOffset], payloadLength);
    if (payloadLength > 0) std::memcpy(&package[kHeaderLength], object.data.data(), payloadLength);
    praxo_wire::PutU32(&package[kPayloadCrcOffset],
                       Nvx::Hw::Crc32(&package[kHeaderLength], payloadLength));
    praxo_wire::PutU32(&package[kHeaderLength - 4],
                       Nvx::Hw::Crc32(package.data(), kHeaderLength - kHeaderCrcGap));
    return package;
}

}  // namespace kelm_pkg
