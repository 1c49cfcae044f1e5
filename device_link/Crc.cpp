// Table-driven CRC-8 and CRC-16; CRC-32 is zlib's.
#include "device_link/Crc.h"

#include <zlib.h>

#include <array>

namespace {

// Entry i is the reflected CRC of the single byte i for the given reflected polynomial.
template <typename T>
constexpr std::array<T, 256> ReflectedTable(T polynomial) {
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        T crc = static_cast<T>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<T>((crc >> 1) ^ polynomial) : static_cast<T>(crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto kCrc8Table = ReflectedTable<uint8_t>(0x8C);

// The CRC-16 table split into its low bytes (A) and high bytes (B), so that the
// byte-swapped running value can be updated one byte half at a time.
template <int Shift>
constexpr std::array<uint8_t, 256> Crc16Half() {
    const auto table = ReflectedTable<uint16_t>(0xA001);
    std::array<uint8_t, 256> half{};
    for (unsigned i = 0; i < 256; ++i) half[i] = static_cast<uint8_t>(table[i] >> Shift);
    return half;
}
constexpr auto kCrc16Low = Crc16Half<0>();
constexpr auto kCrc16High = Crc16Half<8>();

}  // namespace

uint8_t Crc8Update(uint8_t byte, uint8_t crc) { return kCrc8Table[byte ^ crc]; }

uint16_t Crc16Update(uint8_t byte, uint16_t crc) {
    // In the swapped form the CRC's low byte sits in bits 8-15: it indexes the
    // table, and the shifted-down high byte (bits 0-7) moves up.
    const uint8_t hi = static_cast<uint8_t>(crc >> 8);
    const uint8_t lo = static_cast<uint8_t>(crc);
    const uint8_t index = byte ^ hi;
    const uint8_t newHi = lo ^ kCrc16Low[index];
    const uint8_t newLo = kCrc16High[index];
    return static_cast<uint16_t>((newHi << 8) | newLo);
}

uint32_t Crc32(const uint8_t* data, uint32_t length) {
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data, length));
}
