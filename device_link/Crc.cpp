// Sliced CRC-8 and CRC-16 over blocks; CRC-32 is zlib's.
#include "device_link/Crc.h"

#include <zlib.h>

#include <cstring>

namespace {

// Tables for eight bytes at a time: entry [k][i] is the CRC register after
// byte i followed by k zero bytes, so the eight table entries of one step
// combine by XOR into the register after all eight bytes.
template <typename T>
constexpr std::array<std::array<T, 256>, 8> Sliced(const std::array<T, 256>& base) {
    std::array<std::array<T, 256>, 8> tables{};
    tables[0] = base;
    for (size_t k = 1; k < 8; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            const T previous = tables[k - 1][i];
            tables[k][i] = static_cast<T>((previous >> 8) ^ base[static_cast<uint8_t>(previous)]);
        }
    }
    return tables;
}

constexpr auto kCrc8Sliced = Sliced(crc_tables::kCrc8);
constexpr auto kCrc16Sliced = Sliced(crc_tables::kCrc16);

uint64_t LoadLittleEndian64(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

uint8_t ByteOf(uint64_t word, int index) { return static_cast<uint8_t>(word >> (8 * index)); }

}  // namespace

uint8_t Crc8Block(const uint8_t* data, size_t length, uint8_t crc) {
    const auto& t = kCrc8Sliced;
    for (; length >= 8; data += 8, length -= 8) {
        const uint64_t word = LoadLittleEndian64(data) ^ crc;
        crc = t[7][ByteOf(word, 0)] ^ t[6][ByteOf(word, 1)] ^ t[5][ByteOf(word, 2)] ^
              t[4][ByteOf(word, 3)] ^ t[3][ByteOf(word, 4)] ^ t[2][ByteOf(word, 5)] ^
              t[1][ByteOf(word, 6)] ^ t[0][ByteOf(word, 7)];
    }
    for (; length > 0; ++data, --length) crc = Crc8Update(*data, crc);
    return crc;
}

uint16_t Crc16Block(const uint8_t* data, size_t length, uint16_t crc) {
    // The sliced step works on the CRC register itself, which is the running
    // value with its bytes swapped back.
    uint16_t reg = static_cast<uint16_t>((crc >> 8) | (crc << 8));
    const auto& t = kCrc16Sliced;
    for (; length >= 8; data += 8, length -= 8) {
        const uint64_t word = LoadLittleEndian64(data) ^ reg;
        reg = t[7][ByteOf(word, 0)] ^ t[6][ByteOf(word, 1)] ^ t[5][ByteOf(word, 2)] ^
              t[4][ByteOf(word, 3)] ^ t[3][ByteOf(word, 4)] ^ t[2][ByteOf(word, 5)] ^
              t[1][ByteOf(word, 6)] ^ t[0][ByteOf(word, 7)];
    }
    crc = static_cast<uint16_t>((reg >> 8) | (reg << 8));
    for (; length > 0; ++data, --length) crc = Crc16Update(*data, crc);
    return crc;
}

uint32_t Crc32(const uint8_t* data, uint32_t length) {
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data, length));
}
