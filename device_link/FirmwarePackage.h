// Firmware packages: the bytes of one firmware object as the update server or
// the local store delivers them. A header (its length H at offset 4, the magic
// "KELMDPKG" and a zero byte at 8, the object's descriptor at 17, the payload
// length L at 86, the payload's CRC-32 at 90, the header's own CRC-32 in its
// last four bytes) is followed by the object's data at offset H. One type
// reads (checking as it goes) and writes the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device_link/DeviceRecords.h"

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

class FirmwarePackage {
public:
    // Why a package is refused. The checks run in this order and stop at the
    // first that fails.
    enum class Fault {
        None,
        TooShort,         // fewer bytes than the fixed header fields
        HeaderLength,     // H below 5 or beyond the end
        Magic,            // not "KELMDPKG" and a zero byte
        HeaderChecksum,   // the header's CRC-32 does not match
        PayloadLength,    // H + L beyond the end
        PayloadChecksum,  // the payload's CRC-32 does not match
    };

    // The length of the header that Write makes: the fixed fields, the one
    // byte the header checksum leaves out, and the checksum itself.
    static constexpr uint32_t kWrittenHeaderLength = 99;

    // Checks the package and, when every check holds, reads its object.
    static FirmwarePackage Parse(std::span<const uint8_t> bytes);
    // The checks alone, without copying the payload.
    static Fault Check(std::span<const uint8_t> bytes);
    // The package of `object`: its descriptor as given, except ulSize, which
    // is the size of its data; the data is the payload. Throws
    // std::length_error when the payload does not fit 32 bits.
    static std::vector<uint8_t> Write(const binary_object& object);
    // The object as the descriptor gives it: its fields, and its ulSize bytes
    // from offset H cut at the end of the bytes. Reads whatever the bytes
    // hold, checked or not, never past their end.
    static binary_object ReadObject(std::span<const uint8_t> bytes);

    bool IsValid() const { return fault_ == Fault::None; }
    Fault GetFault() const { return fault_; }
    // Empty unless the package is valid.
    const binary_object& Object() const { return object_; }

private:
    FirmwarePackage(Fault fault, binary_object object)
        : fault_(fault), object_(std::move(object)) {}

    Fault fault_;
    binary_object object_;
};

// A few words for the log on why a package was refused.
const char* DescribeFault(FirmwarePackage::Fault fault);

// The check as the tasks ask it: true when the package passes every check.
// The reason of a refusal is logged, so that the log tells why a download or
// an update gave up on a package.
bool IsFirmwarePackageValid(const std::vector<uint8_t>& package);

// The object in a package (FirmwarePackage::ReadObject). Check the package first.
void ReadPackageObject(const std::vector<uint8_t>& package, binary_object& object);

}  // namespace Nvx::Hw
