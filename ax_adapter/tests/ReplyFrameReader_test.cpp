// The direct link's reply reader: dropping bytes before a frame, undoing
// escapes, dropping a frame whose escape is broken, completing on the length
// byte, and accepting only a checked answer.
#include "ax_adapter/ReplyFrameReader.h"

#include <gtest/gtest.h>

#include "ax_adapter/DeviceLink.h"
#include "device_link/Crc.h"

using namespace AxPraxo;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the checksum from 0 over the given bytes. The tests pass it the frame so far, start byte
// included, and append the result.
uint8_t CrcOf(const Bytes& bytes) {
    uint8_t crc = 0;
    for (uint8_t b : bytes) crc = Crc8Update(b, crc);
    return crc;
}

// Feeds every byte; the frame when the last byte completed it.
std::optional<Bytes> Read(const Bytes& line) {
    ReplyFrameReader reader;
    for (size_t i = 0; i < line.size(); ++i) {
        // A frame counts only if it completes on the very last byte. Completing early gives
        // nullopt, just as not completing does, so the expected frames also pin down the moment of
        // completion.
        if (reader.Feed(line[i]) == ReplyFrameReader::Step::Complete)
            return i + 1 == line.size() ? std::optional<Bytes>(reader.Frame()) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

TEST(DirectLinkRequest, TheInformationQueryIsExactlyFiveBytes) {
    // With no payload the length byte is 0 and the closing byte follows it directly.
    EXPECT_EQ(BuildRequest(kCommandGetInfo), (Bytes{0xB4, 0x00, 0x81, 0x00, 0x74}));
}

TEST(ReplyFrameReader, DropsNoiseUndoesEscapesAndCompletesOnTheUnstuffedLength) {
    // A frame is complete after 4 header bytes, the payload and one closing byte, counted after
    // unescaping. An escaped length B5 B6 means 180, so 185 bytes would be needed and one more
    // byte completes nothing. The reader does not check the closing byte; that is left to
    // AcceptReply.
    const struct {
        const char* what;
        Bytes line;
        std::optional<Bytes> frame;
    } cases[] = {
        {"noise before the start is dropped",
         {0x00, 0x7F, 0xB4, 0, 0x81, 1, 0x42, 0x99},
         Bytes{0xB4, 0, 0x81, 1, 0x42, 0x99}},
        {"B5 B6 is B4 and B5 B7 is B5",
         {0xB4, 0, 0x81, 2, 0xB5, 0xB6, 0xB5, 0xB7, 0x10},
         Bytes{0xB4, 0, 0x81, 2, 0xB4, 0xB5, 0x10}},
        {"an escaped length counts as its value", {0xB4, 0, 0x81, 0xB5, 0xB6, 0x01}, std::nullopt},
        {"a start byte inside is data",
         {0xB4, 0, 0x81, 1, 0xB4, 0x77},
         Bytes{0xB4, 0, 0x81, 1, 0xB4, 0x77}},
        {"too short to complete", {0xB4, 0, 0x81, 3, 1, 2}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Read(c.line), c.frame) << c.what;

    // A 49-byte payload completes after 54 unstuffed bytes.
    Bytes line{0xB4, 0, 0x81, 49};
    // Fills positions 4 to 52 with payload: 4 + 49 = 53 bytes, and the closing byte makes 54.
    line.resize(53, 0x11);
    line.push_back(0x22);
    ASSERT_TRUE(Read(line));
    EXPECT_EQ(Read(line)->size(), 54u);
}

TEST(ReplyFrameReader, ABrokenEscapeDropsTheFrameAndTheReaderLooksForTheNextStart) {
    // Only B6 or B7 may follow B5. Another byte drops the frame so far, and what comes after is
    // ignored until a B4; if the offending byte is itself B4, it starts the new frame at once.
    const struct {
        const char* what;
        Bytes line;
        std::optional<Bytes> frame;
    } cases[] = {
        {"an escape broken before the length cannot change the length later",
         {0xB4, 0, 0xB5, 0x02, 0xB6, 0, 0, 0},
         std::nullopt},
        {"an escape followed by an escape",
         {0xB4, 0, 0x81, 1, 0xB5, 0xB5, 0xB7, 0x10},
         std::nullopt},
        {"the start byte that broke an escape begins the next frame",
         {0xB4, 0, 0xB5, 0xB4, 0, 0x81, 1, 0x42, 0x99},
         Bytes{0xB4, 0, 0x81, 1, 0x42, 0x99}},
        {"bytes after a broken escape are dropped up to the next start",
         {0xB4, 0, 0x81, 2, 0xB5, 0x00, 0x11, 0xB6, 0xB4, 0, 0x81, 1, 0x42, 0x99},
         Bytes{0xB4, 0, 0x81, 1, 0x42, 0x99}},
        {"an escaped last byte completes the frame with the byte after it",
         {0xB4, 0, 0x81, 1, 0x42, 0xB5, 0xB7},
         Bytes{0xB4, 0, 0x81, 1, 0x42, 0xB5}},
    };
    for (const auto& c : cases) EXPECT_EQ(Read(c.line), c.frame) << c.what;

    ReplyFrameReader reader;
    for (uint8_t byte : {0xB4, 0x00, 0xB5}) EXPECT_EQ(reader.Feed(byte), ReplyFrameReader::Step::Taken);
    // 02 cannot follow the escape byte, so the step is Broken and the bytes gathered so far are
    // thrown away.
    EXPECT_EQ(reader.Feed(0x02), ReplyFrameReader::Step::Broken);
    EXPECT_TRUE(reader.Frame().empty());
}

TEST(ReplyFrameReader, AcceptsOnlyTheAskedTypeWithItsCrcAndMoreThanFiveBytes) {
    Bytes good{0xB4, 0, 0x81, 2, 0xAA, 0xBB};
    good.push_back(CrcOf(good));
    ASSERT_TRUE(AcceptReply(good, 0x81));
    // The accepted reply is the bare payload, without the 4 header bytes and the CRC.
    EXPECT_EQ(*AcceptReply(good, 0x81), (Bytes{0xAA, 0xBB}));

    Bytes badCrc = good;
    badCrc.back() ^= 1;
    // This frame and the empty one below carry a correct CRC, so each is refused for its own
    // reason: the wrong type, or a length of just five bytes.
    Bytes otherType{0xB4, 0, 0x82, 2, 0xAA, 0xBB};
    otherType.push_back(CrcOf(otherType));
    Bytes empty{0xB4, 0, 0x81, 0};
    empty.push_back(CrcOf(empty));
    EXPECT_FALSE(AcceptReply(badCrc, 0x81));
    EXPECT_FALSE(AcceptReply(otherType, 0x81));
    EXPECT_FALSE(AcceptReply(empty, 0x81));
}

TEST(DirectLinkRecord, FortyNineBytesMakeARecordAndTheNameStopsAtItsField) {
    Bytes block(49, 0);
    // The name field covers offsets 5 to 36. Filling it completely leaves no zero to end the name,
    // so the reader has to stop at the field's edge, before the X at 37.
    std::fill(block.begin() + 5, block.begin() + 37, 'N');  // 32 name bytes, no terminator
    block[37] = 'X';                                        // hardware version, not name
    // The number is stored low byte first: 0xF4 + 0x01 * 256 = 244 + 256 = 500. The text pads it
    // to eight digits and the series to three.
    block[45] = 0xF4;                                       // serial: number 500, series 12
    block[46] = 0x01;
    block[48] = 12;
    const auto info = DeviceInfoFromBlock(block);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Name(), std::string(32, 'N'));
    std::string serial(32, 'N');
    serial += "-012-00000500";
    EXPECT_EQ(info->SerialText(), serial);
    // One byte below the 49 a record needs, so there is no result at all.
    EXPECT_FALSE(DeviceInfoFromBlock(Bytes(48, 0)));
}
