#include "foundation/DeviceText.h"

#include <gtest/gtest.h>

using ZR480::Utilities::DeviceTextToWide;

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
