// Fuzzes the message framing of the pipes: a client of the same user sends
// arbitrary bytes on a real pipe and hangs up; the server reads messages under
// a limit until the stream ends. Every message read is whole and within the
// limit, and a message cut short by the hang-up is never handed out.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Fuzz inputs stay far below what a socket buffers, so the send never waits.
    if (size < 1 || size > 65536) return 0;
    const size_t limit = size_t{data[0]} * 16;
    platform::PipeServer& server = Server();
    const platform::UniqueFd client = SendRaw(data + 1, size - 1);
    if (server.Accept({}).status != platform::PipeServer::AcceptStatus::Connected) std::abort();

    size_t consumed = 0;
    std::string message;
    while (server.ReadMessage(message, limit, {}, platform::Milliseconds(5000)) ==
           platform::PipeIo::Ok) {
        if (message.size() > limit) std::abort();
        consumed += 4 + message.size();
        if (consumed > size - 1 || std::memcmp(message.data(), data + 1 + consumed - message.size(),
                                               message.size()) != 0) {
            std::abort();
        }
    }
    server.Disconnect();
    return 0;
}
