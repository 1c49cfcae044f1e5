/*
 * Splits a raw reply into its leading code and the bytes after it, with the length tested before
 * the code is compared.
 */
#include "agent/device/RawReply.h"

#include "device_link/ByteOrder.h"

namespace Nvx::Hw {

namespace {

constexpr size_t kStatusEnd = kRawCodeSize + 4;

}  // namespace

RawReplyCheck CheckRawReply(std::span<const uint8_t> reply, uint32_t requestCode) {
    if (reply.size() < kRawCodeSize) return RawReplyCheck::TooShort;
    return RawReplyCode(reply) == requestCode ? RawReplyCheck::Answers : RawReplyCheck::OtherCode;
}

uint32_t RawReplyCode(std::span<const uint8_t> reply) { return praxo_wire::GetU32(reply.data()); }

std::string RawReplyText(std::span<const uint8_t> reply) {
    if (reply.size() < kRawCodeSize) return {};
    return {reply.begin() + kRawCodeSize, reply.end()};
}

int32_t RawReplyStatus(std::span<const uint8_t> reply) {
    // A 7-byte reply gives -1 and an 8-byte one its word, which may itself be -1, so callers
    // cannot tell the two apart.
    return reply.size() >= kStatusEnd ? praxo_wire::GetI32(&reply[kRawCodeSize]) : -1;
}

}  // namespace Nvx::Hw
