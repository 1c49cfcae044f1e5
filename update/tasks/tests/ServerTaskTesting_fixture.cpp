// Test support of the server task tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "update/tasks/tests/ServerTaskTesting.h"

namespace server_task_testing {

// Writes at most 4095 characters plus the terminator, so a longer record is stored cut and must be
// compared in its cut form. The warning flag, the level and the binary data are dropped.
int LogLines::WriteRecordV(bool, unsigned, const unsigned char*, int, const char* format,
                           va_list args) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    // The lock is released first, so a woken waiter can take the mutex at once.
    changed_.notify_all();
    return 0;
}

size_t LogLines::Count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return CountLocked(text);
}

// The caller must hold mutex_. A record counts only when it equals `text` as a whole; a part of a
// longer record does not match.
size_t LogLines::CountLocked(const std::string& text) const {
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), text));
}

bool LogLines::WaitForCount(const std::string& text, size_t count,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so records logged earlier count too. It uses
    // CountLocked because Count would lock the same non-recursive mutex again.
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(text) >= count; });
}

std::vector<std::string> LogLines::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

Nvx::Hw::binary_object MakeObject(uint32_t type, const std::string& name, uint32_t version,
                                  size_t size, uint8_t seed) {
    Nvx::Hw::binary_object object;
    object.Type = type;
    object.strName = name;
    object.ulVersion = version;
    object.ulAllocSize = 0x10000;
    // Byte i is (i * 7 + seed) modulo 256: seed 1 gives 1, 8, 15. Two different seeds therefore
    // differ at every position.
    for (size_t i = 0; i < size; ++i) object.data.push_back(static_cast<uint8_t>(i * 7 + seed));
    return object;
}

kelm::tools::OfferedObject Offered(uint32_t elemid, uint32_t type, const std::string& name,
                                   size_t size) {
    // Version and data both follow from elemid: 5 gives version 0x01000005 and seed 5. The seed
    // keeps only the low byte, so 1 and 257 share the same data but not the version.
    return {MakeObject(type, name, 0x01000000u + elemid, size, static_cast<uint8_t>(elemid)),
            elemid};
}

// Members are initialised in the order of their declaration: the sandbox exists before the server
// gets a path in it, and the old timings are read before the body replaces them.
ServerTaskTest::ServerTaskTest()
    : sandbox_("kelm-srvtask", platform::testing::TestSandbox::UserFolders::Inside),
      savedTimings_(Zuv::Service::CurrentHttpTimings()),
      server_(sandbox_.Path() / "server") {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    Zuv::Service::HttpTimings timings;
    timings.connect = std::chrono::milliseconds(2000);
    timings.stall = std::chrono::milliseconds(5000);
    // Generous: a resumed download must not give up on a loaded machine.
    timings.retryGiveUp = std::chrono::milliseconds(2000);
    timings.retryPause = std::chrono::milliseconds(10);
    Zuv::Service::SetHttpTimings(timings);
}

ServerTaskTest::~ServerTaskTest() {
    Zuv::Service::SetHttpTimings(savedTimings_);
    if (refusingFd_ >= 0) close(refusingFd_);
}

void ServerTaskTest::SetUp() {
    ASSERT_TRUE(server_.Start());
    database_ = std::make_unique<Zuv::Service::CLocalFirmwareDB>(
        (sandbox_.Path() / "zuv1.bin").wstring(), nullptr);
    // Store and cleaner hold raw pointers, so the database is made first. The members are declared
    // in this order too, which destroys the cleaner first and the database last.
    store_ = std::make_unique<Zuv::Service::CFirmwareLocalStore>(database_.get(), 24, nullptr);
    cleaner_ =
        std::make_unique<Zuv::Service::CLocalStoreCleanerThread>(24, store_.get(), &cleanerLog_);
}

std::vector<kelm::tools::RecordedRequest> ServerTaskTest::RequestsTo(
    const std::string& page) const {
    std::vector<kelm::tools::RecordedRequest> found;
    for (const auto& request : server_.Requests())
        if (request.page == page) found.push_back(request);
    return found;
}

std::wstring ServerTaskTest::DeadAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Later calls reuse the socket and return the same address.
    if (refusingFd_ < 0) {
        refusingFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is still 0 here, which lets the system pick a free one; getsockname then reads
        // it back.
        EXPECT_EQ(bind(refusingFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    socklen_t size = sizeof(address);
    getsockname(refusingFd_, reinterpret_cast<sockaddr*>(&address), &size);
    return L"127.0.0.1:" + std::to_wstring(ntohs(address.sin_port));
}

}  // namespace server_task_testing
