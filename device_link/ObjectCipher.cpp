/*
 * Turns a pass phrase into a 256-bit key and enciphers single 16-byte blocks in place; chaining
 * the blocks, starting from MakeIv's value, is left to the caller.
 */
#include "device_link/ObjectCipher.h"

#include <openssl/evp.h>

#include <bit>
#include <stdexcept>

#include "device_link/ByteOrder.h"

using praxo_wire::GetU32;
using praxo_wire::PutU32;

ObjectKey DeriveKey(std::string_view passPhrase) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(passPhrase.data(), passPhrase.size(), digest, &length, EVP_sha1(), nullptr) !=
            1 ||
        length != 20) {
        throw std::runtime_error("SHA-1 is not available");
    }
    ObjectKey key{};
    for (int i = 0; i < 20; ++i) key[i] = digest[i];
    for (int i = 0; i < 12; ++i) key[20 + i] = digest[8 + i];
    return key;
}

namespace {

uint8_t LfsrStep(uint32_t& state) {
    // The bit shifted out decides whether the feedback is applied, and the returned byte mixes
    // bits 0..7 with bits 16..23 of the new state.
    const bool out = state & 1u;
    state = (state >> 1) ^ (out ? kIvFeedback : 0u);
    return static_cast<uint8_t>((state & 0xFFu) ^ ((state >> 16) & 0xFFu));
}

}  // namespace

CipherBlock MakeIv() {
    uint32_t state = kIvSeed;
    LfsrStep(state);  // the first output is discarded
    CipherBlock iv{};
    for (auto& b : iv) b = LfsrStep(state);
    return iv;
}

void EncipherBlock(uint8_t block[16], const ObjectKey& keyBytes) {
    uint32_t k[8];
    for (int i = 0; i < 8; ++i) k[i] = GetU32(&keyBytes[4 * i]);
    uint32_t x0 = GetU32(block) + k[0];
    uint32_t x1 = GetU32(block + 4) + k[1];
    uint32_t x2 = GetU32(block + 8) + k[2];
    uint32_t x3 = GetU32(block + 12) + k[3];
    uint32_t sum = 0;
    for (int round = 0; round < 32; ++round) {
        // Each half-round changes one word using only the two words the round leaves alone, which
        // keeps it reversible. The sum picks the key words: the first round uses k[4] and k[0]
        // here, then k[7] and k[3] once the delta is added.
        x0 += (std::rotl(k[4 + (sum & 3)], x1 & 31) + (x1 << 4)) ^ (x3 + sum) ^
              (std::rotl(k[sum & 3], (x1 >> 27) & 31) + (x1 >> 5));
        sum += kCipherDelta;
        const uint32_t j = (sum >> 11) & 3;
        x2 += (std::rotl(k[4 + j], x3 & 31) + (x3 << 4)) ^ (x1 + sum) ^
              (std::rotl(k[j], (x3 >> 27) & 31) + (x3 >> 5));
        // The words move one place per round, so after 32 rounds, a multiple of four, each is back
        // in its own position.
        const uint32_t t = x0;
        x0 = x1;
        x1 = x2;
        x2 = x3;
        x3 = t;
    }
    PutU32(block, x0 ^ k[4]);
    PutU32(block + 4, x1 ^ k[5]);
    PutU32(block + 8, x2 ^ k[6]);
    PutU32(block + 12, x3 ^ k[7]);
}
