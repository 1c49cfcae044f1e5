// The library's object cipher against known answers computed outside the
// project (tools/praxo-sim/tests/ObjectCipherVectors.h, made by a short Python
// program from the algorithm's description): a build whose key derivation,
// IV or rounds differ from what the devices decipher fails here.
#include "tools/praxo-sim/tests/ObjectCipherVectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "device_link/ObjectCipher.h"
#include "device_link/ObjectKeys.h"
#include "device_link/ObjectPreparation.h"

namespace {

namespace v = object_cipher_vectors;

// Turns arrays and cipher blocks into vectors, so that gtest can compare them and print the
// differing bytes.
template <typename Container>
std::vector<uint8_t> Bytes(const Container& data) {
    return std::vector<uint8_t>(std::begin(data), std::end(data));
}

// N must not exceed the size of ObjectKey, since the copy has no bound of its own. A shorter array
// would leave zeros at the end.
template <size_t N>
ObjectKey Key(const uint8_t (&data)[N]) {
    ObjectKey key{};
    std::copy(data, data + N, key.begin());
    return key;
}

TEST(ObjectCipherVectors, KeysAndIv) {
    EXPECT_EQ(DeriveKey(v::kPassPhraseA), Key(v::kKeyA));
    EXPECT_EQ(DeriveKey(v::kPassPhraseB), Key(v::kKeyB));
    EXPECT_EQ(Bytes(MakeIv()), Bytes(v::kIv));
}

// Checks the bare block cipher under a derived key and a stored one, without IV, chaining or
// padding, so a failure here points at the rounds or the key schedule.
TEST(ObjectCipherVectors, SingleBlocks) {
    for (const auto& [key, cipher] : {std::pair{Key(v::kKeyA), Bytes(v::kBlockUnderKeyA)},
                                      std::pair{Key(v::kSlot0), Bytes(v::kBlockUnderSlot0)}}) {
        // Enciphering works in place, so each key needs its own copy of the plain block.
        std::vector<uint8_t> block = Bytes(v::kBlockPlain);
        EncipherBlock(block.data(), key);
        EXPECT_EQ(block, cipher);
    }
}

TEST(ObjectCipherVectors, WholeObjectsWithTheShippedKeys) {
    // The keys are shared by the whole process, so the test installs the ones its vectors were
    // made with.
    SetObjectKeys(ObjectKeySettings::Shipped());
    struct Case {
        uint8_t type;
        std::vector<uint8_t> plain;
        std::vector<uint8_t> cipher;
    };
    // Type 0xE3 uses the key from pass phrase A and type 0x07 uses slot 0 of the key store.
    for (const Case& c : {Case{0xE3, Bytes(v::kObjectPlain), Bytes(v::kObjectUnderKeyA)},
                          Case{0x07, Bytes(v::kLongPlain), Bytes(v::kLongUnderSlot0)}}) {
        PF_BinObject record;
        record.Type = c.type;
        // Both sizes start as the plain length. EncipherObject then sets ulSize to the enciphered
        // length, which the last check compares.
        record.ulSize = record.ulUncompressedSize = static_cast<uint32_t>(c.plain.size());
        const auto enciphered = EncipherObject(record, c.plain.data());
        ASSERT_TRUE(enciphered) << int{c.type};
        EXPECT_EQ(*enciphered, c.cipher) << int{c.type};
        EXPECT_EQ(record.ulSize, c.cipher.size());
    }
}

}  // namespace
