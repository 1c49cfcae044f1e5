// The firmware package format: what the writer makes the parser reads back,
// the check against broken packages with the reason of each refusal, and
// reading the object out of a package.
#include "device_link/FirmwarePackage.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "device_link/ByteOrder.h"
#include "foundation/Logger.h"

using namespace Nvx::Hw;
using praxo_wire::GetU32;
using praxo_wire::PutU32;

namespace {

// Test client that turns log calls into strings which can be compared whole. It has no lock, so it
// fits only tests that log from one thread.
class RecordingLogClient final : public ZR480::Greyfin::ILogClient {
public:
    // Answers yes for any level, so this client itself holds no record back.
    bool IsLevelEnabled(unsigned) override { return true; }
    // The text is formatted at once because args is valid only during the call. vsnprintf cuts a
    // longer text at 1023 characters and still ends it with a zero. The prefix "W: " marks
    // warnings, so a test can check the level together with the words.
    int WriteRecordV(bool isWarning, unsigned, const unsigned char*, int, const char* format,
                     va_list args) override {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        texts_.push_back((isWarning ? "W: " : "") + std::string(text));
        return 0;
    }
    const std::vector<std::string>& Texts() const { return texts_; }

private:
    std::vector<std::string> texts_;
};

// Builds an object whose bytes follow a fixed pattern: byte i is i * 7 modulo 256, so byte 37 is
// 259 - 256 = 3. Since 7 is odd, the pattern repeats only after 256 bytes, and shifted data shows
// up in a comparison. ulSize is left alone here because the writer takes the size from data.
binary_object SampleObject(size_t dataSize = 300) {
    binary_object object;
    object.Type = 2;
    object.strName = "FIRMWARE";
    object.ulVersion = 0x01020003;
    object.ulAddress = 0x08000000;
    object.ulUncompressedSize = static_cast<uint32_t>(dataSize);
    object.ulFlags = 3;
    for (size_t i = 0; i < dataSize; ++i) object.data.push_back(static_cast<uint8_t>(i * 7));
    object.ulCRC32 = Crc32(object.data.data(), object.data.size());
    return object;
}

using Package = std::vector<uint8_t>;

// Reads the header length from bytes 4 to 7, so the package must hold at least 8 bytes. The
// payload starts at this offset and the header checksum takes the 4 bytes before it. For a written
// package it is 99: 94 bytes of fixed fields, 1 byte outside the checksum and 4 bytes of checksum.
uint32_t H(const Package& p) { return GetU32(&p[4]); }

// Restamps the header checksum after a change, so that only the change itself is judged.
void RestampHeader(Package& p) { PutU32(&p[H(p) - 4], Crc32(p.data(), H(p) - 5)); }

}  // namespace

TEST(Crc32, StandardCheckValue) {
    // These nine digits are the customary check input for CRC-32, so a wrong polynomial, bit order
    // or final inversion fails here.
    const std::string text = "123456789";
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xCBF43926u);
    // No bytes give 0, and a null pointer is accepted with length 0. The empty payload case below
    // stores exactly this 0 as its checksum.
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

TEST(FirmwarePackageCheck, TableOfPackages) {
    struct Case {
        const char* what;
        std::function<void(Package&)> change;
        FirmwarePackage::Fault fault;
    };
    using enum FirmwarePackage::Fault;
    // Each case breaks a freshly written package and names the one fault expected. A change inside
    // the first H - 5 bytes needs a restamp when a later check is the target, otherwise the header
    // checksum refuses it first. The sample has 99 header bytes and 300 payload bytes, 399 in all.
    const Case cases[] = {
        {"as built", [](Package&) {}, None},
        {"shorter than the fixed fields", [](Package& p) { p.resize(93); }, TooShort},
        {"header length 0", [](Package& p) { PutU32(&p[4], 0); }, HeaderLength},
        {"header length 4", [](Package& p) { PutU32(&p[4], 4); }, HeaderLength},
        {"header length beyond the end",
         [](Package& p) { PutU32(&p[4], static_cast<uint32_t>(p.size() + 1)); }, HeaderLength},
        {"magic changed",
         [](Package& p) {
             // The magic starts at byte 8 and the zero byte that must follow it is byte 16, so the
             // descriptor begins at 17.
             p[8] = 'X';
             RestampHeader(p);
         },
         Magic},
        {"no zero byte after the magic",
         [](Package& p) {
             p[16] = 1;
             RestampHeader(p);
         },
         Magic},
        {"header checksum wrong", [](Package& p) { p[H(p) - 1] ^= 1; }, HeaderChecksum},
        {"header checksum over H-4 bytes",
         [](Package& p) {
             // Takes in one byte more than RestampHeader does, 95 instead of 94 for a 99-byte
             // header, which pins down where the covered range ends.
             PutU32(&p[H(p) - 4], Crc32(p.data(), H(p) - 4));
             p[H(p) - 5] = 0x5A;
         },
         HeaderChecksum},
        {"the byte before the header checksum is not covered",
         [](Package& p) { p[H(p) - 5] ^= 0xFF; }, None},
        {"descriptor byte changed without restamp", [](Package& p) { p[20] ^= 1; }, HeaderChecksum},
        {"payload byte changed", [](Package& p) { p[H(p) + 10] ^= 1; }, PayloadChecksum},
        {"payload checksum wrong",
         [](Package& p) {
             // The payload checksum sits in header bytes 90 to 93, so the header has to be
             // restamped for the comparison with the payload to be reached.
             p[90] ^= 1;
             RestampHeader(p);
         },
         PayloadChecksum},
        {"payload length beyond the end",
         [](Package& p) {
             // Announces 301 bytes where only 300 follow the header, the smallest possible excess.
             PutU32(&p[86], GetU32(&p[86]) + 1);
             RestampHeader(p);
         },
         PayloadLength},
        {"payload length wraps round 32 bits",
         [](Package& p) {
             // With H = 99 the length becomes 4294967198, and adding H gives 4294967297, which is
             // 1 in 32 bits. A check that added the two in 32 bits would find an end well inside
             // the package and accept it.
             PutU32(&p[86], 0xFFFFFFFFu - H(p) + 2);
             RestampHeader(p);
         },
         PayloadLength},
        {"bytes after the payload are allowed", [](Package& p) { p.push_back(0xEE); }, None},
        {"empty payload",
         [](Package& p) {
             // Cutting at H removes the whole payload. Length 0 and checksum 0 then agree with it,
             // as the CRC of no bytes is 0.
             p.resize(H(p));
             PutU32(&p[86], 0);
             PutU32(&p[90], 0);
             RestampHeader(p);
         },
         None},
    };
    for (const Case& c : cases) {
        // Written anew for each case, so that changes do not pile up.
        Package package = FirmwarePackage::Write(SampleObject());
        c.change(package);
        EXPECT_EQ(FirmwarePackage::Check(package), c.fault) << c.what;
        const FirmwarePackage parsed = FirmwarePackage::Parse(package);
        EXPECT_EQ(parsed.GetFault(), c.fault) << c.what;
        // A refused package must not hand out payload bytes, whichever check refused it.
        if (c.fault != None) {
            EXPECT_TRUE(parsed.Object().data.empty()) << c.what;
        }
        EXPECT_EQ(IsFirmwarePackageValid(package), c.fault == None) << c.what;
    }
}

TEST(FirmwarePackage, WhatIsWrittenParsesBackAsTheObject) {
    // Covers no data, a single byte, and 70000 bytes, which a 16-bit length could not hold.
    for (size_t size : {size_t(0), size_t(1), size_t(70000)}) {
        binary_object object = SampleObject(size);
        object.Type = 0xE4;
        // A name of 32 characters has to come back complete and with nothing appended.
        object.strName = std::string(32, 'M');
        object.ulAllocSize = 0x10000;
        object.ulSize = 12345;  // replaced by the data's size
        const FirmwarePackage parsed = FirmwarePackage::Parse(FirmwarePackage::Write(object));
        ASSERT_TRUE(parsed.IsValid()) << size << ": " << DescribeFault(parsed.GetFault());
        const binary_object& read = parsed.Object();
        EXPECT_EQ(read.Type, 0xE4u);
        EXPECT_EQ(read.strName, object.strName);
        EXPECT_EQ(read.ulVersion, object.ulVersion);
        EXPECT_EQ(read.ulAddress, object.ulAddress);
        EXPECT_EQ(read.ulSize, size);
        EXPECT_EQ(read.ulUncompressedSize, object.ulUncompressedSize);
        EXPECT_EQ(read.ulAllocSize, 0x10000u);
        EXPECT_EQ(read.ulFlags, object.ulFlags);
        EXPECT_EQ(read.ulCRC32, object.ulCRC32);
        EXPECT_EQ(read.data, object.data);
    }
}

// The check answers the tasks with a bool; the log keeps the reason.
TEST(FirmwarePackageCheck, ARefusalIsLoggedWithItsReason) {
    // The logger is given the address of this local object, so it is unset again before the test
    // ends.
    RecordingLogClient log;
    ZR480::Greyfin::SetLogger(&log);
    Package package = FirmwarePackage::Write(SampleObject());
    package[FirmwarePackage::kWrittenHeaderLength + 1] ^= 1;
    EXPECT_FALSE(IsFirmwarePackageValid(package));
    EXPECT_TRUE(IsFirmwarePackageValid(FirmwarePackage::Write(SampleObject())));
    ZR480::Greyfin::SetLogger(nullptr);
    // Comparing the whole list also proves that the accepted package logged nothing. The 399 bytes
    // are 99 of header and 300 of payload.
    EXPECT_EQ(log.Texts(), std::vector<std::string>{
                               "W: Nvx::Hw::IsFirmwarePackageValid() - package of 399 bytes "
                               "refused: payload checksum does not match"});
}

TEST(FirmwarePackageCheck, LongerHeaderWithExtraBytes) {
    Package package = FirmwarePackage::Write(SampleObject(10));
    // Readers must go by the stored header length, not by the 99 bytes the writer uses. Here 94
    // fixed bytes are followed by filler up to 200, and the last 4 of those become the checksum.
    const uint32_t h = 200;
    Package longer(package.begin(), package.begin() + 94);
    longer.resize(h, 0x33);
    // The payload moves to offset 200 and its own length and checksum stay valid.
    longer.insert(longer.end(), package.begin() + H(package), package.end());
    // Has to come before the restamp, which reads the length to find the checksum and also covers
    // these bytes.
    PutU32(&longer[4], h);
    RestampHeader(longer);
    EXPECT_TRUE(IsFirmwarePackageValid(longer));
}

TEST(ReadPackageObject, DescriptorAndPayload) {
    const binary_object original = SampleObject();
    const Package package = FirmwarePackage::Write(original);
    ASSERT_TRUE(IsFirmwarePackageValid(package));

    binary_object read;
    // Leftover bytes must be replaced, not added to.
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
    Package package = FirmwarePackage::Write(SampleObject(100));
    binary_object read;

    // The descriptor starts at byte 17 and holds ulSize at offset 41, so the field is at byte 58.
    // The header is not restamped: reading goes ahead with a stale checksum, and judging the
    // package is left to IsFirmwarePackageValid.
    PutU32(&package[17 + 41], 40);  // ulSize below L: only that much is the object
    ReadPackageObject(package, read);
    EXPECT_EQ(read.data.size(), 40u);

    // Only 100 bytes follow the header, so 100 is the most that can be read. The same object is
    // used again, which shows that the 40 bytes from before are replaced.
    PutU32(&package[17 + 41], 5000);  // beyond the package: cut at its end
    ReadPackageObject(package, read);
    EXPECT_EQ(read.data.size(), 100u);
}
