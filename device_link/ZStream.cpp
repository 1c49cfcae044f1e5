/*
 * Carries bytes between callers' memory and zlib through two stack buffers of kChunk bytes, so
 * neither direction allocates for the data itself. A CMemStream has one position for reading and
 * writing alike: a stream that was just written must be rewound, or its buffer viewed anew, before
 * it is read.
 */
#include "device_link/ZStream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

uint32_t CMemStream::Read(void* dst, uint32_t n) {
    if (!dst || n == 0 || !base_) return 0;
    // position_ never passes capacity_, so the difference cannot wrap: with capacity 10 and
    // position 8, asking for 5 takes 2.
    const uint32_t taken = std::min(n, capacity_ - position_);
    std::memcpy(dst, base_ + position_, taken);
    position_ += taken;
    count_ += taken;
    return taken;
}

uint32_t CMemStream::Write(const void* src, uint32_t n) {
    if (!src || n == 0) return 0;
    // The capacity bounds a counting stream too: an output too small for what
    // is written must say so, whatever its size.
    const uint32_t taken = std::min(n, capacity_ - position_);
    if (base_) std::memcpy(base_ + position_, src, taken);
    position_ += taken;
    count_ += taken;
    return taken;
}

int zStream::Deflate(CMemStream& in, CMemStream& out, int level) {
    z_stream strm{};
    int ret = deflateInit(&strm, level);
    if (ret != Z_OK) return ret;
    uint8_t inBuf[kChunk];
    uint8_t outBuf[kChunk];
    int flush;
    do {
        strm.avail_in = in.Read(inBuf, kChunk);
        strm.next_in = inBuf;
        // Decided after the read, so the chunk that empties the input also finishes the stream:
        // 4096 bytes go as one Z_NO_FLUSH and one Z_FINISH chunk. Empty input finishes at once.
        flush = in.AtEnd() ? Z_FINISH : Z_NO_FLUSH;
        do {
            strm.avail_out = kChunk;
            strm.next_out = outBuf;
            ret = deflate(&strm, flush);
            // Z_BUF_ERROR is let through: it only means no progress, as when the previous call
            // exactly filled outBuf.
            if (ret == Z_STREAM_ERROR) {
                deflateEnd(&strm);
                return ret;
            }
            const uint32_t produced = kChunk - strm.avail_out;
            if (out.Write(outBuf, produced) != produced) {
                deflateEnd(&strm);
                return Z_ERRNO;
            }
        } while (strm.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&strm);
    return ret == Z_STREAM_END ? Z_OK : Z_STREAM_ERROR;
}

int zStream::Inflate(CMemStream& in, CMemStream& out) {
    z_stream strm{};
    int ret = inflateInit(&strm);
    if (ret != Z_OK) return ret;
    uint8_t inBuf[kChunk];
    uint8_t outBuf[kChunk];
    do {
        strm.avail_in = in.Read(inBuf, kChunk);
        // Input that runs out before Z_STREAM_END leaves another code in ret, which the final
        // return turns into Z_DATA_ERROR.
        if (strm.avail_in == 0) break;
        strm.next_in = inBuf;
        do {
            strm.avail_out = kChunk;
            strm.next_out = outBuf;
            ret = inflate(&strm, Z_NO_FLUSH);
            if (ret == Z_NEED_DICT || ret == Z_STREAM_ERROR) ret = Z_DATA_ERROR;
            if (ret == Z_DATA_ERROR || ret == Z_MEM_ERROR) {
                inflateEnd(&strm);
                return ret;
            }
            const uint32_t produced = kChunk - strm.avail_out;
            if (out.Write(outBuf, produced) != produced) {
                inflateEnd(&strm);
                return Z_BUF_ERROR;
            }
        } while (strm.avail_out == 0);
    } while (ret != Z_STREAM_END);
    inflateEnd(&strm);
    return ret == Z_STREAM_END ? Z_OK : Z_DATA_ERROR;
}
