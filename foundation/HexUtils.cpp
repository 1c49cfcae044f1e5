// Hex text of byte vectors.
#include "foundation/HexUtils.h"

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

std::string BytesToHex(const unsigned char* data, std::size_t size, bool spaced) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (size == 0 || data == nullptr) return text;
    text.reserve(spaced ? size * 3 - 1 : size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        if (spaced && i > 0) text.push_back(' ');
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0x0F]);
    }
    return text;
}

std::string BytesToHex(const std::vector<unsigned char>& data, bool spaced) {
    return BytesToHex(data.data(), data.size(), spaced);
}

std::vector<unsigned char> HexToBytes(const char* text) {
    std::vector<unsigned char> bytes;
    if (text == nullptr) return bytes;
    // Stored objects run to megabytes of hex: size the vector once.
    bytes.reserve(std::strlen(text) / 2);
    int high = -1;  // the first digit of a pair, while waiting for the second
    for (const char* p = text; *p != '\0'; ++p) {
        const int value = HexValue(*p);
        if (value < 0) {
            if (IsSeparator(*p)) continue;
            return bytes;  // a foreign character ends the text early, keeping what was read
        }
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<unsigned char>(high << 4 | value));
            high = -1;
        }
    }
    // A text whose last pair is incomplete is damaged as a whole.
    if (high >= 0) bytes.clear();
    return bytes;
}

}  // namespace ZR480::Utilities
