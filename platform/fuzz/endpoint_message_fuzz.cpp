// Fuzzes how an endpoint reads its messages: a sender of the same user sends
// arbitrary bytes on a real endpoint socket and hangs up its sending side,
// then a second sender sends a proper message without data. The server hands
// the first sender's message to its handler exactly when it is whole and
// within the accepted size, with its code, parameter and data as sent, never
// a message cut short, and always goes on to the second sender.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Endpoint.h"
#include "platform/UniqueFd.h"
#include "platform/testing/TestSandbox.h"

namespace {

using platform::testing::TestSandbox;

constexpr char kTitle[] = "fuzz-endpoint";
constexpr std::uint32_t kLastMessage = 0x7E57;
constexpr std::size_t kHeaderSize = 12;

// One server for the whole run; each input sets the size it accepts.
struct Fixture {
    TestSandbox sandbox{"endpoint-fuzz", TestSandbox::UserFolders::Inside};
    platform::EndpointServer::Options options;
    std::unique_ptr<platform::EndpointServer> server;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// Connects as a sender would, sends the bytes raw and hangs up its sending side.
platform::UniqueFd SendRaw(const std::vector<std::uint8_t>& bytes) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = platform::EndpointPath(kTitle)->string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd.get() < 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::abort();
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent =
            ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) std::abort();
        done += static_cast<std::size_t>(sent);
    }
    ::shutdown(fd.get(), SHUT_WR);
    return fd;
}

std::uint32_t U32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

std::vector<std::uint8_t> Message(std::uint32_t code, std::uint32_t parameter,
                                  const std::string& data) {
    std::vector<std::uint8_t> bytes(kHeaderSize);
    const std::uint32_t fields[3] = {code, parameter, static_cast<std::uint32_t>(data.size())};
    for (int field = 0; field < 3; ++field)
        for (int i = 0; i < 4; ++i)
            bytes[field * 4 + i] = static_cast<std::uint8_t>(fields[field] >> (8 * i));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Fuzz inputs stay far below what a socket buffers, so the send never waits.
    if (size < 1 || size > 65536) return 0;
    // Up to four chunks of the reader, so that data arriving in pieces is tried.
    const std::uint32_t limit = std::uint32_t{data[0]} * 64;
    const std::vector<std::uint8_t> stream(data + 1, data + size);
    // The last message carries a number the input cannot know in advance.
    static std::uint32_t round = 0;
    const std::uint32_t lastParameter = ++round;

    Fixture& fixture = TheFixture();
    fixture.server.reset();
    fixture.options.maxDataLength = limit;
    fixture.server = std::make_unique<platform::EndpointServer>(kTitle, fixture.options);

    bool firstIsWhole = false;
    if (stream.size() >= kHeaderSize) {
        const std::uint32_t announced = U32(stream.data() + 8);
        firstIsWhole = announced <= limit && kHeaderSize + announced <= stream.size();
    }
    const platform::UniqueFd first = SendRaw(stream);
    // No data, so that it fits whatever size the server accepts.
    const platform::UniqueFd last = SendRaw(Message(kLastMessage, lastParameter, ""));

    platform::Event stop;
    std::vector<platform::EndpointMessage> handled;
    const bool served = fixture.server->Run(stop, [&](const platform::EndpointMessage& message) {
        handled.push_back(message);
        if (message.message == kLastMessage && message.parameter == lastParameter) stop.Set();
        return std::optional<std::uint32_t>(1);
    });
    if (!served || handled.size() != (firstIsWhole ? 2u : 1u)) std::abort();
    if (firstIsWhole) {
        const platform::EndpointMessage& message = handled.front();
        const std::uint32_t announced = U32(stream.data() + 8);
        if (message.message != U32(stream.data()) || message.parameter != U32(stream.data() + 4) ||
            message.data.size() != announced ||
            !std::equal(message.data.begin(), message.data.end(), stream.begin() + kHeaderSize)) {
            std::abort();
        }
    }
    const platform::EndpointMessage& end = handled.back();
    if (end.message != kLastMessage || end.parameter != lastParameter) std::abort();
    return 0;
}
