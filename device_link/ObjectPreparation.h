// Getting an object ready to travel: deflate it, encipher it in CBC mode and
// stamp the descriptor with the CRC-32 of the bytes that will be sent.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device_link/Records.h"

// Deflates `ulUncompressedSize` bytes at level 9. On success sets `ulSize`
// and the compressed flag. The output is sized by zlib's bound, so every
// object fits, however badly it compresses.
std::optional<std::vector<uint8_t>> CompressObject(PF_BinObject& record, const uint8_t* data);

// Enciphers `ulSize` bytes with the key of the object's type; the last block
// is padded with 0x30. On success `ulSize` becomes the padded size and the
// enciphered flag is set; none when the type has no key.
std::optional<std::vector<uint8_t>> EncipherObject(PF_BinObject& record, const uint8_t* data);

// Compresses and enciphers as the record's flags ask (unless it is marked as
// already prepared, which only clears that mark) and sets `ulCRC32`.
// Returns the bytes to send, or none when a step failed.
std::optional<std::vector<uint8_t>> PrepareObject(PF_BinObject& record, const uint8_t* data);
