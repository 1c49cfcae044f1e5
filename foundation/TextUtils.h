// Text helpers shared by every program: conversions between narrow and wide
// text, the single-byte case tables of the Windows-1251 code page, the reading
// of boolean settings and small string trims. Narrow text is UTF-8 unless a
// code page says otherwise; wide text is one wchar_t per Unicode code point.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ZR480::Utilities {

// Code page numbers as the rest of the system names them. The active (and
// thread) code page is UTF-8 here; any other number n is the single- or
// multi-byte code page "CPn" (1251 is Cyrillic).
inline constexpr unsigned kCodePageActive = 0;
inline constexpr unsigned kCodePageThreadActive = 3;
inline constexpr unsigned kCodePageCyrillic = 1251;
inline constexpr unsigned kCodePageUtf8 = 65001;

// A conversion that cannot be done (unknown code page, invalid input, a
// character the target code page cannot hold) gives an empty string: no
// replacement character is ever put in.
std::wstring ToWide(const char* text, std::size_t length, unsigned codePage);
std::wstring ToWide(const std::string& text, unsigned codePage);
std::string ToNarrow(const wchar_t* text, std::size_t length, unsigned codePage);
std::string ToNarrow(const std::wstring& text, unsigned codePage);

std::string ToUtf8(const std::wstring& text);
std::string ToUtf8(const wchar_t* text);  // up to its NUL; null gives ""
std::string ToUtf8(const wchar_t* text, std::size_t length);
std::wstring FromUtf8(const std::string& text);
std::wstring FromUtf8(const char* text);  // up to its NUL; null gives ""
std::wstring FromUtf8(const char* text, std::size_t length);

// Windows-1251 case tables: a-z, the Cyrillic letters 0xC0-0xDF / 0xE0-0xFF
// and 0xA8 / 0xB8 (Yo); every other byte maps to itself.
extern const std::array<unsigned char, 256> kUpperCaseTable;
extern const std::array<unsigned char, 256> kLowerCaseTable;

// Lower-cases in place through kLowerCaseTable (Cyrillic included, despite the name).
void ToLowerAscii(std::string& text);

// 1 when the first n bytes of a and b are equal through kUpperCaseTable, else 0.
int CompareNoCase(const char* a, const char* b, int n);
// The form that stops at the end of a: a NUL in a ends the comparison with 1
// (equal so far). Used to match a token against a shorter search text.
struct StopAtNulTag {};
inline constexpr StopAtNulTag kStopAtNul{};
int CompareNoCase(const char* a, const char* b, int n, StopAtNulTag);

// True when a and b are equal with the case of ASCII letters ignored; every
// other byte must be the same.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);

// "" gives whenEmpty; "1", "true", "yes" (any case) give true; "0", "false",
// "no" (any case) give false; anything else gives whenUnknown.
bool ParseBool(const std::string& text, bool whenEmpty, bool whenUnknown);

// Copy of text without its trailing characters that belong to set (empty when all do).
std::string TrimRight(std::string_view text, std::string_view set);
std::wstring TrimRight(std::wstring_view text, std::wstring_view set);
std::string TrimRight(std::string_view text, char c);
std::wstring TrimRight(std::wstring_view text, wchar_t c);

// Copy of text without every occurrence of c.
std::wstring RemoveChar(const std::wstring& text, wchar_t c);
// True when text is not empty and holds only the digits 0-9.
bool IsAllDigits(const std::string& text);

// True when text is well-formed UTF-8: no stray or missing continuation bytes,
// no overlong forms, no surrogates, nothing above U+10FFFF. NUL bytes count as
// characters like any other.
bool IsValidUtf8(std::string_view text);

}  // namespace ZR480::Utilities
