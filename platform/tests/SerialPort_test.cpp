// The serial line over real pseudo-terminals: the test holds the master end
// where a device would sit.
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pty.h"

using namespace std::chrono_literals;
using platform::Event;
using platform::SerialIo;
using platform::SerialPort;
using platform::SerialSettings;
using platform::SerialStatus;

namespace {

// Returns null when the open fails. EXPECT is used because ASSERT cannot stand in a function that
// returns a value, so each caller asserts the pointer before using it.
std::unique_ptr<SerialPort> OpenOrFail(const std::string& path) {
    std::error_code error;
    auto port = SerialPort::Open(path, error);
    EXPECT_TRUE(port) << path << ": " << error.message();
    return port;
}

// Expects one write to take everything; a short write counts as a failure. The ASSERT leaves only
// this helper, so the calling test runs on after it.
void WriteAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads `size` bytes from the device side, giving up after a generous bound.
std::string ReadExactly(int fd, size_t size) {
    // The 5000 ms bound applies to each wait, not to the whole transfer. A timeout, end of file or
    // error returns the bytes gathered so far, so the caller sees the failure as a short string.
    // The min keeps the last read from taking bytes beyond size.
    std::string got;
    while (got.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Bytes written to the master may reach the slave a little later. Tests call this before a step
// that depends on the data already being there. It consumes nothing.
bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

}  // namespace

TEST(SerialPort, AppliesAndReadsBackLineSettings) {
    platform::PtyPair pty;
    auto port = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(port);
    // A pseudo-terminal always runs 8 data bits without parity; rate, stop
    // bits and flow control it keeps as set.
    const SerialSettings cases[] = {
        {115200, 8, 0, 2, false, false, false},
        {921600, 8, 0, 0, false, false, false},
        {9600, 8, 0, 0, false, false, true},
        {50, 8, 0, 2, false, false, false},
    };
    // The same open port takes the settings one after another, so each round must also replace
    // what the round before left, such as flow control going on in the third and off again in the
    // fourth.
    for (const SerialSettings& wanted : cases) {
        std::error_code error;
        ASSERT_TRUE(port->Apply(wanted, error)) << wanted.baudRate << ": " << error.message();
        SerialSettings read;
        ASSERT_TRUE(port->Query(read, error)) << error.message();
        EXPECT_EQ(read.baudRate, wanted.baudRate);
        EXPECT_EQ(read.byteSize, 8);
        EXPECT_EQ(read.parity, 0);
        EXPECT_EQ(read.stopBits, wanted.stopBits) << wanted.baudRate;
        EXPECT_EQ(read.ctsFlow, wanted.ctsFlow) << wanted.baudRate;
    }
}

TEST(SerialPort, RefusesSettingsTheLineCannotTake) {
    platform::PtyPair pty;
    auto port = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(port);
    SerialSettings good;
    std::error_code error;
    ASSERT_TRUE(port->Apply(good, error));
    struct Case {
        const char* what;
        SerialSettings settings;
    };
    // Each row spoils one field of a combination that is otherwise accepted, so the refusal can be
    // put down to that field. stopBits is a code rather than a count: 1 means one and a half stop
    // bits here.
    const Case cases[] = {
        {"rate 0", {0, 8, 0, 0}},
        {"rate 14400", {14400, 8, 0, 0}},
        {"rate 1234567", {1234567, 8, 0, 0}},
        {"4 data bits", {9600, 4, 0, 0}},
        {"9 data bits", {9600, 9, 0, 0}},
        {"parity 5", {9600, 8, 5, 0}},
        {"1.5 stop bits", {9600, 8, 0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(port->Apply(c.settings, error)) << c.what;
        EXPECT_EQ(error, std::errc::invalid_argument) << c.what;
    }
    SerialSettings read;
    ASSERT_TRUE(port->Query(read, error));
    EXPECT_EQ(read.baudRate, good.baudRate) << "a refused setting must leave the line as it was";
    EXPECT_TRUE(platform::IsSupportedBaudRate(921600));
    EXPECT_FALSE(platform::IsSupportedBaudRate(14400));
}

TEST(SerialPort, ModemLinesOfAPseudoTerminalAreAbsentNotLost) {
    platform::PtyPair pty;
    auto port = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(port);
    SerialSettings settings;
    settings.dtr = true;
    settings.rts = true;
    std::error_code error;
    EXPECT_TRUE(port->Apply(settings, error)) << error.message();
    SerialSettings read;
    ASSERT_TRUE(port->Query(read, error));
    // A pseudo-terminal has no such lines to read back, yet Query must report the states that were
    // applied.
    EXPECT_TRUE(read.dtr);
    EXPECT_TRUE(read.rts);
    platform::SerialLineState line = port->CheckLine();
    EXPECT_FALSE(line.lost);
    EXPECT_FALSE(line.hasModemLines);
    // Without modem lines dsr reads as present, so a caller waiting for a ready device is not held
    // up by a line that cannot report it.
    EXPECT_TRUE(line.dsr);
}

TEST(SerialPort, OpenIsExclusiveUntilClosed) {
    platform::PtyPair pty;
    auto first = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(first);
    std::error_code error;
    EXPECT_FALSE(SerialPort::Open(pty.SlavePath(), error));
    EXPECT_EQ(error, std::errc::operation_would_block);
    // The port object stays alive here, so it is Close itself, not the destructor, that must free
    // the device for the next open.
    first->Close();
    EXPECT_TRUE(first->IsClosed());
    EXPECT_EQ(first->Fd(), -1);
    EXPECT_TRUE(SerialPort::Open(pty.SlavePath(), error)) << error.message();
}

TEST(SerialPort, OpenFollowsALinkAndRefusesWhatIsNoTty) {
    platform::PtyPair pty;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kelm-serial-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    std::filesystem::create_symlink(pty.SlavePath(), dir / "COM4");
    {
        // The block ends this port's life before the checks below, which need no open port.
        auto port = OpenOrFail(dir / "COM4");
        ASSERT_TRUE(port);
        std::error_code error;
        EXPECT_FALSE(SerialPort::Open(pty.SlavePath(), error))
            << "the lock is on the device, not the link";
    }
    std::error_code error;
    EXPECT_FALSE(SerialPort::Open(dir / "missing", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    {
        std::FILE* f = std::fopen((dir / "plain").c_str(), "w");
        std::fclose(f);
    }
    EXPECT_FALSE(SerialPort::Open(dir / "plain", error));
    // This is ENOTTY: the plain file exists and can be opened, but it is refused because it is no
    // terminal.
    EXPECT_EQ(error, std::errc::inappropriate_io_control_operation);
    std::filesystem::remove_all(dir);
}

TEST(SerialPort, ReadWaitsForDataTimeOrEvents) {
    platform::PtyPair pty;
    auto port = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(port);
    uint8_t buffer[8];

    SerialIo io = port->Read(buffer, sizeof buffer, {}, 30ms);
    EXPECT_EQ(io.status, SerialStatus::Timeout);
    EXPECT_EQ(io.bytes, 0u);

    WriteAll(pty.MasterFd(), "abc");
    // Read returns with what has arrived and does not wait to fill the buffer: 3 bytes of 8 here,
    // long before the 2000 ms are over.
    io = port->Read(buffer, sizeof buffer, {}, 2000ms);
    ASSERT_EQ(io.status, SerialStatus::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), io.bytes), "abc");

    // A null entry keeps its place, so the caller can tell which event fired.
    Event first, second(Event::Mode::ManualReset, true);
    Event* events[] = {&first, nullptr, &second};
    io = port->Read(buffer, sizeof buffer, events, platform::kInfinite);
    EXPECT_EQ(io.status, SerialStatus::Event);
    // The index counts the null slot: first is 0 and unsignalled, null is 1, second is 2. Skipping
    // nulls while counting would give 1.
    EXPECT_EQ(io.event, 2);

    // Data that is there wins over a signalled event.
    WriteAll(pty.MasterFd(), "d");
    // The second event is manual-reset and still signalled. Without waiting for the byte to
    // arrive, Read could find only the event and return that instead.
    ASSERT_TRUE(Readable(port->Fd(), 2000));
    io = port->Read(buffer, sizeof buffer, events, platform::kInfinite);
    EXPECT_EQ(io.status, SerialStatus::Ok);
    EXPECT_EQ(io.bytes, 1u);
}

TEST(SerialPort, WaitForInputLeavesTheBytesToTheNextRead) {
    platform::PtyPair pty;
    auto port = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(port);
    EXPECT_EQ(port->WaitForInput({}, 30ms).status, SerialStatus::Timeout);
    // Manual reset keeps the event signalled through both waits below, so the second one really
    // has to choose between input and event.
    Event stop(Event::Mode::ManualReset, true);
    Event* events[] = {&stop};
    SerialIo io = port->WaitForInput(events, platform::kInfinite);
    EXPECT_EQ(io.status, SerialStatus::Event);
    EXPECT_EQ(io.event, 0);

    WriteAll(pty.MasterFd(), "ab");
    ASSERT_TRUE(Readable(port->Fd(), 2000));
    io = port->WaitForInput(events, platform::kInfinite);
    EXPECT_EQ(io.status, SerialStatus::Ok) << "input that is there wins over an event";
    EXPECT_EQ(io.bytes, 0u);
    uint8_t buffer[8];
    // A zero timeout leaves no time for new data, so these two bytes must be the ones that
    // WaitForInput reported and left in place.
    io = port->Read(buffer, sizeof buffer, {}, 0ms);
    ASSERT_EQ(io.status, SerialStatus::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), io.bytes), "ab");

    port->Close();
    EXPECT_EQ(port->WaitForInput({}, 30ms).status, SerialStatus::Closed);
}

TEST(SerialPort, CloseEndsAReadInProgressOnAnotherThread) {
    platform::PtyPair pty;
    auto port = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(port);
    // Written by the reader thread and looked at only after join, which makes the result visible
    // here without a lock.
    SerialIo io;
    std::thread reader([&] {
        uint8_t byte;
        io = port->Read(&byte, 1, {}, platform::kInfinite);
    });
    // Gives the reader time to block inside Read. If it starts late, it finds the port already
    // closed and the expected status is the same.
    std::this_thread::sleep_for(20ms);
    port->Close();
    reader.join();
    EXPECT_EQ(io.status, SerialStatus::Closed);
    uint8_t byte;
    EXPECT_EQ(port->Read(&byte, 1, {}, 10ms).status, SerialStatus::Closed);
    EXPECT_EQ(port->Write(&byte, 1, {}, 10ms).status, SerialStatus::Closed);
}

TEST(SerialPort, FarEndClosingIsALostLine) {
    platform::PtyPair pty;
    auto port = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(port);
    SerialIo io;
    std::thread reader([&] {
        uint8_t byte;
        io = port->Read(&byte, 1, {}, platform::kInfinite);
    });
    std::this_thread::sleep_for(20ms);
    // Only the far end goes away; the port itself stays open. That is why Read, and Write below,
    // must report Lost rather than Closed.
    pty.CloseMaster();
    reader.join();
    EXPECT_EQ(io.status, SerialStatus::Lost);
    EXPECT_TRUE(port->CheckLine().lost);
    uint8_t byte = 0;
    EXPECT_EQ(port->Write(&byte, 1, {}, 100ms).status, SerialStatus::Lost);
}

TEST(SerialPort, WritesReachTheFarEnd) {
    platform::PtyPair pty;
    auto port = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(port);
    std::string frame(3000, '\0');
    // The cast keeps the low byte, so index 37 gives 259, stored as 3. As 7 is odd, all 256 byte
    // values occur before the pattern repeats, including CR, LF and other control characters that
    // a terminal not in raw mode would alter.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);
    std::string got;
    // The far end is drained while Write runs, since Write may have to wait for room in the line.
    // got may be compared only after the join.
    std::thread device([&] { got = ReadExactly(pty.MasterFd(), frame.size()); });
    SerialIo io =
        port->Write(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), {}, 2000ms);
    device.join();
    EXPECT_EQ(io.status, SerialStatus::Ok);
    EXPECT_EQ(io.bytes, frame.size());
    EXPECT_EQ(got, frame);
}

TEST(SerialPort, WriteToALineNobodyReadsTimesOutOrStopsOnAnEvent) {
    platform::PtyPair pty;
    auto port = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(port);
    // One MiB is more than the line buffers when nobody reads the master, so Write takes part of
    // it and then has to wait. On timeout, bytes still tells how much was accepted.
    std::vector<uint8_t> big(1 << 20, 0x55);
    SerialIo io = port->Write(big.data(), big.size(), {}, 50ms);
    EXPECT_EQ(io.status, SerialStatus::Timeout);
    EXPECT_GT(io.bytes, 0u);
    EXPECT_LT(io.bytes, big.size());

    Event stop(Event::Mode::ManualReset, true);
    Event* events[] = {&stop};
    // The line is still full from the first call, and with no time limit only the signalled event
    // can end this one.
    io = port->Write(big.data(), big.size(), events, platform::kInfinite);
    EXPECT_EQ(io.status, SerialStatus::Event);
    EXPECT_EQ(io.event, 0);
}

TEST(SerialPort, PurgeDropsWhatHasArrived) {
    platform::PtyPair pty;
    auto port = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(port);
    WriteAll(pty.MasterFd(), "stale");
    // The bytes must have arrived before the purge; any that came in after it would survive and
    // spoil the timeout check below.
    ASSERT_TRUE(Readable(port->Fd(), 2000));
    std::error_code error;
    ASSERT_TRUE(port->PurgeInput(error)) << error.message();
    uint8_t buffer[8];
    EXPECT_EQ(port->Read(buffer, sizeof buffer, {}, 30ms).status, SerialStatus::Timeout);
    // Shows that the purge dropped old input only and that the line still receives.
    WriteAll(pty.MasterFd(), "x");
    SerialIo io = port->Read(buffer, sizeof buffer, {}, 2000ms);
    ASSERT_EQ(io.status, SerialStatus::Ok);
    EXPECT_EQ(buffer[0], 'x');
}
