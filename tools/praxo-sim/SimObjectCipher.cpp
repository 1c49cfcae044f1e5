#include "tools/praxo-sim/SimObjectCipher.h"

#include <bit>
#include <cstring>

#include "device_link/ByteOrder.h"

using praxo_wire::GetU32;
using praxo_wire::PutU32;

void DecipherBlock(uint8_t block[16], const ObjectKey& keyBytes) {
    uint32_t k[8];
    for (int i = 0; i < 8; ++i) k[i] = GetU32(&keyBytes[4 * i]);
    uint32_t x0 = GetU32(block) ^ k[4], x1 = GetU32(block + 4) ^ k[5];
    uint32_t x2 = GetU32(block + 8) ^ k[6], x3 = GetU32(block + 12) ^ k[7];
    uint32_t sum = kCipherDelta * 32;
    for (int round = 0; round < 32; ++round) {
        const uint32_t t = x3;
        x3 = x2;
        x2 = x1;
        x1 = x0;
        x0 = t;
        const uint32_t j = (sum >> 11) & 3;
        x2 -= (std::rotl(k[4 + j], x3 & 31) + (x3 << 4)) ^ (x1 + sum) ^
              (std::rotl(k[j], (x3 >> 27) & 31) + (x3 >> 5));
        sum -= kCipherDelta;
        x0 -= (std::rotl(k[4 + (sum & 3)], x1 & 31) + (x1 << 4)) ^ (x3 + sum) ^
              (std::rotl(k[sum & 3], (x1 >> 27) & 31) + (x1 >> 5));
    }
    PutU32(block, x0 - k[0]);
    PutU32(block + 4, x1 - k[1]);
    PutU32(block + 8, x2 - k[2]);
    PutU32(block + 12, x3 - k[3]);
}

std::vector<uint8_t> DecipherCbc(const std::vector<uint8_t>& in, const ObjectKey& key) {
    const size_t whole = in.size() / 16 * 16;
    std::vector<uint8_t> out(whole);
    CipherBlock chain = MakeIv();
    for (size_t off = 0; off < whole; off += 16) {
        uint8_t block[16];
        std::memcpy(block, &in[off], 16);
        DecipherBlock(block, key);
        for (int i = 0; i < 16; ++i) out[off + i] = block[i] ^ chain[i];
        std::memcpy(chain.data(), &in[off], 16);
    }
    return out;
}
