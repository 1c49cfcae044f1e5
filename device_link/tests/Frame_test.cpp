// Building and parsing frames: the worked examples, the limits, stuffing of
// payload and check bytes, and the receive state machine over a table of lines.
#include "device_link/Frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "device_link/Crc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Bytes Build(uint8_t type, const Bytes& payload, bool longForm = false, uint8_t address = 0) {
    Bytes out(FrameBufferSize(kMaxLongPayload));
    const int n = longForm ? BuildLongFrame(out, payload.data(), address, type,
                                            static_cast<uint16_t>(payload.size()))
                           : BuildFrame(out, payload.data(), address, type,
                                        static_cast<uint16_t>(payload.size()));
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? n : 0);
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(FrameBuild, InfoQueryIsTheWorkedExample) {
    EXPECT_THAT(Build(0x81, {}), ElementsAre(0xB4, 0x00, 0x81, 0x00, 0x74));
}

TEST(FrameBuild, StartAndEscapeBytesInThePayloadAreStuffed) {
    const Bytes frame = Build(0x05, {0xB4, 0x41, 0xB5});
    ASSERT_GE(frame.size(), 9u);
    EXPECT_THAT(Bytes(frame.begin() + 4, frame.begin() + 9),
                ElementsAre(0xB5, 0xB6, 0x41, 0xB5, 0xB7));
    // Only the first byte of a frame is ever a raw start byte.
    EXPECT_EQ(std::count(frame.begin(), frame.end(), kFrameStart), 1);
}

TEST(FrameBuild, CheckBytesOfValueB4OrB5AreStuffedToo) {
    // Search for one-byte payloads whose CRC-8 is each of the two special values,
    // and for long frames whose CRC-16 puts one of them on the line.
    for (uint8_t special : {kFrameStart, kFrameEscape}) {
        const uint8_t escaped = special == kFrameStart ? kEscapedStart : kEscapedEscape;
        bool foundShort = false;
        for (int v = 0; v < 256 && !foundShort; ++v) {
            if (v == kFrameStart || v == kFrameEscape) continue;
            uint8_t crc = 0;
            for (uint8_t b : {uint8_t{0xB4}, uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x01},
                              static_cast<uint8_t>(v)})
                crc = Crc8Update(b, crc);
            if (crc != special) continue;
            foundShort = true;
            const Bytes frame = Build(0x10, {static_cast<uint8_t>(v)});
            EXPECT_THAT(frame, ElementsAre(0xB4, 0x00, 0x10, 0x01, v, kFrameEscape, escaped));
        }
        EXPECT_TRUE(foundShort);

        bool foundLong = false;
        for (int v = 0; v < 65536 && !foundLong; ++v) {
            const Bytes payload = {static_cast<uint8_t>(v & 0x3F),
                                   static_cast<uint8_t>((v >> 6) & 0x3F),
                                   static_cast<uint8_t>(v >> 12)};
            const Bytes frame = Build(0x10, payload, true);
            // Unstuffed tail: the check bytes are the last one or two line bytes.
            if (frame[frame.size() - 2] != kFrameEscape || frame.back() != escaped) continue;
            FrameReceiver receiver(kMaxLongPayload);
            FrameReceiver::Step last{};
            for (uint8_t b : frame) last = receiver.Feed(b);
            EXPECT_EQ(last, FrameReceiver::Step::Good);
            foundLong = true;
        }
        EXPECT_TRUE(foundLong);
    }
}

TEST(FrameBuild, FormFollowsPayloadLengthAndLimitsAreRefused) {
    const Bytes p255(255, 0x11), p256(256, 0x11), p4096(4096, 0x11), p4097(4097, 0x11);
    const Bytes short255 = Build(0x04, p255), long256 = Build(0x04, p256);
    EXPECT_THAT(Bytes(short255.begin(), short255.begin() + 4), ElementsAre(0xB4, 0x00, 0x04, 0xFF));
    EXPECT_THAT(Bytes(long256.begin(), long256.begin() + 5),
                ElementsAre(0xB4, 0x80, 0x04, 0x00, 0x01));
    EXPECT_EQ(Build(0x04, p4096).size(), 1 + 4 + 4096 + 2u);

    Bytes out(FrameBufferSize(kMaxLongPayload) + 16);
    EXPECT_EQ(BuildFrame(out, p4097.data(), 0, 0x04, 4097), kFrameTooLong);
    EXPECT_EQ(BuildLongFrame(out, p4097.data(), 0, 0x04, 4097), kFrameTooLong);
    EXPECT_EQ(BuildShortFrame(out, p256.data(), 0, 0x04, 256), kFrameTooLong);
    EXPECT_EQ(BuildFrame(out, nullptr, 0x80, 0x04, 0), kFrameBadAddress);
    Bytes small(MaxShortFrameSize(10) - 1);
    EXPECT_EQ(BuildFrame(small, p256.data(), 0, 0x04, 10), kFrameBufferTooSmall);
}

TEST(FrameBuild, ZeroLengthFramesEndWithOneOrTwoCheckBytes) {
    EXPECT_EQ(Build(0x05, {}).size(), 5u);
    EXPECT_EQ(Build(0x05, {}, true).size(), 7u);
}

TEST(FrameBuild, AWholeBufferOfStartBytesFitsTheTransmitBuffer) {
    const Bytes worst(kMaxLongPayload, kFrameStart);
    Bytes out(FrameBufferSize(kMaxLongPayload));
    const int n = BuildFrame(out, worst.data(), 0, kFrameStart, kMaxLongPayload);
    EXPECT_GT(n, 2 * kMaxLongPayload);
    EXPECT_LE(static_cast<size_t>(n), out.size());
}

TEST(FrameRoundTrip, RandomPayloadsOfEverySizeParseBack) {
    std::mt19937 random(4096);
    std::vector<size_t> lengths = {0, 1, 2, 254, 255, 256, 257, 4095, 4096};
    for (int i = 0; i < 200; ++i) lengths.push_back(random() % (kMaxLongPayload + 1));
    FrameReceiver receiver(kMaxLongPayload);
    for (size_t length : lengths) {
        Bytes payload(length);
        // Skewed towards the two special values so stuffing is exercised everywhere.
        for (auto& b : payload)
            b = (random() % 4 == 0) ? static_cast<uint8_t>(0xB4 + random() % 2) : random();
        const uint8_t type = static_cast<uint8_t>(random());
        const Bytes frame = Build(type, payload);
        for (size_t k = 0; k + 1 < frame.size(); ++k) {
            const auto step = receiver.Feed(frame[k]);
            ASSERT_TRUE(step == FrameReceiver::Step::Start || step == FrameReceiver::Step::Taken)
                << length;
        }
        ASSERT_EQ(receiver.Feed(frame.back()), FrameReceiver::Step::Good) << length;
        EXPECT_EQ(receiver.Type(), type);
        ASSERT_EQ(receiver.Length(), length);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), receiver.Payload())) << length;
    }
}

// What the receiver made of one step, appended to `events`.
void Describe(const FrameReceiver& receiver, FrameReceiver::Step step, uint8_t byte,
              std::string& events) {
    char text[32];
    switch (step) {
        case FrameReceiver::Step::Outside:
            snprintf(text, sizeof text, "out:%02X ", byte);
            events += text;
            break;
        case FrameReceiver::Step::Good:
            snprintf(text, sizeof text, "frame:%02X/%u ", receiver.Type(), receiver.Length());
            events += text;
            break;
        case FrameReceiver::Step::Error: {
            static const char* kinds[] = {"none", "stuffing", "checksum", "too-long"};
            events += std::string("error:") + kinds[static_cast<int>(receiver.LastError())] + " ";
            break;
        }
        default:
            break;
    }
}

// What the receiver made of a line: frames, errors and the bytes it handed back.
std::string Parse(const Bytes& line, uint16_t capacity = kMaxLongPayload) {
    FrameReceiver receiver(capacity);
    std::string events;
    for (uint8_t b : line) Describe(receiver, receiver.Feed(b), b, events);
    if (!events.empty()) events.pop_back();
    return events;
}

// The same, the line fed in chunks that end at the given cuts (and at its end).
std::string ParseInChunks(const Bytes& line, const std::vector<size_t>& cuts,
                          uint16_t capacity = kMaxLongPayload) {
    FrameReceiver receiver(capacity);
    std::string events;
    size_t begin = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
        const size_t end = k < cuts.size() ? cuts[k] : line.size();
        while (begin < end) {
            FrameReceiver::Step step;
            begin += receiver.FeedSome(line.data() + begin, end - begin, &step);
            if (step != FrameReceiver::Step::Taken)
                Describe(receiver, step, line[begin - 1], events);
        }
    }
    if (!events.empty()) events.pop_back();
    return events;
}

// "out:XX" for each byte, as Parse reports bytes it was handed back.
std::string Out(const Bytes& bytes) {
    std::string text;
    char item[16];
    for (uint8_t b : bytes) {
        snprintf(item, sizeof item, "out:%02X ", b);
        text += item;
    }
    return text;
}

struct LineCase {
    const char* name;
    Bytes line;
    std::string expected;
};

TEST(FrameReceiverTable, LinesGiveTheseFramesAndHandedBackBytes) {
    const Bytes info = {0xB4, 0x00, 0x81, 0x00, 0x74};
    Bytes badCrc = info;
    badCrc.back() ^= 0x01;
    Bytes longBadCrc = Build(0x04, {1, 2, 3}, true);
    longBadCrc[longBadCrc.size() - 2] ^= 0x40;
    const Bytes foreignShort = Build(0x05, {0x09}, false, 5);
    const Bytes foreignLong = Build(0x05, {0x09}, true, 5);
    const LineCase cases[] = {
        {"stray bytes around a frame", Concat({{0x11, 0x22}, info, {0x33}}),
         "out:11 out:22 frame:81/0 out:33"},
        {"B5 41 inside a frame",
         {0xB4, 0x00, 0x05, 0xB5, 0x41, 0x00, 0x74},
         "error:stuffing out:00 out:74"},
        {"B5 B4 restarts the frame", Concat({{0xB4, 0x00, 0xB5}, info}), "frame:81/0"},
        {"start byte abandons a frame in progress", Concat({{0xB4, 0x00, 0x05, 0x02, 0x01}, info}),
         "frame:81/0"},
        // The address byte is taken; the rest of someone else's frame is handed back.
        {"short frame to address 5", Concat({foreignShort, info}),
         Out(Bytes(foreignShort.begin() + 2, foreignShort.end())) + "frame:81/0"},
        {"long frame to address 5 (0x85)", Concat({foreignLong, info}),
         Out(Bytes(foreignLong.begin() + 2, foreignLong.end())) + "frame:81/0"},
        {"long form with three bytes", Build(0x04, {1, 2, 3}, true), "frame:04/3"},
        {"long form with no payload", Build(0x05, {}, true), "frame:05/0"},
        {"short form with no payload", Build(0x05, {}), "frame:05/0"},
        {"bad CRC-8", badCrc, "error:checksum"},
        {"bad CRC-16", longBadCrc, "error:checksum"},
        {"announcement over the buffer", Concat({{0xB4, 0x80, 0x04, 0x01, 0x10, 0x55}, info}),
         "error:too-long out:55 frame:81/0"},
        {"4096 announced is fine", Build(0x04, Bytes(4096, 7)), "frame:04/4096"},
    };
    for (const auto& c : cases) EXPECT_EQ(Parse(c.line), c.expected) << c.name;
}

TEST(FrameReceiverChunks, EveryCutOfALineGivesWhatByteByByteFeedingGives) {
    // A long frame whose payload is rich in stuffed pairs, a short one, stray
    // bytes, a bad pair and a foreign frame: each cut point, in the middle of a
    // stuffed pair, a header or a payload run, must change nothing.
    std::mt19937 random(5);
    Bytes payload(700);
    for (auto& b : payload)
        b = (random() % 5 == 0) ? static_cast<uint8_t>(0xB4 + random() % 2) : random();
    const Bytes line = Concat({{0x11},
                               Build(0x04, payload),
                               Build(0x81, {0xB4, 0xB5, 0x00}),
                               {0x22},
                               {0xB4, 0x00, 0x05, 0xB5, 0x41},
                               Build(0x05, {1}, false, 5),
                               Build(0x05, {}, true)});
    const std::string expected = Parse(line);
    ASSERT_NE(expected.find("frame:04/700"), std::string::npos);
    for (size_t cut = 1; cut < line.size(); ++cut)
        ASSERT_EQ(ParseInChunks(line, {cut}), expected) << "cut at " << cut;
    for (size_t chunk : {2u, 3u, 7u, 64u}) {
        std::vector<size_t> cuts;
        for (size_t at = chunk; at < line.size(); at += chunk) cuts.push_back(at);
        EXPECT_EQ(ParseInChunks(line, cuts), expected) << "chunks of " << chunk;
    }
}

TEST(FrameReceiverChunks, RandomNoiseInRandomChunksGivesWhatByteByByteFeedingGives) {
    std::mt19937 random(78);
    Bytes noise(200'000);
    for (auto& b : noise) {
        const uint32_t r = random();
        b = (r & 7) == 0 ? kFrameStart : (r & 7) == 1 ? kFrameEscape : (r >> 8) & 0x1F;
    }
    std::vector<size_t> cuts;
    for (size_t at = random() % 300; at < noise.size(); at += 1 + random() % 300)
        cuts.push_back(at);
    // A small buffer: frames announcing more than it holds are errors either way.
    EXPECT_EQ(ParseInChunks(noise, cuts, 16), Parse(noise, 16));
    EXPECT_EQ(ParseInChunks(noise, cuts), Parse(noise));
}

TEST(FrameReceiverTable, AnnouncementBeyondASmallBufferIsAnErrorNotAnOverflow) {
    const Bytes frame = Build(0x04, Bytes(17, 1));
    std::string handedBack = Out(Bytes(frame.begin() + 4, frame.end()));
    handedBack.pop_back();
    EXPECT_EQ(Parse(frame, 16), "error:too-long " + handedBack);
    EXPECT_EQ(Parse(Build(0x04, Bytes(16, 1)), 16), "frame:04/16");
}

TEST(FrameReceiverTable, RandomLineNoiseNeverYieldsAFrameBiggerThanTheBuffer) {
    // Noise rich in start and escape bytes; run under the address sanitizer
    // this also shows that nothing is written past the buffer.
    std::mt19937 random(77);
    FrameReceiver receiver(16);
    int frames = 0;
    for (int i = 0; i < 1'000'000; ++i) {
        const uint32_t r = random();
        const uint8_t byte = (r & 7) == 0   ? kFrameStart
                             : (r & 7) == 1 ? kFrameEscape
                                            : (r >> 8) & 0x1F;
        if (receiver.Feed(byte) == FrameReceiver::Step::Good) {
            ++frames;
            ASSERT_LE(receiver.Length(), 16);
        }
    }
    EXPECT_GT(frames, 0);  // the noise did make frames, so the bound was exercised
}

}  // namespace
