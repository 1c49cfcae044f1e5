// The device's side of the object cipher: it deciphers what the host
// enciphered. It is a test oracle for the host library, so it shares none of
// the library's cipher code: its keys, its IV generator and its block cipher
// are its own, written from the algorithm, with the keys the devices are built with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

using SimKey = std::array<uint8_t, 32>;
using SimBlock = std::array<uint8_t, 16>;

// The key the device deciphers an object type with; none for types without one.
std::optional<SimKey> SimObjectKeyForType(uint8_t type);

// SHA-1 of the pass phrase, its bytes 8..19 repeated to fill 32.
SimKey SimDeriveKey(const char* passPhrase);

// The fixed IV every object is enciphered with.
SimBlock SimIv();

// The inverse of the host's block cipher, in place.
void DecipherBlock(uint8_t block[16], const SimKey& key);

// CBC deciphering with the fixed IV; `in` holds whole 16-byte blocks (a
// trailing partial block is dropped). The padding stays for the caller to cut.
std::vector<uint8_t> DecipherCbc(const std::vector<uint8_t>& in, const SimKey& key);
