// Memory views and the zlib pipe between them: objects are deflated before
// they are written to a device, and pictures from a device are inflated.
#pragma once

#include <cstddef>
#include <cstdint>

// A view of a caller's buffer (never owned). Without a buffer nothing is kept
// and nothing can be read, but writes are still counted up to the capacity,
// which lets a caller measure an output before allocating it.
class CMemStream {
public:
    CMemStream(void* buffer, uint32_t capacity)
        : base_(static_cast<uint8_t*>(buffer)), capacity_(capacity) {}
    CMemStream(const void* buffer, uint32_t capacity)
        : CMemStream(const_cast<void*>(buffer), capacity) {}

    void Rewind() {
        position_ = 0;
        count_ = 0;
    }
    uint32_t Read(void* dst, uint32_t n);
    uint32_t Write(const void* src, uint32_t n);
    // Nothing left to read (a stream without a buffer never has any).
    bool AtEnd() const { return !base_ || position_ == capacity_; }
    uint32_t Count() const { return count_; }

private:
    uint8_t* base_;
    uint32_t position_ = 0;
    uint32_t capacity_;
    uint32_t count_ = 0;
};

class zStream {
public:
    // 0 on success; Z_ERRNO (-1) when `out` cannot take every compressed byte;
    // otherwise zlib's error.
    static int Deflate(CMemStream& in, CMemStream& out, int level);
    // 0 when a whole zlib stream was inflated into `out`; Z_DATA_ERROR for a
    // damaged or truncated stream; Z_BUF_ERROR when `out` is too small to
    // take everything (a cut picture must not pass for a good one).
    static int Inflate(CMemStream& in, CMemStream& out);

    static constexpr uint32_t kChunk = 2048;
};
