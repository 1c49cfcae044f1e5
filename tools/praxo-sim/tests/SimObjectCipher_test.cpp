// The simulator's deciphering against known answers computed outside the
// project (ObjectCipherVectors.h), so that the oracle the library's object
// tests rely on is itself checked.
#include "tools/praxo-sim/SimObjectCipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tools/praxo-sim/tests/ObjectCipherVectors.h"

namespace {

namespace v = object_cipher_vectors;

// Compares the simulator's key derivation, its choice of key by object type and its deciphering
// with fixed vectors. The deciphering tests take their keys from the vectors, so a mistake in
// deriving keys fails the first test alone. Bytes and Key turn the vectors' arrays into the types
// being compared.
template <size_t N>
std::vector<uint8_t> Bytes(const uint8_t (&data)[N]) {
    return std::vector<uint8_t>(data, data + N);
}

template <size_t N>
SimKey Key(const uint8_t (&data)[N]) {
    // Starts zeroed, so an array shorter than the key leaves zeros at the end; a longer one must
    // not be passed.
    SimKey key{};
    std::copy(data, data + N, key.begin());
    return key;
}

TEST(SimObjectCipher, KeysAndIvAreTheDevicesOwn) {
    EXPECT_EQ(SimDeriveKey(v::kPassPhraseA), Key(v::kKeyA));
    EXPECT_EQ(SimDeriveKey(v::kPassPhraseB), Key(v::kKeyB));
    EXPECT_EQ(SimObjectKeyForType(0xE3), Key(v::kKeyA));
    EXPECT_EQ(SimObjectKeyForType(0xE0), Key(v::kKeyA));
    EXPECT_EQ(SimObjectKeyForType(0x02), Key(v::kKeyB));
    EXPECT_EQ(SimObjectKeyForType(0x06), Key(v::kKeyB));
    EXPECT_EQ(SimObjectKeyForType(0x07), Key(v::kSlot0));
    // A type without a key gives an empty result, not a default key.
    EXPECT_EQ(SimObjectKeyForType(0x01), std::nullopt);
    const SimBlock iv = SimIv();
    EXPECT_EQ(Bytes(v::kIv), std::vector<uint8_t>(iv.begin(), iv.end()));
}

TEST(SimObjectCipher, BlocksDecipherToTheirPlainText) {
    for (const auto& [cipher, key] : {std::pair{Bytes(v::kBlockUnderKeyA), Key(v::kKeyA)},
                                      std::pair{Bytes(v::kBlockUnderSlot0), Key(v::kSlot0)}}) {
        // DecipherBlock works in place, so it gets a copy.
        std::vector<uint8_t> block = cipher;
        DecipherBlock(block.data(), key);
        EXPECT_EQ(block, Bytes(v::kBlockPlain));
    }
}

TEST(SimObjectCipher, ObjectsDecipherInCbcWithTheirPadding) {
    std::vector<uint8_t> padded = Bytes(v::kObjectPlain);
    // DecipherCbc leaves the padding on, so the expected text is filled with 0x30 up to 32 bytes.
    padded.resize(32, 0x30);
    EXPECT_EQ(DecipherCbc(Bytes(v::kObjectUnderKeyA), Key(v::kKeyA)), padded);
    EXPECT_EQ(DecipherCbc(Bytes(v::kLongUnderSlot0), Key(v::kSlot0)), Bytes(v::kLongPlain));
}

}  // namespace
