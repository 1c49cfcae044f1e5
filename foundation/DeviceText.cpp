#include "foundation/DeviceText.h"

#include <string_view>

#include "foundation/TextUtils.h"

namespace ZR480::Utilities {

namespace {

// What a serial text puts after the name: "-SSS-NNNNNNNN".
constexpr std::size_t kSerialSuffix = 13;

bool IsSerialSuffix(std::string_view text) {
    if (text.size() != kSerialSuffix || text[0] != '-' || text[4] != '-') return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (i != 4 && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

// Whether `tail` is the start of a UTF-8 character that lacks its last bytes.
bool IsCutCharacter(std::string_view tail) {
    const auto lead = static_cast<unsigned char>(tail[0]);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (tail.size() >= length) return false;
    for (std::size_t i = 1; i < tail.size(); ++i) {
        unsigned char low = 0x80, high = 0xBF;
        if (i == 1 && lead == 0xE0) low = 0xA0;   // no overlong forms
        if (i == 1 && lead == 0xED) high = 0x9F;  // no surrogates
        if (i == 1 && lead == 0xF0) low = 0x90;
        if (i == 1 && lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        const auto byte = static_cast<unsigned char>(tail[i]);
        if (byte < low || byte > high) return false;
    }
    return true;
}

// The text without the cut last character of its name, when the name fills
// its field (which is what cuts a name) and is UTF-8 up to that character;
// empty otherwise. A shorter name was not cut: a Windows-1251 name whose last
// letter looks like the start of a UTF-8 character is not taken for one.
std::wstring WithoutCutCharacter(const std::string& text) {
    std::size_t nameEnd = text.size();
    if (nameEnd > kSerialSuffix &&
        IsSerialSuffix(std::string_view(text).substr(nameEnd - kSerialSuffix)))
        nameEnd -= kSerialSuffix;
    if (nameEnd < kDeviceNameField - 1 || nameEnd > kDeviceNameField) return {};
    std::size_t start = nameEnd;
    while (nameEnd - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    --start;
    if (!IsCutCharacter(std::string_view(text).substr(start, nameEnd - start))) return {};
    return ToWide(text.substr(0, start) + text.substr(nameEnd), kCodePageThreadActive);
}

}  // namespace

std::wstring DeviceTextToWide(const std::string& text) {
    std::wstring wide = ToWide(text, kCodePageThreadActive);
    if (!wide.empty() || text.empty()) return wide;
    wide = WithoutCutCharacter(text);
    if (!wide.empty()) return wide;
    for (std::size_t start = 0;;) {
        const std::size_t undefined = text.find('\x98', start);
        wide += ToWide(text.substr(start, undefined - start), kCodePageCyrillic);
        if (undefined == std::string::npos) return wide;
        wide += L'\x98';
        start = undefined + 1;
    }
}

}  // namespace ZR480::Utilities
