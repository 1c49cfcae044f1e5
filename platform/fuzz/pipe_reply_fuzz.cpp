// Fuzzes the client's reading of a reply: a server of the same user takes a
// call on a real pipe, answers it with arbitrary bytes and hangs up. The
// first two input bytes are the caller's reply limit (up to 64 KiB, so that
// replies of many 4 KiB chunks are tried), the rest is what the server
// sends. The caller gets the reply exactly when it is whole and within its
// limit, "too large" for an announced length over the limit, "no reply" for
// a server that hung up without a byte, and a failure for anything cut short.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/NamedPipe.h"
#include "platform/UniqueFd.h"
#include "platform/testing/TestSandbox.h"

namespace {

using platform::testing::TestSandbox;

constexpr char kPipeName[] = "fuzz-reply-pipe";
constexpr char kRequest[] = "ask";

// A listening socket where the pipe's server would be, made once.
int Listener() {
    static const TestSandbox sandbox("pipe-reply-fuzz", TestSandbox::UserFolders::Inside);
    static const platform::UniqueFd listener = [] {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = platform::PipePath(kPipeName).string();
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd.get() < 0 ||
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd.get(), 1) != 0) {
            std::abort();
        }
        return fd;
    }();
    return listener.get();
}

bool ReceiveExact(int fd, void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::recv(fd, bytes + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Takes one call, reads its request whole (so that the caller's write never
// meets a closed pipe), answers with the bytes raw and hangs up.
void AnswerOnce(const uint8_t* reply, size_t size) {
    const platform::UniqueFd client(::accept4(Listener(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) std::abort();
    unsigned char header[4];
    char request[sizeof kRequest - 1];
    if (!ReceiveExact(client.get(), header, sizeof header) ||
        !ReceiveExact(client.get(), request, sizeof request)) {
        std::abort();
    }
    // A caller that gave up on the reply (too large) closes its end first.
    for (size_t done = 0; done < size;) {
        const ssize_t sent = ::send(client.get(), reply + done, size - done, MSG_NOSIGNAL);
        if (sent <= 0) break;
        done += static_cast<size_t>(sent);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536 + 2) return 0;
    const size_t limit = data[0] | size_t{data[1]} << 8;
    const uint8_t* stream = data + 2;
    const size_t streamSize = size - 2;
    Listener();
    std::thread server(AnswerOnce, stream, streamSize);
    std::string reply;
    const platform::PipeCall call =
        platform::CallPipe(kPipeName, std::string_view(kRequest, sizeof kRequest - 1), reply, limit,
                           platform::Milliseconds(10000));
    server.join();

    platform::PipeCall expected = platform::PipeCall::Failed;
    size_t announced = 0;
    if (streamSize == 0) {
        expected = platform::PipeCall::NoReply;
    } else if (streamSize >= 4) {
        announced = stream[0] | (stream[1] << 8) | (stream[2] << 16) | (size_t{stream[3]} << 24);
        if (announced > limit)
            expected = platform::PipeCall::ReplyTooLarge;
        else if (4 + announced <= streamSize)
            expected = platform::PipeCall::Reply;
    }
    if (call != expected) std::abort();
    if (call == platform::PipeCall::Reply &&
        (reply.size() != announced || std::memcmp(reply.data(), stream + 4, announced) != 0)) {
        std::abort();
    }
    if (call != platform::PipeCall::Reply && !reply.empty()) std::abort();
    return 0;
}
