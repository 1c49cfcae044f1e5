// Hex text of byte vectors.
#include "foundation/HexUtils.h"

#include <array>
#include <cstring>

namespace ZR480::Utilities {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == ',' || c == '\r' || c == '\n' || c == '%';
}

}  // namespace

// Each byte's two upper-case digits, side by side.
constexpr std::array<std::array<char, 2>, 256> kDigitPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kDigits[i >> 4], kDigits[i & 0x0F]};
    return pairs;
}();

std::string BytesToHex(const unsigned char* data, std::size_t size, bool spaced) {
    std::string text;
    if (size == 0 || data == nullptr) return text;
    // Sized once and written in place: stored objects run to megabytes of hex.
    const std::size_t step = spaced ? 3 : 2;
    text.resize(size * step - (spaced ? 1 : 0));
    char* out = text.data();
    for (std::size_t i = 0; i < size; ++i, out += step) {
        if (spaced && i > 0) out[-1] = ' ';
        std::memcpy(out, kDigitPairs[data[i]].data(), 2);
    }
    return text;
}

std::string BytesToHex(const std::vector<unsigned char>& data, bool spaced) {
    return BytesToHex(data.data(), data.size(), spaced);
}

std::vector<unsigned char> HexToBytes(const char* text) {
    std::vector<unsigned char> bytes;
    if (text == nullptr) return bytes;
    // Stored objects run to megabytes of hex: sized once, written in place.
    bytes.resize(std::strlen(text) / 2);
    std::size_t count = 0;
    int high = -1;  // the first digit of a pair, while waiting for the second
    const char* p = text;
    for (; *p != '\0'; ++p) {
        const int value = HexValue(*p);
        if (value < 0) {
            if (IsSeparator(*p)) continue;
            break;  // a foreign character ends the text early, keeping what was read
        }
        if (high < 0) {
            high = value;
        } else {
            bytes[count++] = static_cast<unsigned char>(high << 4 | value);
            high = -1;
        }
    }
    // A text whose last pair is incomplete is damaged as a whole.
    if (*p == '\0' && high >= 0) count = 0;
    bytes.resize(count);
    return bytes;
}

}  // namespace ZR480::Utilities
