// The three checksums of the device link: CRC-8 and CRC-16 guard frames on the
// line, CRC-32 guards the data of binary objects. The per-byte steps are
// inline, as the frame codec takes them for every header byte; blocks go
// through the sliced forms, which give exactly the same values eight bytes
// at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc_tables {

// Entry i is the reflected CRC of the single byte i for the given reflected polynomial.
template <typename T>
constexpr std::array<T, 256> Reflected(T polynomial) {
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

// CRC-8/MAXIM-DOW (reflected 0x8C) and CRC-16/ARC (reflected 0xA001).
inline constexpr auto kCrc8 = Reflected<uint8_t>(0x8C);
inline constexpr auto kCrc16 = Reflected<uint16_t>(0xA001);

}  // namespace crc_tables

// One CRC-8/MAXIM-DOW step (reflected polynomial 0x8C, initial value 0). A
// frame's CRC-8 starts at 0 and takes every unstuffed byte in line order.
inline uint8_t Crc8Update(uint8_t byte, uint8_t crc) {
    return crc_tables::kCrc8[static_cast<uint8_t>(byte ^ crc)];
}

// One CRC-16/ARC step kept in byte-swapped form (bits 8-15 hold the CRC's low
// byte). Starting from 0, the value after the last byte is the CRC-16/ARC with
// its bytes swapped; written as a little-endian u16 it puts the CRC's high byte
// first on the line, which is what devices expect.
inline uint16_t Crc16Update(uint8_t byte, uint16_t crc) {
    // In the swapped form the CRC's low byte sits in bits 8-15: it indexes the
    // table, and the shifted-down high byte (bits 0-7) moves up.
    const uint16_t entry = crc_tables::kCrc16[static_cast<uint8_t>(byte ^ (crc >> 8))];
    const uint8_t newHi = static_cast<uint8_t>(crc ^ entry);
    const uint8_t newLo = static_cast<uint8_t>(entry >> 8);
    return static_cast<uint16_t>((newHi << 8) | newLo);
}

// The same as Crc8Update / Crc16Update over each byte of a block in order.
uint8_t Crc8Block(const uint8_t* data, size_t length, uint8_t crc);
uint16_t Crc16Block(const uint8_t* data, size_t length, uint16_t crc);

// The standard CRC-32 (ISO-HDLC, as zlib computes it) over a block.
uint32_t Crc32(const uint8_t* data, uint32_t length);
