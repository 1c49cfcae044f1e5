// Fuzzes the request framing of the pipes: a client of the same user sends
// arbitrary bytes on a real pipe and hangs up, then a second client sends a
// proper request. The first two input bytes are the server's limit (up to
// 64 KiB, so that messages of many 4 KiB chunks are tried), the rest is what
// the first client sends. The server hands out the first client's first message
// exactly when it is whole and within the limit, reports an announced length
// over the limit, never hands out a message cut short by the hang-up, and
// always goes on to the second client.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/NamedPipe.h"
#include "platform/UniqueFd.h"
#include "platform/testing/TestSandbox.h"

namespace {

using platform::testing::TestSandbox;

constexpr char kPipeName[] = "fuzz-pipe";

platform::PipeServer& Server() {
    static const TestSandbox sandbox("pipe-framing-fuzz", TestSandbox::UserFolders::Inside);
    static platform::PipeServer server;
    if (!server.IsOpen() && !server.Create(kPipeName)) std::abort();
    return server;
}

// Connects as a client would and sends the bytes raw, then hangs up its sending side.
platform::UniqueFd SendRaw(const uint8_t* data, size_t size) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = platform::PipePath(kPipeName).string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd.get() < 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::abort();
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t sent = ::send(fd.get(), data + done, size - done, MSG_NOSIGNAL);
        if (sent <= 0) std::abort();
        done += static_cast<size_t>(sent);
    }
    ::shutdown(fd.get(), SHUT_WR);
    return fd;
}

using Status = platform::PipeServer::RequestStatus;

Status Next(std::string& message, size_t limit) {
    return Server().NextRequest(message, limit, platform::Milliseconds(5000), {}).status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Fuzz inputs stay far below what a socket buffers, so the send never waits.
    if (size < 2 || size > 65536 + 2) return 0;
    const size_t limit = data[0] | size_t{data[1]} << 8;
    const uint8_t* stream = data + 2;
    const size_t streamSize = size - 2;
    Server();
    const platform::UniqueFd client = SendRaw(stream, streamSize);
    static const unsigned char kSentinel[] = {3, 0, 0, 0, 'e', 'n', 'd'};
    const platform::UniqueFd next = SendRaw(kSentinel, sizeof kSentinel);

    std::string message;
    if (streamSize >= 4) {
        const size_t announced =
            stream[0] | (stream[1] << 8) | (stream[2] << 16) | (size_t{stream[3]} << 24);
        if (announced > limit) {
            if (Next(message, limit) != Status::TooLarge) std::abort();
        } else if (4 + announced <= streamSize) {
            if (Next(message, limit) != Status::Request || message.size() != announced ||
                std::memcmp(message.data(), stream + 4, announced) != 0) {
                std::abort();
            }
        }
    }
    // Over any limit the input gives, so that a first message cut short is
    // dropped for its hang-up, never refused for its length.
    if (Next(message, 65536) != Status::Request || message != "end") std::abort();
    Server().Disconnect();
    return 0;
}
