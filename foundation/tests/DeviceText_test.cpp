#include "foundation/DeviceText.h"

#include <gtest/gtest.h>

using ZR480::Utilities::DeviceTextToWide;

namespace {

template <typename Text>
Text Repeat(const Text& text, int times) {
    Text repeated;
    for (int i = 0; i < times; ++i) repeated += text;
    return repeated;
}

const std::string kYaUtf8 = "\xD0\xAF";  // Я

}  // namespace

TEST(DeviceText, Utf8ElseWindows1251) {
    const struct {
        const char* text;
        const wchar_t* wide;
    } cases[] = {
        {"NVX-615", L"NVX-615"},
        {"\xD0\x9D\xD0\x92\xD0\xA5-615", L"НВХ-615"},
        {"\xCD\xC2\xD5-615-012-00000500", L"НВХ-615-012-00000500"},
        {"\xCD\x98\xD5", L"Н\x98Х"},  // the byte Windows-1251 leaves undefined
        {"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceTextToWide(c.text), c.wide) << c.text;
}

TEST(DeviceText, AUtf8NameItsFieldCutInItsLastCharacterLosesThatCharacterOnly) {
    const std::string ya14 = Repeat(kYaUtf8, 14);
    const std::wstring ya14As1251 = Repeat(std::wstring(L"РЇ"), 14);
    const struct {
        std::string text;
        std::wstring wide;
    } cases[] = {
        // 16 "Я" cut to 31 bytes, alone and in a serial text
        {ya14 + kYaUtf8 + "\xD0", std::wstring(15, L'Я')},
        {ya14 + kYaUtf8 + "\xD0-007-00000077", std::wstring(15, L'Я') + L"-007-00000077"},
        // a three- and a four-byte character cut after two and three bytes, 31 and 32 bytes
        {ya14 + "A\xE2\x82-001-00000001", std::wstring(14, L'Я') + L"A-001-00000001"},
        {ya14 + "A\xF0\x9F\x98", std::wstring(14, L'Я') + L"A"},
        {Repeat(std::string("A"), 31) + "\xD0", std::wstring(31, L'A')},
        // shorter names were not cut: Windows-1251 whose last letter looks
        // like the start of a character
        {"\xDF", L"Я"},
        {"\xDF-001-00000001", L"Я-001-00000001"},
        {"NVX \xDF-001-00000001", L"NVX Я-001-00000001"},
        {kYaUtf8 + "\xD0", L"РЇР"},
        // a full name that is not UTF-8 up to its last character
        {ya14 + "\xD0" + kYaUtf8, ya14As1251 + L"РРЇ"},
        {ya14 + "A\xE0\x80", ya14As1251 + L"Aа\x0402"},  // no character starts E0 80
        {ya14 + "A\xD0\xD0", ya14As1251 + L"AРР"},       // two cut characters
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceTextToWide(c.text), c.wide) << c.text;
}
