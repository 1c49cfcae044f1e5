/*
 * Checks the text helpers against literal bytes: conversion between wide and narrow text, case
 * mapping and comparison, parsing of booleans, trimming and UTF-8 validation. The tests share only
 * the two constants that hold one Cyrillic phrase in both encodings, so they can run in any order.
 * Non-ASCII literals are written as escapes, which keeps the expected bytes independent of the
 * source file's encoding.
 */
#include "foundation/TextUtils.h"

#include <gtest/gtest.h>

namespace {

using namespace ZR480::Utilities;

// "Привет Ёж" in Windows-1251 and as wide text.
const std::string kCyrillic1251 = "\xCF\xF0\xE8\xE2\xE5\xF2 \xA8\xE6";
const std::wstring kCyrillicWide = L"\u041F\u0440\u0438\u0432\u0435\u0442 \u0401\u0436";

TEST(TextConversion, Utf8RoundTripsEveryPlane) {
    // One sample for each UTF-8 length: U+0416 takes two bytes, U+20AC three and U+1F600 four.
    const std::wstring wide = L"abc \u0416\u0451 \u20AC \U0001F600";
    const std::string utf8 = "abc \xD0\x96\xD1\x91 \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(ToUtf8(wide), utf8);
    EXPECT_EQ(FromUtf8(utf8), wide);
    EXPECT_EQ(ToUtf8(wide.c_str()), utf8);
    EXPECT_EQ(FromUtf8(utf8.c_str()), wide);
    // The active code page is UTF-8.
    EXPECT_EQ(ToNarrow(wide, kCodePageActive), utf8);
    EXPECT_EQ(ToWide(utf8, kCodePageThreadActive), wide);
}

TEST(TextConversion, PointerAndLengthKeepEmbeddedNuls) {
    const char narrow[] = {'a', '\0', 'b'};
    // The arrays have no closing NUL, so only the length bounds the read. The expected strings
    // need their length too: built from the bare literal they would end after the "a".
    EXPECT_EQ(FromUtf8(narrow, 3), std::wstring(L"a\0b", 3));
    const wchar_t wide[] = {L'a', L'\0', L'b'};
    EXPECT_EQ(ToUtf8(wide, 3), std::string("a\0b", 3));
    EXPECT_EQ(FromUtf8(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(ToUtf8(static_cast<const wchar_t*>(nullptr)), "");
}

TEST(TextConversion, Cyrillic1251BothWays) {
    EXPECT_EQ(ToWide(kCyrillic1251, kCodePageCyrillic), kCyrillicWide);
    EXPECT_EQ(ToNarrow(kCyrillicWide, kCodePageCyrillic), kCyrillic1251);
}

TEST(TextConversion, ImpossibleConversionsGiveEmptyTextNotReplacements) {
    // One bad sequence empties the whole result, the sound "ok " before it included. Empty input
    // gives the same result, so a caller cannot tell failure from empty text by the result alone.
    EXPECT_EQ(FromUtf8(std::string("ok \xC3\x28 bad")), L"");                // invalid UTF-8
    EXPECT_EQ(FromUtf8(std::string("cut \xE2\x82")), L"");                   // truncated sequence
    EXPECT_EQ(ToNarrow(L"euro \u20AC, cjk \u4E2D", kCodePageCyrillic), "");  // not in 1251
    EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "");    // lone surrogate
    EXPECT_EQ(ToWide("abc", 3, 99999), L"");                                 // unknown code page
    EXPECT_EQ(ToWide(std::string(), kCodePageUtf8), L"");
}

TEST(CaseTables, MapLettersOfTheCodePageAndNothingElse) {
    for (int c = 0; c < 256; ++c) {
        bool latinSmall = c >= 'a' && c <= 'z';
        bool latinCapital = c >= 'A' && c <= 'Z';
        bool cyrSmall = c >= 0xE0 || c == 0xB8;
        bool cyrCapital = (c >= 0xC0 && c <= 0xDF) || c == 0xA8;
        // The Latin pairs and the block from 0xC0 lie 32 apart, but 0xB8 and 0xA8 only 16, so that
        // pair is a case of its own.
        int upper = latinSmall ? c - 32 : c >= 0xE0 ? c - 32 : c == 0xB8 ? 0xA8 : c;
        int lower = latinCapital               ? c + 32
                    : (c >= 0xC0 && c <= 0xDF) ? c + 32
                    : c == 0xA8                ? 0xB8
                                               : c;
        // Entries must read as 0 to 255: held as a signed char, 0xC0 would compare as -64 and, in
        // the round trip below, index in front of the table.
        EXPECT_EQ(kUpperCaseTable[c], upper) << c;
        EXPECT_EQ(kLowerCaseTable[c], lower) << c;
        if (latinSmall || cyrSmall) {
            EXPECT_EQ(kLowerCaseTable[kUpperCaseTable[c]], c) << c;
        }
        if (latinCapital || cyrCapital) {
            EXPECT_EQ(kUpperCaseTable[kLowerCaseTable[c]], c) << c;
        }
    }
}

TEST(CaseTables, ToLowerAsciiLowersLatinAndCyrillic) {
    std::string text = "AgentZUV.EXE \xCF\xD0\xC8\xC2\xC5\xD2 \xA8";
    // Works in place and on Windows-1251 bytes: 0xCF becomes 0xEF and 0xA8 becomes 0xB8. UTF-8
    // text must not be passed, as its lead byte 0xD0 would turn into 0xF0.
    ToLowerAscii(text);
    EXPECT_EQ(text, "agentzuv.exe \xEF\xF0\xE8\xE2\xE5\xF2 \xB8");
}

// Results are 1 for equal and 0 for different, not an ordering as with strcmp. n caps the
// comparison: "abc" and "abd" match at 2, differ at 3, and at 0 even "x" matches "y".
struct CompareCase {
    const char* a;
    const char* b;
    int n;
    int plain;      // CompareNoCase(a, b, n)
    int stopAtNul;  // CompareNoCase(a, b, n, kStopAtNul)
};

TEST(CompareNoCase, BothFormsOverLatinAndCyrillic) {
    const CompareCase cases[] = {
        {"<MODULE>", "<module>", 8, 1, 1},
        {"abc", "abd", 2, 1, 1},
        {"abc", "abd", 3, 0, 0},
        {"\xCF\xF0\xE8\xE2\xE5\xF2", "\xEF\xD0\xC8\xC2\xC5\xD2", 6, 1, 1},  // Привет / пРИВЕТ
        {"\xA8", "\xB8", 1, 1, 1},                                          // Ё / ё
        {"\xC0", "\xE1", 1, 0, 0},                                          // А / б
        {"x", "y", 0, 1, 1},
        // The second form treats the end of a as "matched so far": a search text
        // shorter than the token it is held against.
        {"<name ", "<NAME val=\"x\">", 14, 0, 1},
        {"<nam", "<nxme", 5, 0, 0},
    };
    // In the "<name " row the first six characters match; at index 6 a has its NUL and b has 'v',
    // so the plain form gives 0 and the other 1. "<nam" already differs at index 2, before its
    // NUL, so both give 0.
    for (const auto& c : cases) {
        EXPECT_EQ(CompareNoCase(c.a, c.b, c.n), c.plain) << c.a << " / " << c.b;
        EXPECT_EQ(CompareNoCase(c.a, c.b, c.n, kStopAtNul), c.stopAtNul) << c.a << " / " << c.b;
    }
}

TEST(ParseBool, KnownWordsDefaultsAndEverythingElse) {
    struct Case {
        const char* text;
        bool expected;
    };
    // whenEmpty = false, whenUnknown = true makes every outcome visible.
    const Case cases[] = {
        {"", false},  {"1", true},      {"TRUE", true}, {"yEs", true},   {"true", true},
        {"0", false}, {"False", false}, {"NO", false},  {"1 ", true},    {" 1", true},
        {"2", true},  {"01", true},     {"no ", true},  {"truee", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseBool(c.text, false, true), c.expected) << '"' << c.text << '"';
    // Swapped defaults tell the two apart: empty text takes the second argument, unknown text the
    // third. Blanks are not trimmed, so "1 " is unknown, false here and true in the table.
    EXPECT_TRUE(ParseBool("", true, false));
    EXPECT_FALSE(ParseBool("1 ", true, false));  // unknown, not "1"
    EXPECT_FALSE(ParseBool("yes please", false, false));
}

TEST(TrimRight, DropsOnlyTrailingCharactersOfTheSet) {
    struct Case {
        std::wstring text, set, expected;
    };
    const Case cases[] = {
        {L"C:\\x\\\\\\", L"\\", L"C:\\x"},
        {L"\\\\\\", L"\\", L""},
        {L"", L"\\", L""},
        {L"/data/logs//", L"/", L"/data/logs"},
        {L"a\\b", L"\\", L"a\\b"},
        {L"name. \t", L" \t.", L"name"},
        {L"\\lead", L"\\", L"\\lead"},
    };
    // The set is matched character by character, not as a suffix: "name. \t" loses the tab, the
    // blank and the dot in turn.
    for (const auto& c : cases) EXPECT_EQ(TrimRight(c.text, c.set), c.expected) << ToUtf8(c.text);
    EXPECT_EQ(TrimRight(std::wstring(L"C:\\x\\\\"), L'\\'), L"C:\\x");
    EXPECT_EQ(TrimRight(std::string("/tmp/x///"), '/'), "/tmp/x");
    EXPECT_EQ(TrimRight(std::string("abc"), std::string("cb")), "a");
}

TEST(SmallStringHelpers, RemoveCharAndIsAllDigits) {
    EXPECT_EQ(RemoveChar(L"12-34-5-", L'-'), L"12345");
    EXPECT_EQ(RemoveChar(L"---", L'-'), L"");
    EXPECT_TRUE(IsAllDigits("0123456789"));
    EXPECT_FALSE(IsAllDigits(""));
    EXPECT_FALSE(IsAllDigits("12a"));
    EXPECT_FALSE(IsAllDigits("-1"));
    EXPECT_FALSE(IsAllDigits("\xD9"));  // a high byte is no digit
}

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain <ascii/>", true},
        {std::string("nul\0inside", 10), true},
        {"\xD0\x90\xD0\xB3\xD0\xB5\xD0\xBD\xD1\x82", true},  // Агент
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},
        {"ab\xE6", false},                   // ends in a lead byte
        {std::string("\xE6\0x", 3), false},  // a lead byte before a NUL
        {"\xD0", false},
        {"\xE2\x82", false},          // cut short
        {"\x80", false},              // stray continuation byte
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong three-byte form
        {"\xF0\x80\x80\xAF", false},  // overlong four-byte form
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xD0\x41", false},  // lead byte without continuation
    };
    // Reports the row's index, since many texts are not printable. The subtraction needs c to be a
    // reference into the array, not a copy.
    for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << "case " << (&c - cases);
}

}  // namespace
