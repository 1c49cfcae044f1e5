// Text conversions through iconv, the Windows-1251 case tables and small
// string helpers.
#include "foundation/TextUtils.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

namespace ZR480::Utilities {
namespace {

// The number is not checked here: 1251 gives "CP1251", and a number iconv does not know fails
// later in iconv_open, which the callers turn into an empty string.
std::string CharsetOf(unsigned codePage) {
    if (codePage == kCodePageActive || codePage == kCodePageThreadActive ||
        codePage == kCodePageUtf8) {
        return "UTF-8";
    }
    return "CP" + std::to_string(codePage);
}

// The wide side: one wchar_t per code point in host byte order.
constexpr const char* kWideCharset = "WCHAR_T";

// Converts `length` bytes of `in`; false for an unknown charset, invalid
// input or a character the target cannot hold.
bool Iconv(const char* toCharset, const char* fromCharset, const char* in, std::size_t length,
           std::string& out) {
    out.clear();
    // Empty input succeeds before the charsets are looked at, so even an unknown one is not
    // reported for it.
    if (length == 0) return true;
    iconv_t cd = ::iconv_open(toCharset, fromCharset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // iconv takes a non-const pointer to the input but only moves the pointer; the text is not
    // written to.
    char* inPtr = const_cast<char*>(in);
    std::size_t inLeft = length;
    // Four bytes per input byte hold a single-byte text turned into 4-byte wchar_t: 6 bytes get a
    // buffer of 40 and use 24. Larger output is handled by the loop.
    std::string buffer(length * 4 + 16, '\0');
    std::size_t produced = 0;
    bool ok = true;
    while (inLeft > 0) {
        // Worked out anew each round because the resize below may move the buffer. iconv itself
        // advances inPtr and inLeft, so a further round goes on where the last one stopped.
        char* outPtr = buffer.data() + produced;
        std::size_t outLeft = buffer.size() - produced;
        std::size_t result = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        produced = buffer.size() - outLeft;
        if (result != static_cast<std::size_t>(-1)) {
            // glibc counts characters it had to approximate; we never approximate.
            if (result != 0) ok = false;
            break;
        }
        // Only a full output buffer can be cured by another round. An invalid sequence or one cut
        // off at the end of the input fails the whole conversion.
        if (errno != E2BIG) {
            ok = false;
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    ::iconv_close(cd);
    // Output made before the error is dropped: out stays empty, never partly filled.
    if (!ok) return false;
    buffer.resize(produced);
    out = std::move(buffer);
    return true;
}

template <typename Char>
bool InSet(Char c, std::basic_string_view<Char> set) {
    return set.find(c) != std::basic_string_view<Char>::npos;
}

// Returns an owning copy, so neither view needs to outlive the call. An empty set trims nothing.
template <typename Char>
std::basic_string<Char> TrimRightOf(std::basic_string_view<Char> text,
                                    std::basic_string_view<Char> set) {
    std::size_t end = text.size();
    while (end > 0 && InSet(text[end - 1], set)) --end;
    return std::basic_string<Char>(text.substr(0, end));
}

constexpr auto MakeUpperTable() {
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
    for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<unsigned char>(c - 'a' + 'A');
    // Upper and lower case lie 0x20 apart in this block: 0xE0 becomes 0xC0 and 0xFF becomes 0xDF.
    for (int c = 0xE0; c <= 0xFF; ++c) table[c] = static_cast<unsigned char>(c - 0x20);
    // This pair lies outside the block and is only 0x10 apart, so it needs its own entry.
    table[0xB8] = 0xA8;
    return table;
}

constexpr auto MakeLowerTable() {
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<unsigned char>(c - 'A' + 'a');
    // The reverse of the upper table: 0xC0 becomes 0xE0, 0xDF becomes 0xFF.
    for (int c = 0xC0; c <= 0xDF; ++c) table[c] = static_cast<unsigned char>(c + 0x20);
    table[0xA8] = 0xB8;
    return table;
}

// Leaves bytes from 0x80 up alone, unlike the case tables, so the bytes of multi-byte UTF-8
// characters are compared exactly.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

// Both tables come from constexpr functions and are constant-initialized, so static constructors
// in other source files can already use them.
const std::array<unsigned char, 256> kUpperCaseTable = MakeUpperTable();
const std::array<unsigned char, 256> kLowerCaseTable = MakeLowerTable();

// A failed conversion and an empty text look the same to the caller. ToWide for strings and the
// FromUtf8 forms all end up here.
std::wstring ToWide(const char* text, std::size_t length, unsigned codePage) {
    std::string bytes;
    if (text == nullptr || !Iconv(kWideCharset, CharsetOf(codePage).c_str(), text, length, bytes))
        return {};
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    // Copied rather than read through a cast pointer, since a byte buffer may not be accessed as
    // wchar_t objects.
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    return wide;
}

std::wstring ToWide(const std::string& text, unsigned codePage) {
    return ToWide(text.data(), text.size(), codePage);
}

std::string ToNarrow(const wchar_t* text, std::size_t length, unsigned codePage) {
    std::string narrow;
    if (text == nullptr) return narrow;
    // The length counts wchar_t units while iconv counts bytes, hence the multiplication below.
    if (!Iconv(CharsetOf(codePage).c_str(), kWideCharset, reinterpret_cast<const char*>(text),
               length * sizeof(wchar_t), narrow)) {
        return {};
    }
    return narrow;
}

std::string ToNarrow(const std::wstring& text, unsigned codePage) {
    return ToNarrow(text.data(), text.size(), codePage);
}

std::string ToUtf8(const std::wstring& text) { return ToNarrow(text, kCodePageUtf8); }
std::string ToUtf8(const wchar_t* text) {
    // The null test must come before wcslen, which may not be given null.
    return text ? ToNarrow(text, std::wcslen(text), kCodePageUtf8) : std::string();
}
std::string ToUtf8(const wchar_t* text, std::size_t length) {
    return ToNarrow(text, length, kCodePageUtf8);
}

std::wstring FromUtf8(const std::string& text) { return ToWide(text, kCodePageUtf8); }
std::wstring FromUtf8(const char* text) {
    return text ? ToWide(text, std::strlen(text), kCodePageUtf8) : std::wstring();
}
std::wstring FromUtf8(const char* text, std::size_t length) {
    return ToWide(text, length, kCodePageUtf8);
}

void ToLowerAscii(std::string& text) {
    // The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes where char
    // is signed. The table works byte by byte for Windows-1251; the UTF-8 lead byte 0xD0 would
    // turn into 0xF0.
    for (char& c : text) c = static_cast<char>(kLowerCaseTable[static_cast<unsigned char>(c)]);
}

// A NUL does not stop this form, so both sides must be readable up to the first difference or for
// n bytes. With n of 0 the result is 1.
int CompareNoCase(const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i) {
        if (kUpperCaseTable[static_cast<unsigned char>(a[i])] !=
            kUpperCaseTable[static_cast<unsigned char>(b[i])]) {
            return 0;
        }
    }
    return 1;
}

int CompareNoCase(const char* a, const char* b, int n, StopAtNulTag) {
    for (int i = 0; i < n; ++i) {
        // Tested before b is compared, so a may be shorter than n. With a = "<name " and b = <name
        // x="1">, n is 12 and the loop ends with 1 at a[6]. If n runs out first, the compared part
        // decides.
        if (a[i] == '\0') return 1;
        if (kUpperCaseTable[static_cast<unsigned char>(a[i])] !=
            kUpperCaseTable[static_cast<unsigned char>(b[i])]) {
            return 0;
        }
    }
    return 1;
}

bool ParseBool(const std::string& text, bool whenEmpty, bool whenUnknown) {
    if (text.empty()) return whenEmpty;
    // Blanks are not trimmed: " true" counts as unknown.
    if (text == "1" || EqualsAsciiNoCase(text, "true") || EqualsAsciiNoCase(text, "yes"))
        return true;
    if (text == "0" || EqualsAsciiNoCase(text, "false") || EqualsAsciiNoCase(text, "no"))
        return false;
    return whenUnknown;
}

std::string TrimRight(std::string_view text, std::string_view set) {
    return TrimRightOf(text, set);
}
std::wstring TrimRight(std::wstring_view text, std::wstring_view set) {
    return TrimRightOf(text, set);
}
std::string TrimRight(std::string_view text, char c) {
    // The view points at the parameter c, which lives until the copy has been made.
    return TrimRightOf(text, std::string_view(&c, 1));
}
std::wstring TrimRight(std::wstring_view text, wchar_t c) {
    return TrimRightOf(text, std::wstring_view(&c, 1));
}

std::wstring RemoveChar(const std::wstring& text, wchar_t c) {
    std::wstring result;
    result.reserve(text.size());
    for (wchar_t ch : text) {
        if (ch != c) result.push_back(ch);
    }
    return result;
}

// Signs and blanks fail too. The length is not limited, so a text that passes may still be too
// large for an integer type.
bool IsAllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// At the top of the loop, at stands on the first byte of a character and everything before it has
// been checked.
bool IsValidUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length;
        // The range the second byte must lie in shuts out overlong forms,
        // surrogates and code points above U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            ++at;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 9F BF would be U+07FF, which fits in two bytes.
            if (lead == 0xE0) low = 0xA0;
            // ED A0 80 would be U+D800, the first surrogate.
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // F0 8F BF BF would be U+FFFF, which fits in three bytes.
            if (lead == 0xF0) low = 0x90;
            // F4 90 80 80 would be U+110000, just past the last code point.
            if (lead == 0xF4) high = 0x8F;
        } else {
            // Reached by a stray continuation byte (0x80 to 0xBF), by 0xC0 and 0xC1, which could
            // only start overlong forms, and by 0xF5 and above.
            return false;
        }
        // Must come before the reads below. Since at is less than the size, the subtraction cannot
        // wrap.
        if (text.size() - at < length) return false;
        const auto second = static_cast<unsigned char>(text[at + 1]);
        if (second < low || second > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        at += length;
    }
    return true;
}

}  // namespace ZR480::Utilities
