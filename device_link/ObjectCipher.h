// The object cipher: a 128-bit block cipher with 256-bit keys, used in CBC
// mode to encipher firmware objects before they travel. Deciphering is the
// device's business; the host only enciphers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

using ObjectKey = std::array<uint8_t, 32>;
using CipherBlock = std::array<uint8_t, 16>;

// Key from a pass phrase: SHA-1 of its characters, bytes 8..19 repeated to fill 32.
ObjectKey DeriveKey(std::string_view passPhrase);

// The fixed IV: output of a 32-bit Galois LFSR loaded with the build's seed.
// Every object is enciphered with the same IV, as the devices expect.
CipherBlock MakeIv();

void EncipherBlock(uint8_t block[16], const ObjectKey& key);

// The round constant and IV seed the devices are built with.
inline constexpr uint32_t kCipherDelta = 0x9E3779B9u;
inline constexpr uint32_t kIvSeed = 0x6B3C91D7u;
inline constexpr uint32_t kIvFeedback = 0xD0000001u;
