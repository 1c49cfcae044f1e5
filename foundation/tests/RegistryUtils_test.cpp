/*
 * Runs the registry string helpers against a sandboxed store and compares what the narrow and wide
 * readers make of the same stored bytes. Values go in through RegWriteStringW, or straight through
 * platform::Registry where a test needs an embedded NUL or a number. Failed reads must return
 * false and also clear the caller's string.
 */
#include "foundation/RegistryUtils.h"

#include <gtest/gtest.h>

#include "platform/testing/TestSandbox.h"

using namespace ZR480::Utilities;
using platform::testing::TestSandbox;

namespace {

class RegistryUtilsTest : public ::testing::Test {
protected:
    TestSandbox sandbox_{"kelm-regutil", TestSandbox::UserFolders::Inside};
};

TEST(NormalizeRegistryPath, CollapsesDoubledBackslashesLeftToRight) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // Each backslash is doubled by C++ escaping, so "a\\\\\\b" is an a, three backslashes and a b.
    const Case cases[] = {
        {"Software\\\\Key", "Software\\Key"},
        {"Software\\Key", "Software\\Key"},
        {"a\\\\\\b", "a\\\\b"},    // three become two: pairs are taken without overlap
        {"a\\\\\\\\b", "a\\\\b"},  // four become two, not one
        {"\\\\lead\\\\", "\\lead\\"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormalizeRegistryPath(c.path), c.expected) << c.path;
    }
    EXPECT_EQ(NormalizeRegistryPath(L"Software\\\\\u041A\u043B\u044E\u0447"),
              L"Software\\\u041A\u043B\u044E\u0447");
    // The casts pick the narrow or the wide overload, which a bare nullptr could not do.
    EXPECT_EQ(NormalizeRegistryPath(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(NormalizeRegistryPath(static_cast<const wchar_t*>(nullptr)), L"");
}

TEST_F(RegistryUtilsTest, WideStringsRoundTripThroughTheStoreAsUtf8) {
    const std::wstring title =
        L"NVX Update v1.0.0.0 \u2014 \u041E\u0431\u043D\u043E\u0432\u043B\u0435\u043D\u0438\u0435";
    ASSERT_TRUE(RegWriteStringW(L"Software\\\\Kelm\\ZUV\\AgentZUV", L"MainWindowTitle", title,
                                RootKey::CurrentUser));

    std::wstring wide;
    // Written with capitals and a doubled backslash, read in lower case with single ones: lookup
    // ignores case in both key and value names.
    EXPECT_TRUE(RegReadStringW(L"software\\kelm\\zuv\\agentzuv", L"mainwindowtitle", wide,
                               RootKey::CurrentUser));
    EXPECT_EQ(wide, title);
    // The narrow reader sees the stored UTF-8, and the store kept single backslashes.
    std::string narrow;
    EXPECT_TRUE(RegReadStringA("Software\\Kelm\\ZUV\\AgentZUV", "MainWindowTitle", narrow,
                               RootKey::CurrentUser));
    // U+2014 becomes the three bytes E2 80 94, and each Cyrillic letter two, such as D0 9E for
    // U+041E.
    EXPECT_EQ(narrow,
              "NVX Update v1.0.0.0 \xE2\x80\x94 "
              "\xD0\x9E\xD0\xB1\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5");
    EXPECT_EQ(platform::Registry::SubKeys(platform::Hive::CurrentUser, "Software"),
              std::vector<std::string>{"Kelm"});
}

TEST_F(RegistryUtilsTest, MissingKeyOrValueGivesFalseAndEmptyOut) {
    ASSERT_TRUE(RegWriteStringW(L"Software\\ZR480\\Greyfin", L"settings_filename", L"/etc/gf.xml",
                                RootKey::LocalMachine));
    // Preset so that the empty results below show the readers clearing the string on failure.
    std::string narrow = "stale";
    std::wstring wide = L"stale";
    EXPECT_FALSE(RegReadStringA("Software\\ZR480\\Greyfin", "suppress_levels_monitoring_thread",
                                narrow, RootKey::LocalMachine));
    EXPECT_EQ(narrow, "");
    EXPECT_FALSE(
        RegReadStringW(L"Software\\Missing", L"settings_filename", wide, RootKey::LocalMachine));
    EXPECT_EQ(wide, L"");
    // Same key and value in another hive.
    EXPECT_FALSE(RegReadStringA("Software\\ZR480\\Greyfin", "settings_filename", narrow,
                                RootKey::CurrentUser));
}

TEST_F(RegistryUtilsTest, ValuesReadUpToTheirFirstNulWhateverTheirType) {
    using platform::Hive;
    using platform::Registry;
    // The explicit length 5 keeps the NUL and "cd", which a plain literal would lose.
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "K", "withNul", std::string("ab\0cd", 5)));
    ASSERT_TRUE(
        Registry::WriteDword(Hive::CurrentUser, "K", "number", 0x00003231));  // bytes 31 32 00 00
    ASSERT_TRUE(RegWriteStringW(L"K", L"empty", L"", RootKey::CurrentUser));

    std::string narrow;
    std::wstring wide;
    EXPECT_TRUE(RegReadStringA("K", "withNul", narrow, RootKey::CurrentUser));
    EXPECT_EQ(narrow, "ab");
    EXPECT_TRUE(RegReadStringW(L"K", L"withNul", wide, RootKey::CurrentUser));
    EXPECT_EQ(wide, L"ab");
    EXPECT_TRUE(RegReadStringA("K", "number", narrow, RootKey::CurrentUser));
    EXPECT_EQ(narrow, "12");
    EXPECT_TRUE(RegReadStringW(L"K", L"number", wide, RootKey::CurrentUser));
    // The wide reader takes a number's bytes as 16-bit units: 31 32 is the little-endian unit
    // 0x3231, and 00 00 ends the text. A stored string is decoded from UTF-8 instead.
    EXPECT_EQ(wide, L"\u3231");
    // A stored empty string counts as found, so only the return value tells it from a missing one.
    EXPECT_TRUE(RegReadStringW(L"K", L"empty", wide, RootKey::CurrentUser));
    EXPECT_EQ(wide, L"");
}

TEST_F(RegistryUtilsTest, TextThatIsNotUnicodeIsNotWritten) {
    // A low surrogate with no high one before it has no UTF-8 form. The failed read afterwards
    // shows that nothing was stored.
    std::wstring broken(1, static_cast<wchar_t>(0xDC00));
    EXPECT_FALSE(RegWriteStringW(L"K", L"v", broken, RootKey::CurrentUser));
    std::wstring out;
    EXPECT_FALSE(RegReadStringW(L"K", L"v", out, RootKey::CurrentUser));
}

}  // namespace
