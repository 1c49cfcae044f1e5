// Fuzzes the reading of replies on the device's raw command channel: the
// first four input bytes are the request's command code, the rest is the
// device's reply. A reply answers only when it repeats that code; its text
// is exactly what follows the code, and a status is read only from a reply
// long enough to hold one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "agent/device/RawReply.h"

using namespace Nvx::Hw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kRawCodeSize) return 0;
    uint32_t requestCode = 0;
    for (size_t i = 0; i < kRawCodeSize; ++i) requestCode |= uint32_t{data[i]} << (8 * i);
    const std::span<const uint8_t> reply(data + kRawCodeSize, size - kRawCodeSize);

    const RawReplyCheck check = CheckRawReply(reply, requestCode);
    const bool repeatsCode =
        reply.size() >= kRawCodeSize && std::memcmp(reply.data(), data, kRawCodeSize) == 0;
    if ((check == RawReplyCheck::Answers) != repeatsCode) std::abort();
    if ((check == RawReplyCheck::TooShort) != (reply.size() < kRawCodeSize)) std::abort();

    const std::string text = RawReplyText(reply);
    if (reply.size() >= kRawCodeSize &&
        (text.size() != reply.size() - kRawCodeSize ||
         std::memcmp(text.data(), reply.data() + kRawCodeSize, text.size()) != 0))
        std::abort();
    if (reply.size() < kRawCodeSize && !text.empty()) std::abort();
    if (reply.size() < kRawCodeSize + 4 && RawReplyStatus(reply) != -1) std::abort();
    return 0;
}
