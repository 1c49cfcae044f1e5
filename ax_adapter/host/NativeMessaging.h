// The browser's native-messaging framing: each message is a 32-bit length in
// the machine's byte order followed by that many bytes of UTF-8 JSON. The
// decoder takes bytes as they come, in pieces of any size, and gives whole
// messages; a length over its limit is refused before anything is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace AxPraxo::Host {

// Messages a page may send are small; anything near this is not one of ours.
inline constexpr size_t kMaxIncomingMessage = 64 * 1024;
// The browser takes messages of up to 1 MiB from a host.
inline constexpr size_t kMaxOutgoingMessage = 1024 * 1024;

class NativeMessageDecoder {
public:
    explicit NativeMessageDecoder(size_t limit = kMaxIncomingMessage) : limit_(limit) {}

    void Append(std::span<const uint8_t> bytes);
    // The next whole message, if one is there.
    std::optional<std::string> Next();
    // A length over the limit arrived: the stream cannot be followed any further.
    bool TooLong() const { return tooLong_; }
    // Bytes of an unfinished message are waiting.
    bool HasPartial() const { return !buffer_.empty(); }

private:
    size_t limit_;
    std::string buffer_;
    bool tooLong_ = false;
};

// The framed form of one message.
std::string EncodeNativeMessage(std::string_view json);

// Writes whole framed messages to a descriptor, one at a time from any thread.
class NativeMessageWriter {
public:
    explicit NativeMessageWriter(int fd) : fd_(fd) {}
    // False when the message is over the browser's limit or cannot be written.
    bool Write(std::string_view json);

private:
    int fd_;
    std::mutex mutex_;
};

}  // namespace AxPraxo::Host
