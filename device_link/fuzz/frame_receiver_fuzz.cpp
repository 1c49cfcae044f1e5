// Fuzzes the frame receiver with the bytes of a serial line. The first two
// bytes choose the receive capacity and the own address; every frame the
// receiver calls good is built again and must be received again unchanged.
// A second receiver takes the same line in chunks, as the receive thread
// hands them over, and must report the same steps at the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device_link/Frame.h"

namespace {

void CheckRoundTrip(const FrameReceiver& received, uint16_t capacity, uint8_t ownAddress) {
    std::vector<uint8_t> frame(FrameBufferSize(received.Length()));
    const int length =
        BuildFrame(frame, received.Payload(), ownAddress, received.Type(), received.Length());
    if (length <= 0) std::abort();
    FrameReceiver again(capacity, ownAddress);
    FrameReceiver::Step step = FrameReceiver::Step::Outside;
    for (int i = 0; i < length; ++i) step = again.Feed(frame[i]);
    if (step != FrameReceiver::Step::Good || again.Type() != received.Type() ||
        again.Length() != received.Length() ||
        (received.Length() != 0 &&
         std::memcmp(again.Payload(), received.Payload(), received.Length()) != 0)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t capacity = static_cast<uint16_t>(data[0] * (kMaxLongPayload / 255));
    const uint8_t ownAddress = data[1] & kAddressMask;
    FrameReceiver receiver(capacity, ownAddress);
    FrameReceiver chunked(capacity, ownAddress);
    size_t chunkedAt = 2;  // bytes the chunked receiver has been fed
    FrameReceiver::Step chunkedStep = FrameReceiver::Step::Taken;
    size_t chunkEnd = 2;
    for (size_t i = 2; i < size; ++i) {
        const FrameReceiver::Step step = receiver.Feed(data[i]);
        if (step == FrameReceiver::Step::Good) {
            if (receiver.Length() > receiver.Capacity()) std::abort();
            CheckRoundTrip(receiver, capacity, ownAddress);
        }
        if (step == FrameReceiver::Step::Taken) continue;
        // The chunked receiver must stop at this very byte with the same step;
        // chunks end where a byte's low four bits are zero, and at the end.
        while (chunkedAt <= i) {
            if (chunkedAt == chunkEnd) {
                while (++chunkEnd < size && (data[chunkEnd - 1] & 0x0F) != 0) {
                }
            }
            chunkedAt += chunked.FeedSome(data + chunkedAt, chunkEnd - chunkedAt, &chunkedStep);
            if (chunkedStep != FrameReceiver::Step::Taken && chunkedAt <= i) std::abort();
        }
        if (chunkedAt != i + 1 || chunkedStep != step) std::abort();
        if (step == FrameReceiver::Step::Good &&
            (chunked.Type() != receiver.Type() || chunked.Length() != receiver.Length() ||
             (receiver.Length() != 0 &&
              std::memcmp(chunked.Payload(), receiver.Payload(), receiver.Length()) != 0))) {
            std::abort();
        }
    }
    return 0;
}
