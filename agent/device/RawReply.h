// Replies on the device's raw command channel: the device repeats the
// request's u32 command code in the first four bytes of its reply, and
// what follows is the answer (a text, or a status word for the clock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Nvx::Hw {

inline constexpr size_t kRawCodeSize = 4;

enum class RawReplyCheck {
    Answers,    // repeats the request's code
    TooShort,   // fewer bytes than a code
    OtherCode,  // a code, but another one
};

RawReplyCheck CheckRawReply(std::span<const uint8_t> reply, uint32_t requestCode);
// The command code a reply carries; check its length first.
uint32_t RawReplyCode(std::span<const uint8_t> reply);
// What follows the code; empty for a reply without one.
std::string RawReplyText(std::span<const uint8_t> reply);
// The signed status word after the code; -1, a failure, when the reply is
// too short to hold one.
int32_t RawReplyStatus(std::span<const uint8_t> reply);

}  // namespace Nvx::Hw
