// The three checksums of the device link: CRC-8 and CRC-16 guard frames on the
// line, CRC-32 guards the data of binary objects.
#pragma once

#include <cstdint>

// One CRC-8/MAXIM-DOW step (reflected polynomial 0x8C, initial value 0). A
// frame's CRC-8 starts at 0 and takes every unstuffed byte in line order.
uint8_t Crc8Update(uint8_t byte, uint8_t crc);

// One CRC-16/ARC step kept in byte-swapped form (bits 8-15 hold the CRC's low
// byte). Starting from 0, the value after the last byte is the CRC-16/ARC with
// its bytes swapped; written as a little-endian u16 it puts the CRC's high byte
// first on the line, which is what devices expect.
uint16_t Crc16Update(uint8_t byte, uint16_t crc);

// The standard CRC-32 (ISO-HDLC, as zlib computes it) over a block.
uint32_t Crc32(const uint8_t* data, uint32_t length);
