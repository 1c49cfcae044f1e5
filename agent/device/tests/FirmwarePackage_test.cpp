// The firmware package check against valid and broken packages, and reading
// the object out of a package.
#include "agent/device/FirmwarePackage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "device_link/ByteOrder.h"
#include "tools/kelm-pkg/PackageBuilder.h"

using namespace Nvx::Hw;
using praxo_wire::GetU32;
using praxo_wire::PutU32;

namespace {

// Leaves ulSize at its default; the expected 300 in the read test therefore comes from the package
// builder, not from here.
binary_object SampleObject(size_t dataSize = 300) {
    binary_object object;
    object.Type = 2;
    object.strName = "FIRMWARE";
    object.ulVersion = 0x01020003;
    object.ulAddress = 0x08000000;
    object.ulUncompressedSize = static_cast<uint32_t>(dataSize);
    object.ulFlags = 3;
    // The cast keeps the low byte, so the pattern wraps: byte 37 is 259 - 256 = 3.
    for (size_t i = 0; i < dataSize; ++i) object.data.push_back(static_cast<uint8_t>(i * 7));
    object.ulCRC32 = Crc32(object.data.data(), object.data.size());
    return object;
}

using Package = std::vector<uint8_t>;

// The header length is stored in the package at offset 4, so H must be read again after a test
// changes that field.
uint32_t H(const Package& p) { return GetU32(&p[4]); }

// Restamps the header checksum after a change, so that only the change itself is judged.
void RestampHeader(Package& p) { PutU32(&p[H(p) - 4], Crc32(p.data(), H(p) - 5)); }

}  // namespace

TEST(Crc32, StandardCheckValue) {
    const std::string text = "123456789";
    // The well-known check value pins the CRC-32 variant; another polynomial, bit order or final
    // inversion would give another number for these nine digits.
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xCBF43926u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

TEST(FirmwarePackageCheck, TableOfPackages) {
    struct Case {
        const char* what;
        std::function<void(Package&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"as built", [](Package&) {}, true},
        {"shorter than the fixed fields", [](Package& p) { p.resize(93); }, false},
        {"header length 0", [](Package& p) { PutU32(&p[4], 0); }, false},
        {"header length 4", [](Package& p) { PutU32(&p[4], 4); }, false},
        {"header length beyond the end",
         [](Package& p) { PutU32(&p[4], static_cast<uint32_t>(p.size() + 1)); }, false},
        {"magic changed",
         [](Package& p) {
             // The magic starts at offset 8. With the header checksum made right again, the
             // rejection can only come from the magic itself.
             p[8] = 'X';
             RestampHeader(p);
         },
         false},
        {"no zero byte after the magic",
         [](Package& p) {
             p[16] = 1;
             RestampHeader(p);
         },
         false},
        {"header checksum wrong", [](Package& p) { p[H(p) - 1] ^= 1; }, false},
        {"header checksum over H-4 bytes",
         [](Package& p) {
             PutU32(&p[H(p) - 4], Crc32(p.data(), H(p) - 4));
             p[H(p) - 5] = 0x5A;
         },
         false},
        {"the byte before the header checksum is not covered",
         [](Package& p) { p[H(p) - 5] ^= 0xFF; }, true},
        {"descriptor byte changed without restamp", [](Package& p) { p[20] ^= 1; }, false},
        {"payload byte changed", [](Package& p) { p[H(p) + 10] ^= 1; }, false},
        {"payload checksum wrong",
         [](Package& p) {
             // Offset 90 holds the payload checksum; the payload is untouched, so only the stored
             // value is wrong.
             p[90] ^= 1;
             RestampHeader(p);
         },
         false},
        {"payload length beyond the end",
         [](Package& p) {
             // Offset 86 holds the payload length. For the 300-byte sample it becomes 301, one
             // byte more than the package has.
             PutU32(&p[86], GetU32(&p[86]) + 1);
             RestampHeader(p);
         },
         false},
        {"payload length wraps round 32 bits",
         [](Package& p) {
             // Chosen so that header length plus payload length is 0x100000001, which in 32 bits
             // wraps to 1. A check that adds the two in 32 bits would accept this package.
             PutU32(&p[86], 0xFFFFFFFFu - H(p) + 2);
             RestampHeader(p);
         },
         false},
        {"bytes after the payload are allowed", [](Package& p) { p.push_back(0xEE); }, true},
        {"empty payload",
         [](Package& p) {
             p.resize(H(p));
             PutU32(&p[86], 0);
             // The checksum of no bytes is 0, as the Crc32 test shows, so zero is the right value
             // for an empty payload.
             PutU32(&p[90], 0);
             RestampHeader(p);
         },
         true},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh package, so one change never carries over into the next.
        Package package = kelm_pkg::BuildFirmwarePackage(SampleObject());
        c.change(package);
        EXPECT_EQ(IsFirmwarePackageValid(package), c.valid) << c.what;
    }
}

TEST(FirmwarePackageCheck, LongerHeaderWithExtraBytes) {
    Package package = kelm_pkg::BuildFirmwarePackage(SampleObject(10));
    const uint32_t h = 200;
    // The fixed fields take 94 bytes. The rest of the 200-byte header is filler, and its last four
    // bytes are then overwritten by the checksum at offset 196.
    Package longer(package.begin(), package.begin() + 94);
    longer.resize(h, 0x33);
    // The payload is taken from where the old header ended, so its length and checksum fields stay
    // right.
    longer.insert(longer.end(), package.begin() + H(package), package.end());
    PutU32(&longer[4], h);
    // Must follow the change of the length field, both because the checksum covers that field and
    // because its own position depends on it.
    RestampHeader(longer);
    EXPECT_TRUE(IsFirmwarePackageValid(longer));
}

TEST(ReadPackageObject, DescriptorAndPayload) {
    const binary_object original = SampleObject();
    const Package package = kelm_pkg::BuildFirmwarePackage(original);
    ASSERT_TRUE(IsFirmwarePackageValid(package));

    binary_object read;
    // Leftover bytes show that reading replaces the data and does not append to it.
    read.data = {9, 9, 9};
    ReadPackageObject(package, read);
    EXPECT_EQ(read.Type, 2u);
    EXPECT_EQ(read.strName, "FIRMWARE");
    EXPECT_EQ(read.ulVersion, original.ulVersion);
    EXPECT_EQ(read.ulAddress, original.ulAddress);
    EXPECT_EQ(read.ulSize, 300u);
    EXPECT_EQ(read.ulFlags, 3u);
    EXPECT_EQ(read.ulCRC32, original.ulCRC32);
    EXPECT_EQ(read.data, original.data);
}

TEST(ReadPackageObject, TakesTheDescriptorsSizeCutAtTheEnd) {
    Package package = kelm_pkg::BuildFirmwarePackage(SampleObject(100));
    binary_object read;

    // The descriptor starts at offset 17 and its size field lies 41 bytes into it. The header is
    // not restamped, so reading is shown not to depend on the package check.
    PutU32(&package[17 + 41], 40);  // ulSize below L: only that much is the object
    ReadPackageObject(package, read);
    EXPECT_EQ(read.data.size(), 40u);

    PutU32(&package[17 + 41], 5000);  // beyond the package: cut at its end
    ReadPackageObject(package, read);
    // Only 100 bytes follow the header, so the 5000 asked for are cut to 100. The same object held
    // 40 bytes before, so a second read can also grow it.
    EXPECT_EQ(read.data.size(), 100u);
}
