/*
 * Deciphers objects with keys and an IV generator of its own. A caller gets the key from
 * SimObjectKeyForType and hands it to DecipherCbc, which starts from SimIv and runs DecipherBlock
 * on each 16-byte block. Apart from the constant tables there is no shared state, so calls may run
 * in parallel.
 */
#include "tools/praxo-sim/SimObjectCipher.h"

#include <openssl/sha.h>

#include <bit>
#include <cstring>

namespace {

// What the devices are built with: the two pass phrases, the four key-store
// slots, the IV generator's seed and feedback, and the round constant.
constexpr char kPassPhraseA[] = "Wm7#pLx!2vKe$9zRb";
constexpr char kPassPhraseB[] = "Yq4@nTs*8uHd%6wJc";
constexpr SimKey kSlots[4] = {
    {0x8B, 0xA0, 0xD2, 0x83, 0xD3, 0xBB, 0xDC, 0x76, 0xCE, 0x2E, 0x45,
     0x6B, 0x39, 0x75, 0xFD, 0x5A, 0x48, 0x3E, 0x9E, 0xB1, 0xBA, 0xDB,
     0x24, 0xF3, 0x26, 0x2B, 0x14, 0xA2, 0xE4, 0x78, 0xE5, 0x4A},
    {0x2B, 0xBB, 0x7B, 0x78, 0xF4, 0x66, 0x0A, 0x9D, 0xF3, 0xB9, 0x23,
     0xA7, 0x33, 0x9E, 0xBE, 0x36, 0xBF, 0xD0, 0xAA, 0x1B, 0xBA, 0x4D,
     0xBA, 0xFB, 0xF7, 0xCC, 0xF5, 0x7D, 0xB1, 0x95, 0xEB, 0x54},
    {0x1E, 0x85, 0xD0, 0xD5, 0xEE, 0x24, 0x65, 0x98, 0x0B, 0x52, 0xD1,
     0xB2, 0x0C, 0xB9, 0xD2, 0x57, 0xB6, 0xCA, 0x67, 0xE8, 0x7C, 0x6B,
     0xFE, 0x01, 0x00, 0x19, 0x29, 0x09, 0xD9, 0xF2, 0xC5, 0x02},
    {0x15, 0xB2, 0x54, 0xAC, 0x88, 0x99, 0x13, 0xB1, 0xE2, 0x51, 0x8C,
     0xEB, 0x88, 0x68, 0xC6, 0xD9, 0x3C, 0x69, 0x28, 0x2A, 0x80, 0x1E,
     0x6B, 0xB5, 0xF5, 0x0A, 0xBD, 0xE1, 0x27, 0x6C, 0xE4, 0x84},
};
constexpr uint32_t kSeed = 0x6B3C91D7u;
constexpr uint32_t kFeedback = 0xD0000001u;
constexpr uint32_t kDelta = 0x9E3779B9u;

// Words are little-endian whatever the machine: bytes 01 02 03 04 give 0x04030201. PutWord is the
// exact inverse.
uint32_t Word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutWord(uint8_t* p, uint32_t w) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
}

}  // namespace

std::optional<SimKey> SimObjectKeyForType(uint8_t type) {
    switch (type) {
        case 0xE3:
        case 0xE0:
            return SimDeriveKey(kPassPhraseA);
        case 0x02:
        case 0x06:
            return SimDeriveKey(kPassPhraseB);
        case 0x07:
            return kSlots[0];
        case 0x03:
            return kSlots[1];
        case 0x04:
            return kSlots[2];
        case 0x05:
            return kSlots[3];
        default:
            return std::nullopt;
    }
}

SimKey SimDeriveKey(const char* passPhrase) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(passPhrase), std::strlen(passPhrase), digest);
    SimKey key{};
    // The 20 digest bytes and the 12 repeated from offset 8 fill the 32 exactly.
    std::memcpy(key.data(), digest, 20);
    std::memcpy(key.data() + 20, digest + 8, 12);
    return key;
}

SimBlock SimIv() {
    // The state starts from the seed on each call, so each call returns the same IV.
    uint32_t state = kSeed;
    const auto next = [&state] {
        // A right-shifting feedback register: the feedback is mixed in only when the bit shifted
        // out is 1. The output byte is bits 0 to 7 XORed with bits 16 to 23.
        state = (state & 1u) ? (state >> 1) ^ kFeedback : state >> 1;
        return static_cast<uint8_t>(state ^ (state >> 16));
    };
    next();  // the generator's first output is not part of the IV
    SimBlock iv{};
    for (auto& b : iv) b = next();
    return iv;
}

void DecipherBlock(uint8_t block[16], const SimKey& keyBytes) {
    uint32_t k[8];
    for (int i = 0; i < 8; ++i) k[i] = Word(&keyBytes[4 * i]);
    // Undo the output whitening, then the 32 rounds backwards, then the input whitening.
    uint32_t x[4];
    for (int i = 0; i < 4; ++i) x[i] = Word(block + 4 * i) ^ k[4 + i];
    // The value after 32 additions, wrapped to 32 bits: 0xC6EF3720. The rounds count it back down
    // to 0.
    uint32_t sum = kDelta * 32;
    for (int round = 0; round < 32; ++round) {
        // Undo the word rotation: the round left (x1, x2, x3, x0).
        const uint32_t last = x[3];
        x[3] = x[2];
        x[2] = x[1];
        x[1] = x[0];
        x[0] = last;
        const uint32_t j = (sum >> 11) & 3;
        // A round leaves x[1] and x[3] alone, so both mixing terms can be computed again and
        // subtracted. The sum must step down between the two: x[2] was mixed with the later value,
        // x[0] with the earlier one.
        x[2] -= (std::rotl(k[4 + j], x[3] & 31) + (x[3] << 4)) ^ (x[1] + sum) ^
                (std::rotl(k[j], (x[3] >> 27) & 31) + (x[3] >> 5));
        sum -= kDelta;
        x[0] -= (std::rotl(k[4 + (sum & 3)], x[1] & 31) + (x[1] << 4)) ^ (x[3] + sum) ^
                (std::rotl(k[sum & 3], (x[1] >> 27) & 31) + (x[1] >> 5));
    }
    for (int i = 0; i < 4; ++i) PutWord(block + 4 * i, x[i] - k[i]);
}

std::vector<uint8_t> DecipherCbc(const std::vector<uint8_t>& in, const SimKey& key) {
    // 40 bytes give 32, and fewer than 16 give an empty result.
    const size_t whole = in.size() / 16 * 16;
    std::vector<uint8_t> out(whole);
    SimBlock chain = SimIv();
    for (size_t off = 0; off < whole; off += 16) {
        uint8_t block[16];
        std::memcpy(block, &in[off], 16);
        DecipherBlock(block, key);
        for (int i = 0; i < 16; ++i) out[off + i] = block[i] ^ chain[i];
        // The chain takes the enciphered bytes from `in`, since `block` was deciphered in place.
        std::memcpy(chain.data(), &in[off], 16);
    }
    return out;
}
