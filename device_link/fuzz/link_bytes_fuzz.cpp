// Fuzzes the link's receive side as the receive thread drives it: every byte
// of the line goes through the port's dispatch to the link, and bytes the link
// leaves go to the byte hook. Now and then the caller's side takes the pending
// frame; a reply is never longer than the receive buffer, and the stray bytes
// handed on are exactly those outside frames.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device_link/Praxo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto rxSize = static_cast<uint16_t>(16 + data[0] * 16);
    C_PRAXO link(rxSize, 64);
    CPortWrapper port(nullptr);
    size_t handedOn = 0;
    port.SetByteHook([&handedOn](uint8_t) { ++handedOn; });
    link.AttachPort(&port);
    link.Reset(true);

    // A receiver of its own says which bytes lie outside frames.
    FrameReceiver reference(rxSize);
    size_t outside = 0;
    std::vector<uint8_t> copy(rxSize);
    for (size_t i = 1; i < size; ++i) {
        if (reference.Feed(data[i]) == FrameReceiver::Step::Outside) ++outside;
        port.OnReceivedByte(data[i]);
        // Every seventh byte position, the caller looks for a reply.
        if (i % 7 == 0 && link.PollReply() != 0) {
            if (link.ReplyLength() > rxSize) std::abort();
            if (link.CopyReply(copy.data(), 0) != link.ReplyLength()) std::abort();
            link.TakeOverrun();
        }
    }
    if (handedOn != outside) std::abort();
    link.AttachPort(nullptr);
    return 0;
}
