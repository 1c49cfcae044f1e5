/*
 * Splits a byte stream into length-prefixed messages and writes such messages out. Append collects
 * bytes and Next cuts off one message per call, so a caller repeats Next until it gives nothing;
 * after a length over the limit the decoder stays stopped.
 */
#include "ax_adapter/host/NativeMessaging.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace AxPraxo::Host {

void NativeMessageDecoder::Append(std::span<const uint8_t> bytes) {
    if (tooLong_) return;
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> NativeMessageDecoder::Next() {
    if (tooLong_ || buffer_.size() < sizeof(uint32_t)) return std::nullopt;
    uint32_t length = 0;
    std::memcpy(&length, buffer_.data(), sizeof length);
    if (length > limit_) {
        tooLong_ = true;
        buffer_.clear();
        return std::nullopt;
    }
    // The subtraction cannot wrap, as four bytes are known to be there. With 10 bytes held and a
    // length of 8, the 6 left are too few and the message waits.
    if (buffer_.size() - sizeof length < length) return std::nullopt;
    std::string message = buffer_.substr(sizeof length, length);
    buffer_.erase(0, sizeof length + length);
    return message;
}

std::string EncodeNativeMessage(std::string_view json) {
    const auto length = static_cast<uint32_t>(json.size());
    std::string framed(sizeof length, '\0');
    std::memcpy(framed.data(), &length, sizeof length);
    framed.append(json);
    return framed;
}

bool NativeMessageWriter::Write(std::string_view json) {
    // This limit also keeps the size within the 32-bit length.
    if (json.size() > kMaxOutgoingMessage) return false;
    const std::string framed = EncodeNativeMessage(json);
    // Held for the whole frame, since one write may take only part of it and another thread's
    // bytes must not come between.
    std::lock_guard lock(mutex_);
    size_t done = 0;
    while (done < framed.size()) {
        const ssize_t n = ::write(fd_, framed.data() + done, framed.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace AxPraxo::Host
