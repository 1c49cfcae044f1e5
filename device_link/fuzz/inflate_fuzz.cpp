// Fuzzes the zlib pipe with the compressed pictures a device sends: the first
// two bytes give the output capacity, the rest is inflated. The same bytes are
// then deflated as an object would be, and must inflate to themselves.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device_link/ZStream.h"

namespace {

void InflateAsReceived(const uint8_t* data, uint32_t size, uint32_t capacity) {
    std::vector<uint8_t> output(capacity);
    CMemStream in(data, size);
    CMemStream out(output.data(), capacity);
    const int result = zStream::Inflate(in, out);
    if (result == Z_OK && out.Count() > capacity) std::abort();
}

void DeflateAndBack(const uint8_t* data, uint32_t size) {
    // Room for any deflate stream of this input: zlib's own bound.
    std::vector<uint8_t> packed(compressBound(size));
    CMemStream plain(data, size);
    CMemStream sink(packed.data(), static_cast<uint32_t>(packed.size()));
    if (zStream::Deflate(plain, sink, 9) != Z_OK) std::abort();

    std::vector<uint8_t> unpacked(size + 1);
    CMemStream in(packed.data(), sink.Count());
    CMemStream out(unpacked.data(), static_cast<uint32_t>(unpacked.size()));
    if (zStream::Inflate(in, out) != Z_OK || out.Count() != size) std::abort();
    if (size != 0 && std::memcmp(unpacked.data(), data, size) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    const uint32_t capacity = static_cast<uint32_t>(data[0] | (data[1] << 8)) * 4;
    InflateAsReceived(data + 2, static_cast<uint32_t>(size - 2), capacity);
    DeflateAndBack(data + 2, static_cast<uint32_t>(size - 2));
    return 0;
}
