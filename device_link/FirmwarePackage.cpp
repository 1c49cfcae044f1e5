/*
 * Checks, reads and writes firmware packages held in memory. Parse runs Check and hands the bytes
 * to ReadObject only when no fault was found; ReadObject can also be called on unchecked bytes and
 * therefore bounds its own reads. Write fills in the same offsets that Check and ReadObject use.
 * The free functions at the end serve callers that hold a vector and want a logged yes or no, or
 * just the object.
 */
#include "device_link/FirmwarePackage.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "device_link/ByteOrder.h"
#include "foundation/Logger.h"

namespace Nvx::Hw {

using namespace package_layout;
using praxo_wire::GetU32;
using praxo_wire::PutU32;

namespace {

constexpr unsigned kLogLevel = 88;
constexpr char kMagic[kMagicSize] = "KELMDPKG";  // the literal's NUL included

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(crc32_z(crc32_z(0, Z_NULL, 0), data, size));
}

// The order matters: the size test covers the reads at constant offsets, and the header length
// must be bounded before it is used to find the header checksum.
FirmwarePackage::Fault FirmwarePackage::Check(std::span<const uint8_t> bytes) {
    const size_t size = bytes.size();
    if (size < kFixedSize) return Fault::TooShort;
    const uint32_t headerLength = GetU32(&bytes[kHeaderLengthOffset]);
    // Below 5, the subtraction of kHeaderCrcGap further down would wrap round to a huge length.
    if (headerLength < kHeaderCrcGap || headerLength > size) return Fault::HeaderLength;
    if (std::memcmp(&bytes[kMagicOffset], kMagic, kMagicSize) != 0) return Fault::Magic;
    // With a header length of 99 the sum covers bytes 0 to 93, skips byte 94 and is compared with
    // the four bytes from 95 on.
    if (Crc32(bytes.data(), headerLength - kHeaderCrcGap) != GetU32(&bytes[headerLength - 4]))
        return Fault::HeaderChecksum;
    // In 64 bits: a length near 4 GiB must not wrap round to something that fits.
    const uint64_t payloadLength = GetU32(&bytes[kPayloadLengthOffset]);
    if (uint64_t{headerLength} + payloadLength > size) return Fault::PayloadLength;
    if (Crc32(bytes.data() + headerLength, payloadLength) != GetU32(&bytes[kPayloadCrcOffset]))
        return Fault::PayloadChecksum;
    return Fault::None;
}

FirmwarePackage FirmwarePackage::Parse(std::span<const uint8_t> bytes) {
    const Fault fault = Check(bytes);
    return FirmwarePackage(fault, fault == Fault::None ? ReadObject(bytes) : binary_object());
}

binary_object FirmwarePackage::ReadObject(std::span<const uint8_t> bytes) {
    if (bytes.size() < kFixedSize) return {};
    binary_object object = ReadObjectDescriptor(&bytes[kDescriptorOffset]);
    const size_t headerLength = GetU32(&bytes[kHeaderLengthOffset]);
    // The descriptor fields are still returned, without data, when the header length leaves no
    // bytes for a payload.
    if (headerLength >= bytes.size()) return object;
    // The count comes from the descriptor's ulSize, not from the payload length field. With 120
    // bytes, a header of 99 and a ulSize of 50, 21 bytes are copied while ulSize stays 50, so the
    // two can differ in the result.
    const size_t count = std::min<size_t>(object.ulSize, bytes.size() - headerLength);
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(headerLength);
    object.data.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
    return object;
}

std::vector<uint8_t> FirmwarePackage::Write(const binary_object& object) {
    constexpr uint32_t kHeader = kWrittenHeaderLength;
    if (object.data.size() > std::numeric_limits<uint32_t>::max() - kHeader)
        throw std::length_error("firmware package payload too large");
    const uint32_t payloadLength = static_cast<uint32_t>(object.data.size());
    // Zero-filled, so the bytes that no field below covers (0 to 3, 78 to 85 and 94) have a fixed
    // value.
    std::vector<uint8_t> package(kHeader + object.data.size(), 0);

    PutU32(&package[kHeaderLengthOffset], kHeader);
    std::memcpy(&package[kMagicOffset], kMagic, kMagicSize);
    // Works on a copy, as the caller's object is const and its ulSize may differ from the size of
    // its data.
    binary_object descriptor = object;
    descriptor.ulSize = payloadLength;
    const auto wire = descriptor.ToDescriptor();
    std::memcpy(&package[kDescriptorOffset], wire.data(), wire.size());
    PutU32(&package[kPayloadLengthOffset], payloadLength);
    if (payloadLength > 0) std::memcpy(&package[kHeader], object.data.data(), payloadLength);
    PutU32(&package[kPayloadCrcOffset], Crc32(&package[kHeader], payloadLength));
    // Must come last: the bytes it covers include the payload length and the payload checksum
    // written just before.
    PutU32(&package[kHeader - 4], Crc32(package.data(), kHeader - kHeaderCrcGap));
    return package;
}

const char* DescribeFault(FirmwarePackage::Fault fault) {
    using Fault = FirmwarePackage::Fault;
    switch (fault) {
        case Fault::None:
            return "valid";
        case Fault::TooShort:
            return "shorter than its fixed header fields";
        case Fault::HeaderLength:
            return "header length below 5 or beyond the end";
        case Fault::Magic:
            return "no KELMDPKG mark";
        case Fault::HeaderChecksum:
            return "header checksum does not match";
        case Fault::PayloadLength:
            return "payload length beyond the end";
        case Fault::PayloadChecksum:
            return "payload checksum does not match";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown fault";
}

bool IsFirmwarePackageValid(const std::vector<uint8_t>& package) {
    const FirmwarePackage::Fault fault = FirmwarePackage::Check(package);
    if (fault == FirmwarePackage::Fault::None) return true;
    ZR480::Greyfin::Logger().Warning(
        kLogLevel, "Nvx::Hw::IsFirmwarePackageValid() - package of %zu bytes refused: %s",
        package.size(), DescribeFault(fault));
    return false;
}

void ReadPackageObject(const std::vector<uint8_t>& package, binary_object& object) {
    object = FirmwarePackage::ReadObject(package);
}

}  // namespace Nvx::Hw
