/*
 * Checks how an object is made ready for a device: a key is chosen by type, the data is compressed
 * and enciphered as the flags ask, and the record is updated to match. PrepareObject returns the
 * bytes to send and changes the record passed to it, so the tests look at both. Results are
 * deciphered and inflated again and compared with the input. The keys set through SetObjectKeys
 * are shared by all tests in the process, so tests that need the shipped ones install them first,
 * and the test that damages them puts them back.
 */
#include "device_link/ObjectPreparation.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "device_link/ByteOrder.h"
#include "device_link/ObjectCipher.h"
#include "device_link/ObjectKeys.h"
#include "tools/praxo-sim/SimObjectCipher.h"

using praxo_wire::PutU32;

namespace {

// Returns an empty vector on failure, also when the data inflates to fewer bytes than size, so it
// suits only sizes above 0.
std::vector<uint8_t> Inflated(const std::vector<uint8_t>& packed, size_t size) {
    std::vector<uint8_t> out(size);
    // Holds the room in out before the call and the number of bytes written after it.
    uLongf len = size;
    if (uncompress(out.data(), &len, packed.data(), packed.size()) != Z_OK || len != size)
        return {};
    return out;
}

// The seed makes the bytes the same in every run. Values stay within 0 to 6.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() % 7);  // compressible, not trivially
    return v;
}

// Both sizes are equal because the data is still uncompressed at this point.
PF_BinObject Record(uint8_t type, uint32_t size, uint32_t flags) {
    PF_BinObject r;
    r.Type = type;
    r.ulSize = size;
    r.ulUncompressedSize = size;
    r.ulFlags = flags;
    return r;
}

}  // namespace

TEST(ObjectCipher, KeyDerivationRepeatsTheDigestTail) {
    // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d
    const ObjectKey key = DeriveKey("abc");
    // A SHA-1 digest has 20 bytes and the key needs 32, so key bytes 20 to 31 repeat digest bytes
    // 8 to 19. For "abc", key[20] is therefore 0xBA and key[31] is 0x9D.
    EXPECT_EQ(key[0], 0xA9);
    EXPECT_EQ(key[19], 0x9D);
    EXPECT_EQ(key[20], key[8]);
    EXPECT_EQ(key[31], key[19]);
}

TEST(ObjectCipher, IvIsFixedAndNotTrivial) {
    EXPECT_EQ(MakeIv(), MakeIv());
    const CipherBlock iv = MakeIv();
    // The count is of zero bytes, so this fails only if all 16 are zero.
    EXPECT_NE(std::count(iv.begin(), iv.end(), 0), 16);
}

TEST(ObjectCipher, BlockDeciphersBackAndDependsOnEveryKeyWord) {
    const ObjectKey key = DeriveKey("Wm7#pLx!2vKe$9zRb");
    uint8_t block[16], plain[16];
    for (int i = 0; i < 16; ++i) plain[i] = block[i] = static_cast<uint8_t>(i * 17);
    EncipherBlock(block, key);
    EXPECT_NE(0, std::memcmp(block, plain, 16));
    // Flips one bit in each of the eight 4-byte key words in turn. A key schedule that ignored a
    // word would give the same cipher block and fail.
    for (int word = 0; word < 8; ++word) {
        ObjectKey other = key;
        other[4 * word] ^= 1;
        uint8_t b2[16];
        std::memcpy(b2, plain, 16);
        EncipherBlock(b2, other);
        EXPECT_NE(0, std::memcmp(b2, block, 16)) << "key word " << word;
    }
    // block still holds the result under the unchanged key, as the loop worked on copies.
    DecipherBlock(block, key);
    EXPECT_EQ(0, std::memcmp(block, plain, 16));
}

TEST(ObjectKeys, EachTypeTakesItsKeySource) {
    SetObjectKeys(ObjectKeySettings::Shipped());
    const auto a = DeriveKey("Wm7#pLx!2vKe$9zRb");
    const auto b = DeriveKey("Yq4@nTs*8uHd%6wJc");
    EXPECT_EQ(ObjectKeyForType(0xE3), a);
    EXPECT_EQ(ObjectKeyForType(0xE0), a);
    EXPECT_EQ(ObjectKeyForType(0x02), b);
    EXPECT_EQ(ObjectKeyForType(0x06), b);
    // Slot numbers do not follow the type order: 0x07 comes first, then 0x03, 0x04 and 0x05.
    EXPECT_EQ(ObjectKeyForType(0x07), KeyStoreSlot(0));
    EXPECT_EQ(ObjectKeyForType(0x03), KeyStoreSlot(1));
    EXPECT_EQ(ObjectKeyForType(0x04), KeyStoreSlot(2));
    EXPECT_EQ(ObjectKeyForType(0x05), KeyStoreSlot(3));
    for (int slot = 0; slot < 4; ++slot) EXPECT_TRUE(KeyStoreSlot(slot).has_value()) << slot;
    EXPECT_FALSE(KeyStoreSlot(4).has_value());
    // A type without a key source gives an empty optional, which callers have to test before using
    // the key.
    EXPECT_FALSE(ObjectKeyForType(0x01).has_value());
}

TEST(ObjectKeys, DamagedStoreOrEmptySlotGivesNoKey) {
    ObjectKeySettings s = ObjectKeySettings::Shipped();
    // Byte 30 lies in slot 0, which takes bytes 24 to 55, yet slot 3 is lost as well. One CRC
    // covers the first 152 bytes, that is 24 + 4 * 32, so any damage there rules out every slot.
    s.keyStore[30] ^= 0xFF;
    SetObjectKeys(s);
    EXPECT_FALSE(KeyStoreSlot(0).has_value());
    EXPECT_FALSE(KeyStoreSlot(3).has_value());

    s = ObjectKeySettings::Shipped();
    std::fill(s.keyStore.begin() + 24, s.keyStore.begin() + 56, 0);
    // Renews the CRC over the blanked slot, so that the store as a whole passes and only slot 0
    // counts as empty.
    PutU32(&s.keyStore[152], crc32(0, s.keyStore.data(), 152));
    SetObjectKeys(s);
    EXPECT_FALSE(KeyStoreSlot(0).has_value());
    EXPECT_TRUE(KeyStoreSlot(1).has_value());
    SetObjectKeys(ObjectKeySettings::Shipped());
}

TEST(ObjectKeys, SettingsFileOverridesOnlyWhenSafe) {
    // The process id keeps test runs going on at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("kelm-keys-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "object-keys.conf";
    std::ofstream(file) << "# test keys\npassphrase_a = another phrase\n";
    // Sets the mode outright, so the result does not depend on the umask.
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ObjectKeySettings s = ObjectKeySettings::Shipped();
    ASSERT_TRUE(s.LoadFile(file));
    EXPECT_EQ(s.passPhraseA, "another phrase");
    // A phrase the file does not mention keeps the value it had before loading.
    EXPECT_EQ(s.passPhraseB, ObjectKeySettings::Shipped().passPhraseB);

    std::filesystem::permissions(file, std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    ObjectKeySettings open = ObjectKeySettings::Shipped();
    EXPECT_FALSE(open.LoadFile(file)) << "a file anyone may write is not trusted";
    // A refused file must leave the settings as they were.
    EXPECT_EQ(open.passPhraseA, ObjectKeySettings::Shipped().passPhraseA);

    // Takes the extra write permission away again, so that the next refusal can come only from the
    // content.
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Far too short for a key store, whose CRC alone sits at offset 152.
    std::ofstream(file) << "key_store = 0102\n";
    ObjectKeySettings bad = ObjectKeySettings::Shipped();
    EXPECT_FALSE(bad.LoadFile(file));
    EXPECT_EQ(bad.keyStore, ObjectKeySettings::Shipped().keyStore);
    std::filesystem::remove_all(dir);
}

TEST(ObjectPreparation, PreparedObjectTravelsAsGiven) {
    const auto data = RandomBytes(100, 1);
    // Type 0x01 has no key, so a second attempt to encipher would fail. Success shows that
    // prepared data is passed through, with its CRC kept; only the prepared flag is cleared.
    PF_BinObject r = Record(0x01, 100, PF_BinObject::kFlagPrepared | PF_BinObject::kFlagEnciphered);
    r.ulCRC32 = 0x12345678;
    auto out = PrepareObject(r, data.data());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, data);
    EXPECT_EQ(r.ulCRC32, 0x12345678u);
    EXPECT_EQ(r.ulFlags, PF_BinObject::kFlagEnciphered);
}

TEST(ObjectPreparation, CompressedAndEncipheredObjectsComeBackIntact) {
    SetObjectKeys(ObjectKeySettings::Shipped());
    const uint8_t types[] = {0xE3, 0x02, 0x07,
                             0x05};  // a pass phrase of each kind and key-store slots
    for (uint8_t type : types) {
        // Covers empty and tiny objects and both sides of 4096 bytes.
        for (uint32_t size : {0u, 1u, 10u, 20u, 100u, 4095u, 4096u, 4097u}) {
            const auto data = RandomBytes(size, size + type);
            PF_BinObject r =
                Record(type, size, PF_BinObject::kFlagCompressed | PF_BinObject::kFlagEnciphered);
            // Sets r.ulSize to the final length after compressing and padding, a multiple of the
            // 16-byte block. The CRC is taken over the enciphered bytes, those that travel.
            auto out = PrepareObject(r, data.data());
            ASSERT_TRUE(out) << int(type) << "/" << size;
            ASSERT_EQ(out->size(), r.ulSize);
            EXPECT_EQ(r.ulSize % 16, 0u);
            EXPECT_EQ(r.ulCRC32, crc32(0, out->data(), out->size()));
            auto plain = DecipherCbc(*out, *ObjectKeyForType(type));
            // The inflater stops at the end of the zlib stream; the 0x30 padding behind it is
            // ignored.
            z_stream strm{};
            // The spare byte gives the inflater a valid output address even for size 0, and lets
            // output that is one byte too long show up in the comparison.
            std::vector<uint8_t> back(size + 1);
            inflateInit(&strm);
            strm.next_in = plain.data();
            strm.avail_in = static_cast<uInt>(plain.size());
            strm.next_out = back.data();
            strm.avail_out = static_cast<uInt>(back.size());
            EXPECT_EQ(inflate(&strm, Z_FINISH), Z_STREAM_END) << int(type) << "/" << size;
            // Cuts the buffer to what was really inflated; total_out has to be read before the
            // stream is closed.
            back.resize(strm.total_out);
            inflateEnd(&strm);
            EXPECT_EQ(back, data) << int(type) << "/" << size;
        }
    }
}

TEST(ObjectPreparation, TwentyBytesArePaddedWithThe30Byte) {
    const auto data = RandomBytes(20, 3);
    PF_BinObject r = Record(0xE0, 20, PF_BinObject::kFlagEnciphered);
    auto out = PrepareObject(r, data.data());
    ASSERT_TRUE(out);
    // 20 bytes need two 16-byte blocks, so 12 bytes of padding are added.
    EXPECT_EQ(r.ulSize, 32u);
    auto plain = DecipherCbc(*out, *ObjectKeyForType(0xE0));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));
    EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 20, plain.end()),
              std::vector<uint8_t>(12, 0x30));
}

TEST(ObjectPreparation, SmallIncompressibleObjectsStillFit) {
    const auto data = RandomBytes(10, 9);
    // The zlib header and trailer alone take 6 bytes, so so small an object can grow when
    // compressed, and the output buffer must allow for that.
    PF_BinObject r = Record(0x01, 10, PF_BinObject::kFlagCompressed);
    auto out = PrepareObject(r, data.data());
    ASSERT_TRUE(out) << "the output is sized so that every object fits";
    EXPECT_EQ(Inflated(*out, 10), data);
    EXPECT_EQ(r.ulCRC32, crc32(0, out->data(), out->size()));
}

TEST(ObjectPreparation, TypeWithoutKeyCannotBeEnciphered) {
    const auto data = RandomBytes(16, 2);
    // Without a key the whole preparation fails, so the data is not sent out in plain form.
    PF_BinObject r = Record(0x01, 16, PF_BinObject::kFlagEnciphered);
    EXPECT_FALSE(PrepareObject(r, data.data()));
}
