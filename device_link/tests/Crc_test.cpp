// The link's checksums against their published check values and against Boost.CRC.
#include "device_link/Crc.h"

#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <cstring>
#include <random>
#include <vector>

#include "device_link/ByteOrder.h"

namespace {

// A list of characters rather than a string literal: there is no terminating zero, so sizeof gives
// 9 and the blocks checked by sizeof cover exactly these bytes.
const uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

uint8_t Crc8Of(const std::vector<uint8_t>& data) {
    uint8_t crc = 0;
    for (uint8_t b : data) crc = Crc8Update(b, crc);
    return crc;
}

// The running value holds the CRC-16/ARC result with its two bytes swapped, so for the check input
// it is 0x3DBB where ARC gives 0xBB3D.
uint16_t Crc16RunningOf(const std::vector<uint8_t>& data) {
    uint16_t crc = 0;
    for (uint8_t b : data) crc = Crc16Update(b, crc);
    return crc;
}

std::vector<uint8_t> CheckInput() { return {std::begin(kCheckInput), std::end(kCheckInput)}; }

TEST(Crc, Crc8MatchesMaximCheckValue) { EXPECT_EQ(Crc8Of(CheckInput()), 0xA1); }

TEST(Crc, Crc16IsArcWithBytesSwappedSoTheHighByteGoesFirstOnTheLine) {
    const uint16_t running = Crc16RunningOf(CheckInput());
    uint8_t line[2];
    // PutU16 stores the low byte first, so the running 0x3DBB goes out as 0xBB, 0x3D, which is the
    // ARC value with its high byte leading.
    praxo_wire::PutU16(line, running);
    EXPECT_EQ(line[0], 0xBB);
    EXPECT_EQ(line[1], 0x3D);
}

TEST(Crc, Crc32MatchesIsoHdlcCheckValue) {
    EXPECT_EQ(Crc32(kCheckInput, sizeof kCheckInput), 0xCBF43926u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

TEST(Crc, AllThreeAgreeWithBoostOverRandomBlocks) {
    std::mt19937 random(20261217);
    for (size_t length : {1u, 2u, 17u, 255u, 256u, 4096u}) {
        std::vector<uint8_t> data(length);
        for (auto& b : data) b = static_cast<uint8_t>(random());

        // The zero initial value matches the helper's starting crc of 0. Boost takes the
        // polynomial unreflected, and the two true arguments reflect input and result.
        boost::crc_optimal<8, 0x31, 0, 0, true, true> crc8;
        crc8.process_bytes(data.data(), data.size());
        EXPECT_EQ(Crc8Of(data), crc8.checksum()) << length;

        boost::crc_optimal<16, 0x8005, 0, 0, true, true> crc16;
        crc16.process_bytes(data.data(), data.size());
        const uint16_t arc = crc16.checksum();
        // The shift left is done in int, so the cast has to drop the bits above 16: 0xBB3D gives
        // 0xBB3D00 | 0xBB, cut to 0x3DBB.
        EXPECT_EQ(Crc16RunningOf(data), static_cast<uint16_t>((arc >> 8) | (arc << 8))) << length;

        boost::crc_32_type crc32;
        crc32.process_bytes(data.data(), data.size());
        EXPECT_EQ(Crc32(data.data(), static_cast<uint32_t>(data.size())), crc32.checksum())
            << length;
    }
}

TEST(Crc, SlicedBlocksEqualTheByteWiseStepsOnRandomData) {
    // Every length around the eight-byte steps, unaligned starts and running values
    // carried in from earlier bytes.
    std::mt19937 random(8);
    std::vector<uint8_t> data(300);
    for (int round = 0; round < 2000; ++round) {
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const size_t offset = random() % 8;
        // The remainder keeps offset + length below 300, so with offset 7 the length is at most
        // 292. Length 0 can come up too, and then the block functions must return the carried-in
        // value unchanged.
        const size_t length = random() % (data.size() - offset);
        const uint8_t crc8 = static_cast<uint8_t>(random());
        const uint16_t crc16 = static_cast<uint16_t>(random());
        uint8_t expected8 = crc8;
        uint16_t expected16 = crc16;
        for (size_t i = offset; i < offset + length; ++i) {
            expected8 = Crc8Update(data[i], expected8);
            expected16 = Crc16Update(data[i], expected16);
        }
        // ASSERT ends the test at the first mismatch, so one broken step doesn't report up to 2000
        // times.
        ASSERT_EQ(Crc8Block(data.data() + offset, length, crc8), expected8) << length;
        ASSERT_EQ(Crc16Block(data.data() + offset, length, crc16), expected16) << length;
    }
    EXPECT_EQ(Crc8Block(kCheckInput, sizeof kCheckInput, 0), 0xA1);
    EXPECT_EQ(Crc16Block(kCheckInput, sizeof kCheckInput, 0), 0x3DBB);
}

}  // namespace
