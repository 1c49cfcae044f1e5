// Fuzzes the link's receive side as the receive thread drives it: the line's
// bytes go, in chunks as one read gives them, through the port's dispatch to
// the link, and bytes the link leaves go to the byte hook. After each chunk
// the caller's side takes the pending frame; a reply is never longer than the
// receive buffer, and the stray bytes handed on are exactly those outside
// frames, in their order.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device_link/Praxo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto rxSize = static_cast<uint16_t>(16 + data[0] * 16);
    C_PRAXO link(rxSize, 64);
    CPortWrapper port(nullptr);
    std::vector<uint8_t> handedOn;
    port.SetByteHook([&handedOn](uint8_t b) { handedOn.push_back(b); });
    link.AttachPort(&port);
    link.Reset(true);

    // A receiver of its own says which bytes lie outside frames.
    FrameReceiver reference(rxSize);
    std::vector<uint8_t> outside;
    std::vector<uint8_t> copy(rxSize);
    for (size_t begin = 1; begin < size;) {
        // A chunk ends after a byte whose low three bits are zero, or at the end.
        size_t end = begin;
        while (end < size && (data[end++] & 0x07) != 0) {
        }
        for (size_t i = begin; i < end; ++i) {
            if (reference.Feed(data[i]) == FrameReceiver::Step::Outside) outside.push_back(data[i]);
        }
        port.OnReceivedBytes(data + begin, end - begin);
        begin = end;
        if (link.PollReply() != 0) {
            if (link.ReplyLength() > rxSize) std::abort();
            if (link.CopyReply(copy.data(), 0) != link.ReplyLength()) std::abort();
            link.TakeOverrun();
        }
    }
    if (handedOn != outside) std::abort();
    link.AttachPort(nullptr);
    return 0;
}
