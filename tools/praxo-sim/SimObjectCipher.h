// The device's side of the object cipher: it deciphers what the host
// enciphered (the host library only enciphers).
#pragma once

#include <cstdint>
#include <vector>

#include "device_link/ObjectCipher.h"

// The inverse of EncipherBlock, in place.
void DecipherBlock(uint8_t block[16], const ObjectKey& key);

// CBC deciphering with the fixed IV; `in` holds whole 16-byte blocks (a
// trailing partial block is dropped). The padding stays for the caller to cut.
std::vector<uint8_t> DecipherCbc(const std::vector<uint8_t>& in, const ObjectKey& key);
