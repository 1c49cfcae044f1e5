/*
 * Turns an object's raw bytes into the bytes that are sent, keeping the descriptor in step.
 * PrepareObject runs compression first and enciphering second; the size CompressObject stores in
 * the record is the length EncipherObject then reads. The checksum comes last, so it covers the
 * final bytes.
 */
#include "device_link/ObjectPreparation.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "device_link/ObjectCipher.h"
#include "device_link/ObjectKeys.h"
#include "device_link/ZStream.h"

namespace {

constexpr uint8_t kPadByte = 0x30;
constexpr int kCompressionLevel = 9;

}  // namespace

std::optional<std::vector<uint8_t>> CompressObject(PF_BinObject& record, const uint8_t* data) {
    const uint32_t n = record.ulUncompressedSize;
    if (!data && n != 0) return std::nullopt;
    std::vector<uint8_t> out(compressBound(n), 0xAA);
    CMemStream in(data, n);
    CMemStream sink(out.data(), static_cast<uint32_t>(out.size()));
    if (zStream::Deflate(in, sink, kCompressionLevel) != Z_OK) return std::nullopt;
    // The buffer starts at the worst-case size; cutting it to the count written keeps leftover
    // filler out of the result.
    out.resize(sink.Count());
    record.ulSize = sink.Count();
    record.ulFlags |= PF_BinObject::kFlagCompressed;
    return out;
}

std::optional<std::vector<uint8_t>> EncipherObject(PF_BinObject& record, const uint8_t* data) {
    const uint32_t size = record.ulSize;
    if (!data && size != 0) return std::nullopt;
    const auto key = ObjectKeyForType(record.Type);
    if (!key) return std::nullopt;
    // Rounds up to whole blocks in 64 bits, so sizes near 4 GiB do not wrap: 20 gives 32, 32 stays
    // 32 and 0 gives no blocks.
    const uint64_t padded = (static_cast<uint64_t>(size) + 15) / 16 * 16;
    if (padded > UINT32_MAX) return std::nullopt;
    std::vector<uint8_t> out(padded);
    CipherBlock chain = MakeIv();
    for (uint64_t offset = 0; offset < padded; offset += 16) {
        uint8_t block[16];
        // For an object of 20 bytes the second block takes 4 and gets 12 pad bytes.
        const size_t take = std::min<uint64_t>(16, size - offset);
        std::memcpy(block, data + offset, take);
        std::memset(block + take, kPadByte, 16 - take);
        for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
        EncipherBlock(block, *key);
        std::memcpy(&out[offset], block, 16);
        // Each enciphered block is mixed into the next plain one, so blocks must be handled in
        // order.
        std::memcpy(chain.data(), block, 16);
    }
    record.ulSize = static_cast<uint32_t>(padded);
    record.ulFlags |= PF_BinObject::kFlagEnciphered;
    return out;
}

std::optional<std::vector<uint8_t>> PrepareObject(PF_BinObject& record, const uint8_t* data) {
    if (record.ulFlags & PF_BinObject::kFlagPrepared) {
        // The bytes are returned unchanged; ulSize and ulCRC32 must already be right, since this
        // path does not recompute them.
        record.ulFlags &= ~PF_BinObject::kFlagPrepared;
        if (!data && record.ulSize != 0) return std::nullopt;
        return std::vector<uint8_t>(data, data + record.ulSize);
    }
    std::vector<uint8_t> bytes;
    const bool compress = record.ulFlags & PF_BinObject::kFlagCompressed;
    if (compress) {
        auto compressed = CompressObject(record, data);
        if (!compressed) return std::nullopt;
        bytes = std::move(*compressed);
    } else {
        if (!data && record.ulSize != 0) return std::nullopt;
        bytes.assign(data, data + record.ulSize);
    }
    if (record.ulFlags & PF_BinObject::kFlagEnciphered) {
        auto enciphered = EncipherObject(record, bytes.data());
        if (!enciphered) return std::nullopt;
        bytes = std::move(*enciphered);
    }
    record.ulCRC32 = crc32(0, bytes.data(), record.ulSize);
    return bytes;
}
