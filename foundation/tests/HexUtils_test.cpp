/*
 * Pins down the hex conversions in both directions: which characters the parser skips, where it
 * stops, and how the writer formats bytes. The round trip ties the two together, with and without
 * blanks.
 */
#include "foundation/HexUtils.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;
using ZR480::Utilities::BytesToHex;
using ZR480::Utilities::HexToBytes;

// A text and the exact bytes expected from it; an empty list covers both "nothing to read" and
// "rejected".
struct HexCase {
    const char* text;
    Bytes bytes;
};

TEST(HexToBytes, ReadsPairsSkipsSeparatorsAndStopsAtForeignCharacters) {
    const HexCase cases[] = {
        {"0a:1B, ff", {0x0A, 0x1B, 0xFF}},
        {"0a1", {}},       // odd digit count at the end spoils the whole text
        {"0a1g", {0x0A}},  // a foreign character stops the parse, keeping whole pairs
        {"0A1Bzz00", {0x0A, 0x1B}},
        {"", {}},
        {"\t%0d\r\n0A,", {0x0D, 0x0A}},
        {"0 a", {0x0A}},  // separators may even split a pair
        {"x0a", {}},
        {"00FFfe", {0x00, 0xFF, 0xFE}},
    };
    for (const auto& c : cases) EXPECT_EQ(HexToBytes(c.text), c.bytes) << '"' << c.text << '"';
    EXPECT_TRUE(HexToBytes(nullptr).empty());
}

TEST(BytesToHex, WritesUpperCasePairsWithOptionalBlanks) {
    EXPECT_EQ(BytesToHex(Bytes{0x0A, 0x1B}, true), "0A 1B");
    EXPECT_EQ(BytesToHex(Bytes{0x0A, 0x1B}, false), "0A1B");
    EXPECT_EQ(BytesToHex(Bytes{0xFF}, true), "FF");
    EXPECT_EQ(BytesToHex(Bytes{}, true), "");
    EXPECT_EQ(BytesToHex(nullptr, 0, false), "");
}

TEST(BytesToHex, EveryByteSurvivesTheRoundTrip) {
    // Covers all 256 values, so a wrong digit or a sign error from 0x80 up would show. The
    // blank-separated form also relies on the parser skipping blanks.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(HexToBytes(BytesToHex(all, false).c_str()), all);
    EXPECT_EQ(HexToBytes(BytesToHex(all, true).c_str()), all);
}

}  // namespace
