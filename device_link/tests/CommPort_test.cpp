// The device link's serial port over real pseudo-terminals plugged into a
// port namespace of its own; the test holds the device end (the master).
#include "device_link/CommPort.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_link/tests/PortChecks.h"
#include "platform/Clock.h"
#include "platform/PortNamespace.h"
#include "platform/Pty.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

CommTiming FastTiming() {
    CommTiming timing;
    timing.writeTimeout = 100ms;
    timing.watchPeriod = 5ms;
    timing.reopenPause = 10ms;
    return timing;
}

// Polls a condition that another thread makes true; the bound only keeps a
// broken build from hanging.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = platform::SteadyNow() + 10s;
    while (platform::SteadyNow() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

void DeviceSends(platform::PtyPair& pty, const std::string& bytes) {
    ASSERT_EQ(::write(pty.MasterFd(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
}

std::string DeviceReceives(platform::PtyPair& pty, size_t size) {
    std::string got;
    while (got.size() < size) {
        pollfd p{pty.MasterFd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buffer[256];
        ssize_t n = ::read(pty.MasterFd(), buffer, std::min(sizeof buffer, size - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Whether the thread sleeps in poll, as a read waiting for the line does.
bool SleepsInPoll(pid_t thread) {
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    file >> number;  // "running" while it runs
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

// Runs `read` on a thread of its own and `action` once that read waits for
// the line; the read's status.
int StatusOfAReadDuring(const std::function<int()>& read, const std::function<void()>& action) {
    std::atomic<pid_t> readerThread{0};
    int status = -1;
    std::thread reader([&] {
        readerThread = ::gettid();
        status = read();
    });
    EXPECT_TRUE(Eventually([&] { return readerThread && SleepsInPoll(readerThread); }))
        << "the read never waited";
    action();
    reader.join();
    return status;
}

// The status of an endless byte read that is already waiting when `action` runs.
int StatusOfAReadDuring(CCommPort& port, const std::function<void()>& action) {
    return StatusOfAReadDuring(
        [&port] {
            uint8_t byte;
            uint32_t count;
            return port.ReadByte(&byte, &count, nullptr, CCommPort::kInfiniteTimeout);
        },
        action);
}

// A new device on the node of `gone`, whose line `port` has lost: a
// pseudo-terminal's number is free again once nobody holds either end, and a
// new pair takes the lowest free number. Null when another process took that
// number meanwhile.
std::unique_ptr<platform::PtyPair> PtyOnNode(CCommPort& port,
                                             std::unique_ptr<platform::PtyPair> gone) {
    const std::string path = gone->SlavePath();
    gone.reset();
    // The watch thread lets the lost descriptor go before it tries to reopen.
    if (!Eventually([&] { return port.GetHandle() == CCommPort::kInvalidHandle; })) return nullptr;
    std::vector<std::unique_ptr<platform::PtyPair>> lower;
    for (int tries = 0; tries < 64; ++tries) {
        auto pty = std::make_unique<platform::PtyPair>();
        if (pty->SlavePath() == path) return pty;
        lower.push_back(std::move(pty));
    }
    return nullptr;
}

}  // namespace

class CommPortTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KELM_RUNTIME_DIR", (base_ / "rt").c_str(), 1); }

    // Plugs the device in under `name`.
    static void Plug(const char* name, platform::PtyPair& pty) {
        platform::SetPortLink(name, pty.SlavePath());
    }

    static bool OpenPort(CCommPort& port, const char* name, int readLength = 1) {
        return port.Open(name, 115200, 8, 0, 2, readLength);
    }

    platform::testing::TestSandbox sandbox_{"kelm-comm"};
    const fs::path base_ = sandbox_.Path();
};

TEST_F(CommPortTest, MapsPortNamesToPaths) {
    const std::string ports = (base_ / "rt" / "ports").string();
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"COM5", ports + "/COM5"},
        {"com5", ports + "/COM5"},
        {"\\\\.\\COM12", ports + "/COM12"},
        {"port7", "port7"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"COMX", ""},
        {"COM1/../../etc", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CCommPort::PortPathFor(c.name), c.path) << c.name;
}

TEST_F(CommPortTest, BytesFlowBothWaysThroughANamespacePort) {
    platform::PtyPair pty;
    Plug("COM7", pty);
    CCommPort port(false, FastTiming());
    EXPECT_EQ(port.GetPortPath(), nullptr);
    ASSERT_TRUE(OpenPort(port, "com7"));
    EXPECT_EQ(std::string(port.GetPortPath()), (base_ / "rt" / "ports" / "COM7").string());
    EXPECT_GE(port.GetHandle(), 0);

    DeviceSends(pty, "\xB4Z");
    uint8_t byte = 0;
    uint32_t count = 0;
    ASSERT_EQ(port.ReadByte(&byte, &count, nullptr, 2000), CCommPort::kReadOk);
    EXPECT_EQ(byte, 0xB4);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(port.ReadByte(&byte, &count, nullptr, CCommPort::kInfiniteTimeout),
              CCommPort::kReadOk);
    EXPECT_EQ(byte, 'Z');

    ASSERT_TRUE(port.Write("hello", 5));
    EXPECT_EQ(DeviceReceives(pty, 5), "hello");
    EXPECT_EQ(port.TakeBytesWritten(), 5u);
    EXPECT_EQ(port.TakeBytesWritten(), 0u);

    platform::SerialSettings dcb;
    ASSERT_TRUE(port.GetDcb(&dcb));
    EXPECT_EQ(dcb.baudRate, 115200u);
    EXPECT_EQ(dcb.stopBits, 2);
    EXPECT_FALSE(dcb.ctsFlow);
    EXPECT_FALSE(dcb.dtr);
}

TEST_F(CommPortTest, OpenFailsForWhatCannotBeOpened) {
    platform::PtyPair pty;
    Plug("COM2", pty);
    CCommPort port(false, FastTiming());
    EXPECT_FALSE(OpenPort(port, "COM3")) << "no such port in the namespace";
    EXPECT_FALSE(OpenPort(port, "COMX"));
    EXPECT_FALSE(OpenPort(port, (base_ / "nothing").c_str()));
    EXPECT_FALSE(port.Open(nullptr, 115200, 8, 0, 2, 1));
    EXPECT_FALSE(port.Open("COM2", 14400, 8, 0, 2, 1)) << "a rate the line does not have";
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(port.Open("COM2", 921600, 8, 0, 0, 1));
}

TEST_F(CommPortTest, AFailedOpenDoesNotLeaveThePreviousPortInUse) {
    platform::PtyPair pty;
    Plug("COM3", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM3"));
    DeviceSends(pty, "3");
    EXPECT_FALSE(OpenPort(port, "COM5"));
    EXPECT_EQ(port.GetHandle(), CCommPort::kInvalidHandle);
    EXPECT_EQ(port.GetPortPath(), nullptr);
    uint8_t byte;
    uint32_t count;
    EXPECT_EQ(port.ReadByte(&byte, &count, nullptr, 10), CCommPort::kReadClosed);
    EXPECT_FALSE(port.Write("5", 1));
    // COM3 is still kept in the table for its next Open.
    EXPECT_FALSE(DeviceIsFree(pty.SlavePath()));
    ASSERT_TRUE(OpenPort(port, "COM3"));
    ASSERT_EQ(port.ReadByte(&byte, &count, nullptr, 2000), CCommPort::kReadOk);
    EXPECT_EQ(byte, '3');
}

TEST_F(CommPortTest, ReadByteTimesOutWithNothingRead) {
    platform::PtyPair pty;
    Plug("COM1", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM1"));
    uint8_t byte = 0;
    uint32_t count = 99;
    const auto start = platform::SteadyNow();
    EXPECT_EQ(port.ReadByte(&byte, &count, nullptr, 100), CCommPort::kReadTimeout);
    EXPECT_GE(platform::SteadyNow() - start, 100ms);
    EXPECT_EQ(count, 0u);
}

TEST_F(CommPortTest, StopEventEndsAReadBeforeOrDuringIt) {
    platform::PtyPair pty;
    Plug("COM1", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM1"));
    uint8_t byte = 0;
    uint32_t count = 99;

    // Already set: nothing is read, so the waiting byte is still there afterwards.
    DeviceSends(pty, "X");
    platform::Event stop(platform::Event::Mode::ManualReset, true);
    EXPECT_EQ(port.ReadByte(&byte, &count, &stop, CCommPort::kInfiniteTimeout),
              CCommPort::kReadStopped);
    EXPECT_EQ(count, 99u);
    stop.Reset();
    ASSERT_EQ(port.ReadByte(&byte, &count, &stop, 2000), CCommPort::kReadOk);
    EXPECT_EQ(byte, 'X');

    platform::Event later(platform::Event::Mode::AutoReset);
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        later.Set();
    });
    EXPECT_EQ(port.ReadByte(&byte, &count, &later, CCommPort::kInfiniteTimeout),
              CCommPort::kReadStopped);
    stopper.join();
    EXPECT_EQ(count, 0u);
}

TEST_F(CommPortTest, FarEndClosingIsPortLost) {
    platform::PtyPair pty;
    Plug("COM1", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM1"));
    EXPECT_EQ(StatusOfAReadDuring(port, [&] { pty.CloseMaster(); }), CCommPort::kReadPortLost);
    // Every read reports the loss until the port is back.
    uint8_t byte;
    uint32_t count;
    EXPECT_EQ(port.ReadByte(&byte, &count, nullptr, 50), CCommPort::kReadPortLost);
    EXPECT_FALSE(port.Write("x", 1));
}

TEST_F(CommPortTest, ALostPortIsReopenedWhenItsDeviceComesBackOnTheSameNode) {
    auto first = std::make_unique<platform::PtyPair>();
    Plug("COM7", *first);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM7"));
    ASSERT_EQ(port.SetBaudRate(57600), 1u);
    ASSERT_TRUE(port.SetCtsFlow(true));

    const std::string node = first->SlavePath();
    first->CloseMaster();
    uint8_t byte = 0;
    uint32_t count = 0;
    EXPECT_EQ(port.ReadByte(&byte, &count, nullptr, CCommPort::kInfiniteTimeout),
              CCommPort::kReadPortLost);

    const auto back = PtyOnNode(port, std::move(first));
    if (!back) GTEST_SKIP() << "another process took " << node;
    ASSERT_TRUE(Eventually([&] {
        uint8_t b;
        uint32_t c;
        return port.ReadByte(&b, &c, nullptr, 0) != CCommPort::kReadPortLost;
    }));

    DeviceSends(*back, "B");
    ASSERT_EQ(port.ReadByte(&byte, &count, nullptr, 2000), CCommPort::kReadOk);
    EXPECT_EQ(byte, 'B');
    ASSERT_TRUE(port.Write("ok", 2));
    EXPECT_EQ(DeviceReceives(*back, 2), "ok");
    // The settings made before the loss hold again.
    platform::SerialSettings dcb;
    ASSERT_TRUE(port.GetDcb(&dcb));
    EXPECT_EQ(dcb.baudRate, 57600u);
    EXPECT_TRUE(dcb.ctsFlow);

    // The shared table now holds the new descriptor: the next Open reuses it.
    const int handle = port.GetHandle();
    port.Close();
    ASSERT_TRUE(OpenPort(port, "COM7"));
    EXPECT_EQ(port.GetHandle(), handle);
}

// The device is unplugged and another one takes its name: the port stays
// lost, the newcomer is never opened and gets nothing, and only a new open
// reaches it.
TEST_F(CommPortTest, ALostPortIsNeverReopenedOntoAnotherDeviceThatTookItsName) {
    struct Case {
        const char* what;
        std::function<void(platform::PtyPair& first)> unplug;
    };
    const Case cases[] = {
        {"the device's line goes", [](platform::PtyPair& first) { first.CloseMaster(); }},
        {"the removal is seen while the line still answers",
         [](platform::PtyPair&) { EXPECT_TRUE(CCommPort::AbortSharedByName("COM7")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::PtyPair first;
        Plug("COM7", first);
        CCommPort port(false, FastTiming());
        ASSERT_TRUE(OpenPort(port, "COM7"));
        c.unplug(first);
        uint8_t byte = 0;
        uint32_t count = 0;
        ASSERT_NE(port.ReadByte(&byte, &count, nullptr, CCommPort::kInfiniteTimeout),
                  CCommPort::kReadOk);

        platform::PtyPair second;
        Plug("COM7", second);
        // Give the watch thread many chances to (wrongly) reopen it.
        for (int look = 0; look < 30; ++look) {
            std::this_thread::sleep_for(2 * FastTiming().reopenPause);
            ASSERT_TRUE(DeviceIsFree(second.SlavePath())) << "the newcomer was opened";
        }
        EXPECT_FALSE(port.Write("erase", 5));
        EXPECT_NE(port.ReadByte(&byte, &count, nullptr, 0), CCommPort::kReadOk);
        pollfd p{second.MasterFd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "the newcomer received something";

        port.Close();
        ASSERT_TRUE(OpenPort(port, "COM7")) << "a new open reaches the newcomer";
        DeviceSends(second, "!");
        EXPECT_EQ(port.ReadByte(&byte, &count, nullptr, 2000), CCommPort::kReadOk);
        EXPECT_EQ(byte, '!');
    }
}

TEST_F(CommPortTest, PortClosedWhileLostIsOpenedAfreshNextTime) {
    platform::PtyPair first;
    Plug("COM7", first);
    CCommPort port(false, FastTiming());
    port.SetPortName("COM7");
    ASSERT_TRUE(port.OpenConfigured());
    first.CloseMaster();
    // The watch thread has given the lost descriptor up; the link still
    // leads nowhere, so it cannot reopen.
    ASSERT_TRUE(Eventually([&] { return port.GetHandle() == CCommPort::kInvalidHandle; }));
    port.Close();

    platform::PtyPair second;
    Plug("COM7", second);
    ASSERT_TRUE(port.OpenConfigured()) << "the dead descriptor in the table must not be reused";
    DeviceSends(second, "!");
    uint8_t byte;
    uint32_t count;
    ASSERT_EQ(port.ReadByte(&byte, &count, nullptr, 2000), CCommPort::kReadOk);
    EXPECT_EQ(byte, '!');
}

TEST_F(CommPortTest, ClosingALostPortStopsTheReopen) {
    platform::PtyPair first;
    Plug("COM7", first);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM7"));
    first.CloseMaster();
    uint8_t byte;
    uint32_t count;
    ASSERT_EQ(port.ReadByte(&byte, &count, nullptr, CCommPort::kInfiniteTimeout),
              CCommPort::kReadPortLost);
    EXPECT_EQ(port.CloseSharedByName("COM7"), 0);
    EXPECT_EQ(port.GetHandle(), CCommPort::kInvalidHandle);

    platform::PtyPair second;
    Plug("COM7", second);
    // Give the watch thread many chances to (wrongly) reopen it.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(port.GetHandle(), CCommPort::kInvalidHandle);
    EXPECT_TRUE(DeviceIsFree(second.SlavePath()));
}

TEST_F(CommPortTest, WriteGivesUpWhenNobodyReads) {
    platform::PtyPair pty;
    Plug("COM1", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM1"));
    std::vector<uint8_t> big(1 << 20, 0xA5);
    EXPECT_FALSE(port.Write(big.data(), static_cast<uint32_t>(big.size())));
    uint32_t written = port.TakeBytesWritten();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
}

TEST_F(CommPortTest, SecondObjectCannotOpenADeviceInUse) {
    platform::PtyPair pty;
    Plug("COM1", pty);
    CCommPort first(false, FastTiming());
    ASSERT_TRUE(OpenPort(first, "COM1"));
    // Constructing clears the shared table, so this one must open the device itself.
    CCommPort second(false, FastTiming());
    EXPECT_FALSE(OpenPort(second, "COM1"));
    EXPECT_FALSE(OpenPort(second, pty.SlavePath().c_str())) << "the same device under its own path";
    EXPECT_EQ(second.LastError(), static_cast<uint32_t>(EWOULDBLOCK));
}

TEST_F(CommPortTest, ClosedPortKeepsItsDescriptorForTheNextOpen) {
    platform::PtyPair pty;
    Plug("COM4", pty);
    {
        CCommPort port(false, FastTiming());
        port.SetPortName("COM4");
        ASSERT_TRUE(port.OpenConfigured());
        EXPECT_TRUE(port.IsOpen());
        const int handle = port.GetHandle();

        port.Close();
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.GetHandle(), handle);
        EXPECT_FALSE(DeviceIsFree(pty.SlavePath()));

        // Were the descriptor not reused, the exclusive lock would refuse this open.
        ASSERT_TRUE(port.OpenConfigured());
        EXPECT_EQ(port.GetHandle(), handle);
        port.Close();
    }
    // Destroying the port closes every shared descriptor.
    EXPECT_TRUE(DeviceIsFree(pty.SlavePath()));
}

TEST_F(CommPortTest, CloseHandleReleasesTheDeviceAndEndsAReader) {
    platform::PtyPair pty;
    Plug("COM4", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM4"));
    EXPECT_EQ(StatusOfAReadDuring(port, [&] { EXPECT_TRUE(port.CloseHandle()); }),
              CCommPort::kReadClosed);
    EXPECT_FALSE(port.CloseHandle());
    EXPECT_EQ(port.GetPortPath(), nullptr);
    EXPECT_TRUE(DeviceIsFree(pty.SlavePath()));
    // The table no longer offers it: the next Open opens the device anew.
    ASSERT_TRUE(OpenPort(port, "COM4"));
}

TEST_F(CommPortTest, CloseSharedByNameMatchesTheExactPort) {
    platform::PtyPair com10, com1;
    Plug("COM10", com10);
    Plug("COM1", com1);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM10"));  // first in the table
    ASSERT_TRUE(OpenPort(port, "COM1"));   // COM10 stays open in the table

    EXPECT_EQ(port.CloseSharedByName("COM99"), -1);
    EXPECT_EQ(port.CloseSharedByName("COM"), -1);
    EXPECT_EQ(port.CloseSharedByName(nullptr), -1);
    EXPECT_EQ(port.CloseSharedByName("COM1"), 0);
    EXPECT_TRUE(DeviceIsFree(com1.SlavePath()));
    EXPECT_FALSE(DeviceIsFree(com10.SlavePath())) << "COM1 must not close COM10";
    EXPECT_EQ(port.GetHandle(), CCommPort::kInvalidHandle) << "it was this object's port";
    EXPECT_EQ(port.CloseSharedByName("COM1"), -1);

    EXPECT_EQ(port.CloseSharedByName("\\\\.\\COM10"), 0);
    EXPECT_TRUE(DeviceIsFree(com10.SlavePath()));
}

TEST_F(CommPortTest, CloseAllSharedClosesEveryKeptPort) {
    platform::PtyPair a, b;
    Plug("COM1", a);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM1"));
    ASSERT_TRUE(OpenPort(port, b.SlavePath().c_str()));
    port.CloseAllShared();
    EXPECT_EQ(port.GetHandle(), CCommPort::kInvalidHandle);
    EXPECT_TRUE(DeviceIsFree(a.SlavePath()));
    EXPECT_TRUE(DeviceIsFree(b.SlavePath()));
}

TEST_F(CommPortTest, SetBaudRateStoresTheRateAndReportsTheCurrentOneForZero) {
    platform::PtyPair pty;
    Plug("COM3", pty);
    CCommPort port(false, FastTiming());
    // Before the port is open: refused, but the rate is kept for OpenConfigured.
    EXPECT_EQ(port.SetBaudRate(57600), 0u);
    ASSERT_TRUE(port.OpenConfigured()) << "COM3 is the default name";
    platform::SerialSettings dcb;
    ASSERT_TRUE(port.GetDcb(&dcb));
    EXPECT_EQ(dcb.baudRate, 57600u);

    EXPECT_EQ(port.SetBaudRate(0), 57600u);
    ASSERT_TRUE(port.GetDcb(&dcb));
    EXPECT_EQ(dcb.baudRate, 57600u) << "0 changes nothing on the line";

    EXPECT_EQ(port.SetBaudRate(921600), 1u);
    EXPECT_EQ(port.SetBaudRate(14400), 0u);
    ASSERT_TRUE(port.GetDcb(&dcb));
    EXPECT_EQ(dcb.baudRate, 921600u);
}

TEST_F(CommPortTest, LineControlNeedsAnOpenPortButNoModemLines) {
    platform::PtyPair pty;
    Plug("COM3", pty);
    CCommPort port(false, FastTiming());
    EXPECT_FALSE(port.SetDtr(false));
    EXPECT_FALSE(port.SetRts(false));
    EXPECT_FALSE(port.SetCtsFlow(false));
    EXPECT_FALSE(port.ClearInput());
    EXPECT_FALSE(port.Write("x", 1));
    uint8_t byte;
    uint32_t count;
    EXPECT_EQ(port.ReadByte(&byte, &count, nullptr, 10), CCommPort::kReadClosed);

    ASSERT_TRUE(OpenPort(port, "COM3"));
    // A pseudo-terminal has no modem lines; that is not a failure.
    EXPECT_TRUE(port.SetDtr(true));
    EXPECT_TRUE(port.SetRts(false));
    EXPECT_TRUE(port.SetCtsFlow(true));
    platform::SerialSettings dcb;
    ASSERT_TRUE(port.GetDcb(&dcb));
    EXPECT_TRUE(dcb.dtr);
    EXPECT_FALSE(dcb.rts);
    EXPECT_TRUE(dcb.ctsFlow);
    EXPECT_TRUE(port.SetCtsFlow(false));

    DeviceSends(pty, "stale");
    pollfd p{port.GetHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_TRUE(port.ClearInput());
    EXPECT_EQ(port.ReadByte(&byte, &count, nullptr, 30), CCommPort::kReadTimeout);
}

TEST_F(CommPortTest, ReadBlockCollectsTheReadLengthOrWhatCameInTime) {
    platform::PtyPair pty;
    Plug("COM5", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM5", 4));
    std::vector<uint8_t> data;
    uint32_t count = 0;

    std::thread device([&] {
        DeviceSends(pty, "ab");
        std::this_thread::sleep_for(10ms);
        DeviceSends(pty, "cdef");
    });
    EXPECT_EQ(port.ReadBlockNoStop(&data, &count, 2000), CCommPort::kReadOk);
    device.join();
    EXPECT_EQ(std::string(data.begin(), data.end()), "abcd");
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(port.TakeBytesRead(), 4u);

    // Two bytes ("ef") are left: the time passes with them collected.
    EXPECT_EQ(port.ReadBlockNoStop(&data, &count, 30), CCommPort::kReadTimeout);
    EXPECT_EQ(std::string(data.begin(), data.end()), "ef");
    EXPECT_EQ(count, 2u);

    platform::Event stop(platform::Event::Mode::ManualReset, true);
    EXPECT_EQ(port.ReadBlock(&data, &count, &stop, 1000), CCommPort::kReadStopped);
}

// ---- the read-ahead: bytes read from the line before they are asked for ----

// Leaves "B" read ahead: both bytes come in one read, the first is handed out.
void LeaveOneByteReadAhead(CCommPort& port, platform::PtyPair& pty) {
    DeviceSends(pty, "AB");
    uint8_t byte = 0;
    uint32_t count = 0;
    ASSERT_EQ(port.ReadByte(&byte, &count, nullptr, 2000), CCommPort::kReadOk);
    ASSERT_EQ(byte, 'A');
}

// The next byte read, or '?' when none comes.
char NextByte(CCommPort& port) {
    uint8_t byte = 0;
    uint32_t count = 0;
    return port.ReadByte(&byte, &count, nullptr, 2000) == CCommPort::kReadOk ? char(byte) : '?';
}

TEST_F(CommPortTest, BytesReadAheadComeOutInOrderByteAndBlockReadsAlike) {
    platform::PtyPair pty;
    Plug("COM5", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM5", 3));
    DeviceSends(pty, "abcd");
    EXPECT_EQ(NextByte(port), 'a');
    std::vector<uint8_t> data;
    uint32_t count = 0;
    // The block takes what was read ahead first, then the line.
    std::thread device([&] { DeviceSends(pty, "ef"); });
    EXPECT_EQ(port.ReadBlockNoStop(&data, &count, 2000), CCommPort::kReadOk);
    device.join();
    EXPECT_EQ(std::string(data.begin(), data.end()), "bcd");
    EXPECT_EQ(NextByte(port), 'e');
    EXPECT_EQ(NextByte(port), 'f');
}

TEST_F(CommPortTest, PurgedInputTakesWhatWasReadAheadWithIt) {
    platform::PtyPair pty;
    Plug("COM5", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM5"));
    LeaveOneByteReadAhead(port, pty);
    ASSERT_TRUE(port.ClearInput());
    DeviceSends(pty, "C");
    EXPECT_EQ(NextByte(port), 'C');
}

TEST_F(CommPortTest, APurgeWhileAReadWaitsKeepsWhatArrivesAfterIt) {
    platform::PtyPair pty;
    Plug("COM5", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM5"));
    uint8_t byte = 0;
    struct Case {
        const char* what;
        std::function<int()> read;
    };
    const Case cases[] = {
        {"byte read",
         [&] {
             uint32_t count = 0;
             return port.ReadByte(&byte, &count, nullptr, 5000);
         }},
        {"chunk read",
         [&] {
             const uint8_t* data = nullptr;
             size_t count = 0;
             const int status = port.ReadChunk(&data, &count, nullptr, 5000);
             if (count > 0) byte = data[0];
             return status;
         }},
    };
    // The byte leaves the device only once the purge is over.
    const auto purgeThenByte = [&] {
        EXPECT_TRUE(port.ClearInput());
        DeviceSends(pty, "\x42");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        byte = 0;
        EXPECT_EQ(StatusOfAReadDuring(c.read, purgeThenByte), CCommPort::kReadOk);
        EXPECT_EQ(byte, 0x42);
    }
}

TEST_F(CommPortTest, ANewOpenOfTheKeptPortStartsWithoutWhatWasReadAhead) {
    platform::PtyPair pty;
    Plug("COM5", pty);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM5"));
    LeaveOneByteReadAhead(port, pty);
    const int handle = port.GetHandle();
    port.Close();
    ASSERT_TRUE(OpenPort(port, "COM5"));
    ASSERT_EQ(port.GetHandle(), handle);  // the same descriptor, a new session
    DeviceSends(pty, "C");
    EXPECT_EQ(NextByte(port), 'C');
}

TEST_F(CommPortTest, APortLostAndReopenedStartsWithoutWhatWasReadAhead) {
    auto first = std::make_unique<platform::PtyPair>();
    Plug("COM7", *first);
    CCommPort port(false, FastTiming());
    ASSERT_TRUE(OpenPort(port, "COM7"));
    LeaveOneByteReadAhead(port, *first);

    // Nothing is read while the port is lost and reopened.
    const std::string node = first->SlavePath();
    first->CloseMaster();
    const auto back = PtyOnNode(port, std::move(first));
    if (!back) GTEST_SKIP() << "another process took " << node;
    // Held by the port once the loss has been seen; in use once the reopen is complete.
    ASSERT_TRUE(Eventually([&] { return !DeviceIsFree(node); }));
    ASSERT_TRUE(Eventually([&] {
        uint8_t byte;
        uint32_t count;
        return port.ReadByte(&byte, &count, nullptr, 0) != CCommPort::kReadPortLost;
    }));
    DeviceSends(*back, "C");
    EXPECT_EQ(NextByte(port), 'C');
}

TEST(CommPortDeathTest, GuardsAgainstProgrammingErrors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CCommPort port(false);
            port.GetDcb(nullptr);
        },
        "0 != pDcb");
    EXPECT_DEATH(
        {
            CCommPort port(false);
            port.SetReadLength(0);
            port.Open("COM1", 115200, 8, 0, 2, 1);
        },
        "m_nReadBuffLen > 0");
}
