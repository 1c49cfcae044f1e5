/*
 * Drives a tty through one non-blocking descriptor: input and output are tried directly, and poll
 * is used to sleep when the line is not ready. Calls that use the descriptor hold fdMutex_ shared
 * for their whole length, waits included, while Close signals the closing event first and then
 * takes the mutex exclusively to release it. Each wait puts the descriptor at index 0, the
 * caller's events from 1 and the closing event after them, and results are decoded from that
 * layout. Settings go out through termios and the modem-line ioctls, with the last DTR and RTS
 * remembered for devices that cannot report them.
 */
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Clock.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {

struct BaudCode {
    uint32_t rate;
    speed_t code;
};

constexpr std::array<BaudCode, 22> kBaudCodes = {{
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600},
}};

// Matches exact rates only: 9600 gives B9600, while 9601 returns false and leaves `code` unset.
bool SpeedCodeOf(uint32_t rate, speed_t& code) {
    for (const BaudCode& entry : kBaudCodes) {
        if (entry.rate == rate) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

// A speed outside the table comes back as 0, so Query still succeeds and reports a baud rate of 0.
uint32_t RateOf(speed_t code) {
    for (const BaudCode& entry : kBaudCodes) {
        if (entry.code == code) return entry.rate;
    }
    return 0;
}

// Must run before another call can overwrite errno.
std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

// Errors of a device that has gone away rather than of a bad request.
bool IsLossErrno(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE; }

// A pseudo-terminal (and some virtual ports) have no modem lines at all.
bool IsNoModemLinesErrno(int err) { return err == ENOTTY || err == EINVAL; }

// With 1.2 ms left this gives 2, and a deadline already passed gives 0, which polls once without
// sleeping. The cap is there because poll takes its timeout as an int.
int PollTimeoutMs(SteadyClock::time_point deadline, bool infinite) {
    if (infinite) return -1;
    // Rounded up, so that a wait never ends before its time.
    auto left = std::chrono::ceil<Milliseconds>(deadline - SteadyNow()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for the port's descriptor (`pollEvents`), the caller's events and the
// port's closing event. Returns WaitAny's index or code.
int WaitPort(int fd, short pollEvents, std::span<Event* const> events, Event& closing,
             SteadyClock::time_point deadline, bool infinite) {
    std::vector<Waitable> items;
    items.reserve(events.size() + 2);
    items.emplace_back(fd, pollEvents);
    // A null event still takes a slot, so the caller's indexes hold: with two events the
    // descriptor is 0, the events are 1 and 2, and closing is 3.
    for (Event* event : events) items.push_back(event ? Waitable(*event) : Waitable::None());
    items.emplace_back(closing);
    int wait = PollTimeoutMs(deadline, infinite);
    return WaitAny(items, infinite ? kInfinite : Milliseconds(wait));
}

}  // namespace

bool IsSupportedBaudRate(uint32_t baud) {
    speed_t code;
    return SpeedCodeOf(baud, code);
}

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& path, std::error_code& error) {
    // O_NONBLOCK keeps the open from waiting for a carrier and makes later reads and writes return
    // EAGAIN instead of sleeping in the driver, where an event could not end them. O_NOCTTY keeps
    // the line from becoming the process's controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = LastError();
        return nullptr;
    }
    // The error arrives by value, so the close below cannot change what is reported.
    auto fail = [&](int err) -> std::unique_ptr<SerialPort> {
        error = std::error_code(err, std::generic_category());
        ::close(fd);
        return nullptr;
    };
    if (!::isatty(fd)) return fail(ENOTTY);
    // The lock belongs to this open of the device, so a second Open is refused even within the
    // same process. It is advisory: a program that does not call flock is not held off.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errno);
    // If the path cannot be resolved, the path as given serves as the device path.
    char* resolved = ::realpath(path.c_str(), nullptr);
    std::string devicePath = resolved ? resolved : path;
    std::free(resolved);
    error.clear();
    // The constructor is private, so make_unique cannot reach it. From here on the port owns the
    // descriptor.
    return std::unique_ptr<SerialPort>(
        new SerialPort(fd, path, std::move(devicePath), info.st_rdev));
}

SerialPort::SerialPort(int fd, std::string path, std::string devicePath, uint64_t deviceId)
    : fd_(fd), path_(std::move(path)), devicePath_(std::move(devicePath)), deviceId_(deviceId) {}

SerialPort::~SerialPort() { Close(); }

// The event has to be set before the lock is requested: a wait in progress holds the mutex shared
// and might otherwise sleep on without end, blocking this call. The exchange leaves -1 behind, so
// a repeated Close, such as the destructor's, closes nothing twice.
void SerialPort::Close() {
    closing_.Set();
    std::unique_lock lock(fdMutex_);
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool SerialPort::Apply(const SerialSettings& settings, std::error_code& error) {
    speed_t speed;
    // Settings are checked before the device is touched, so a refused request leaves the line as
    // it was. Stop bits value 1 is refused too.
    if (!SpeedCodeOf(settings.baudRate, speed) || settings.byteSize < 5 || settings.byteSize > 8 ||
        settings.parity > 4 || (settings.stopBits != 0 && settings.stopBits != 2)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    std::shared_lock lock(fdMutex_);
    if (fd_ < 0) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        error = LastError();
        return false;
    }
    ::cfmakeraw(&tio);
    // cfmakeraw clears IXON but not the other two; with all three off, XON and XOFF bytes pass
    // through as plain data.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // CLOCAL ignores the carrier line, so a cable without it still works; CREAD enables the
    // receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    // The current flags were read from the device, so the old framing must be cleared first;
    // otherwise its bits would mix with those set below.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // The check above keeps the index within 0 to 3: a byte size of 8 picks entry 3, CS8.
    tio.c_cflag |= kSizes[settings.byteSize - 5];
    switch (settings.parity) {
        case 1:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case 2:
            tio.c_cflag |= PARENB;
            break;
        // CMSPAR makes the parity bit constant: with PARODD it is always 1 (mark), without it
        // always 0 (space).
        case 3:
            tio.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 4:
            tio.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
    if (settings.ctsFlow) tio.c_cflag |= CRTSCTS;
    // With VMIN at 1, a non-blocking read of an empty line fails with EAGAIN. With 0 it could
    // return 0 bytes, which Read takes for a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        error = LastError();
        return false;
    }
    return ApplyModemLines(settings, error);
}

// Expects the caller to hold fdMutex_, as Apply does; linesMutex_ is taken inside it, the same
// order as in Query.
bool SerialPort::ApplyModemLines(const SerialSettings& settings, std::error_code& error) {
    std::lock_guard lines(linesMutex_);
    // Remembered before the device is asked, so Query can return them even where there are no
    // modem lines.
    dtr_ = settings.dtr;
    rts_ = settings.rts;
    int status = 0;
    if (::ioctl(fd_, TIOCMGET, &status) != 0) {
        if (IsNoModemLinesErrno(errno)) return true;
        error = LastError();
        return false;
    }
    // Under hardware flow control the driver drives RTS itself.
    int set = settings.dtr ? TIOCM_DTR : 0;
    // Each line goes into one of two masks. DTR on and RTS off without flow control gives set =
    // TIOCM_DTR and clear = TIOCM_RTS; a mask of 0 skips its ioctl.
    int clear = settings.dtr ? 0 : TIOCM_DTR;
    if (!settings.ctsFlow) {
        (settings.rts ? set : clear) |= TIOCM_RTS;
    }
    if ((set && ::ioctl(fd_, TIOCMBIS, &set) != 0) ||
        (clear && ::ioctl(fd_, TIOCMBIC, &clear) != 0)) {
        if (IsNoModemLinesErrno(errno)) return true;
        error = LastError();
        return false;
    }
    return true;
}

bool SerialPort::Query(SerialSettings& settings, std::error_code& error) {
    std::shared_lock lock(fdMutex_);
    if (fd_ < 0) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        error = LastError();
        return false;
    }
    settings.baudRate = RateOf(::cfgetospeed(&tio));
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            settings.byteSize = 5;
            break;
        case CS6:
            settings.byteSize = 6;
            break;
        case CS7:
            settings.byteSize = 7;
            break;
        // CSIZE has four possible values, so what remains here is CS8.
        default:
            settings.byteSize = 8;
            break;
    }
    // Reverses the mapping in Apply: PARENB with CMSPAR and PARODD reads back as 3, PARENB alone
    // as 2.
    if (!(tio.c_cflag & PARENB)) {
        settings.parity = 0;
    } else if (tio.c_cflag & CMSPAR) {
        settings.parity = (tio.c_cflag & PARODD) ? 3 : 4;
    } else {
        settings.parity = (tio.c_cflag & PARODD) ? 1 : 2;
    }
    settings.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 0;
    settings.ctsFlow = (tio.c_cflag & CRTSCTS) != 0;
    std::lock_guard lines(linesMutex_);
    // The remembered values go in first and are replaced by the real line states if the driver can
    // report them.
    settings.dtr = dtr_;
    settings.rts = rts_;
    int status = 0;
    if (::ioctl(fd_, TIOCMGET, &status) == 0) {
        settings.dtr = (status & TIOCM_DTR) != 0;
        settings.rts = (status & TIOCM_RTS) != 0;
    } else if (!IsNoModemLinesErrno(errno)) {
        error = LastError();
        return false;
    }
    return true;
}

namespace {

// What a wait that did not find the line ready means for the read or write in progress.
void SetWaitOutcome(SerialIo& io, int woke, int closingIndex) {
    // Closing is tested first because its index is also above 0 and would otherwise be reported as
    // a caller's event.
    if (woke == closingIndex) {
        io.status = SerialStatus::Closed;
    } else if (woke > 0) {
        io.status = SerialStatus::Event;
        // Slot 0 is the descriptor, so slot 1 is the caller's event 0.
        io.event = woke - 1;
    } else if (woke == kWaitTimeout) {
        io.status = SerialStatus::Timeout;
    } else {
        io.status = SerialStatus::Failed;
        io.error = LastError();
    }
}

}  // namespace

// `size` must be above 0: a read of no bytes returns 0, which is treated below as a hang-up.
SerialIo SerialPort::Read(uint8_t* buffer, size_t size, std::span<Event* const> events,
                          Milliseconds timeout) {
    SerialIo io;
    std::shared_lock lock(fdMutex_);
    if (fd_ < 0) {
        io.status = SerialStatus::Closed;
        return io;
    }
    const bool infinite = timeout == kInfinite;
    // The deadline is fixed once, so going round the loop again does not restart the timeout.
    const auto deadline = infinite ? SteadyClock::time_point::max() : SteadyNow() + timeout;
    const int closingIndex = static_cast<int>(events.size()) + 1;
    // Data that is already there is taken without a wait: it would win anyway,
    // and a receiver reading byte by byte saves a poll per byte.
    for (bool readFirst = true;; readFirst = false) {
        // The first pass acts as if the wait had found the line ready; later passes really wait.
        int woke = readFirst ? 0 : WaitPort(fd_, POLLIN, events, closing_, deadline, infinite);
        if (woke == 0) {
            ssize_t n = ::read(fd_, buffer, size);
            if (n > 0) {
                io.status = SerialStatus::Ok;
                io.bytes = static_cast<size_t>(n);
                return io;
            }
            // End of file on a tty means it was hung up.
            if (n == 0 || IsLossErrno(errno)) {
                io.status = SerialStatus::Lost;
                io.error = n == 0 ? std::error_code() : LastError();
                return io;
            }
            // Nothing was there after all, or a signal cut in; the next pass waits for what is
            // left of the time.
            if (errno == EAGAIN || errno == EINTR) continue;
            io.status = SerialStatus::Failed;
            io.error = LastError();
            return io;
        }
        SetWaitOutcome(io, woke, closingIndex);
        return io;
    }
}

SerialIo SerialPort::WaitForInput(std::span<Event* const> events, Milliseconds timeout) {
    SerialIo io;
    std::shared_lock lock(fdMutex_);
    if (fd_ < 0) {
        io.status = SerialStatus::Closed;
        return io;
    }
    const bool infinite = timeout == kInfinite;
    const auto deadline = infinite ? SteadyClock::time_point::max() : SteadyNow() + timeout;
    const int woke = WaitPort(fd_, POLLIN, events, closing_, deadline, infinite);
    // poll reports hang-up and errors even when only POLLIN is asked for, so index 0 does not
    // prove that there are bytes.
    if (woke == 0) {
        io.status = SerialStatus::Ok;
        return io;
    }
    SetWaitOutcome(io, woke, static_cast<int>(events.size()) + 1);
    return io;
}

SerialIo SerialPort::Write(const uint8_t* data, size_t size, std::span<Event* const> events,
                           Milliseconds timeout) {
    SerialIo io;
    std::shared_lock lock(fdMutex_);
    if (fd_ < 0) {
        io.status = SerialStatus::Closed;
        return io;
    }
    const bool infinite = timeout == kInfinite;
    const auto deadline = infinite ? SteadyClock::time_point::max() : SteadyNow() + timeout;
    const int closingIndex = static_cast<int>(events.size()) + 1;
    // Writes first and waits only when the driver takes no more. If 6 of 10 bytes go out, the next
    // try sends 4 from data + 6. The count stays in io.bytes on every way out, and a size of 0 is
    // Ok at once.
    while (io.bytes < size) {
        ssize_t n = ::write(fd_, data + io.bytes, size - io.bytes);
        if (n > 0) {
            io.bytes += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            io.status = IsLossErrno(errno) ? SerialStatus::Lost : SerialStatus::Failed;
            io.error = LastError();
            return io;
        }
        int woke = WaitPort(fd_, POLLOUT, events, closing_, deadline, infinite);
        if (woke == 0) continue;  // writable, or hung up: the next write tells which
        SetWaitOutcome(io, woke, closingIndex);
        return io;
    }
    io.status = SerialStatus::Ok;
    return io;
}

bool SerialPort::PurgeInput(std::error_code& error) {
    std::shared_lock lock(fdMutex_);
    if (fd_ < 0) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    // TCIFLUSH empties the receive queue only; output still waiting to be sent is kept.
    if (::tcflush(fd_, TCIFLUSH) != 0) {
        error = LastError();
        return false;
    }
    return true;
}

// Asks in three steps: the descriptor's poll state, the modem lines, then the device node. A
// closed port counts as lost.
SerialLineState SerialPort::CheckLine() {
    SerialLineState state;
    std::shared_lock lock(fdMutex_);
    if (fd_ < 0) {
        state.lost = true;
        return state;
    }
    // No events are asked for and the timeout is 0, so this returns at once and can only report
    // hang-up, error or a bad descriptor.
    pollfd probe{fd_, 0, 0};
    if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        state.lost = true;
        return state;
    }
    int status = 0;
    if (::ioctl(fd_, TIOCMGET, &status) == 0) {
        state.hasModemLines = true;
        state.dsr = (status & TIOCM_DSR) != 0;
    } else if (IsLossErrno(errno)) {
        state.lost = true;
        return state;
    }
    if (NodeChanged()) state.lost = true;
    return state;
}

// A missing node or a different device number counts as a change. A stat that fails for another
// reason, such as EACCES, does not, since it says nothing about the device.
bool SerialPort::NodeChanged() const {
    struct stat info {};
    return ::stat(devicePath_.c_str(), &info) != 0 ? errno == ENOENT : info.st_rdev != deviceId_;
}

namespace {

// Takes every notification waiting on an inotify descriptor.
void Drain(int fd) {
    // The notifications themselves are thrown away; only emptying the queue matters, because a
    // descriptor left readable would end the next wait immediately.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace

SerialLineWait SerialPort::WaitForLineChange(std::span<Event* const> events, Milliseconds timeout) {
    SerialLineWait result;
    std::shared_lock lock(fdMutex_);
    // The default result is LineChanged, so a caller that follows up with CheckLine learns that a
    // closed port is lost.
    if (fd_ < 0) return result;
    // The node itself is watched: removing or renaming it tells, and a change
    // before the watch began is caught by the look after it. Nothing else in
    // its folder wakes the wait.
    UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // If the watch cannot be set up, the wait goes on without it and relies on the descriptor and
    // the events.
    if (notify.get() >= 0 && ::inotify_add_watch(notify.get(), devicePath_.c_str(),
                                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        notify = UniqueFd();
    }
    if (NodeChanged()) return result;

    // The descriptor with no events asked for still reports hang-up and errors.
    std::vector<Waitable> items;
    // Three extra slots: with two events, the descriptor is 0, the events are 1 and 2, closing is
    // 3 and the node watch is 4.
    items.reserve(events.size() + 3);
    items.emplace_back(fd_.load(), static_cast<short>(0));
    for (Event* event : events) items.push_back(event ? Waitable(*event) : Waitable::None());
    items.emplace_back(closing_);
    items.push_back(notify.get() >= 0 ? Waitable(notify.get(), POLLIN) : Waitable::None());
    const int closingIndex = static_cast<int>(events.size()) + 1;
    const int notifyIndex = closingIndex + 1;
    const bool infinite = timeout == kInfinite;
    const auto deadline = infinite ? SteadyClock::time_point::max() : SteadyNow() + timeout;
    for (;;) {
        // The time left is worked out anew each round, so a run of attribute changes cannot
        // stretch the wait past its deadline.
        const int woke =
            WaitAny(items, infinite ? kInfinite : Milliseconds(PollTimeoutMs(deadline, false)));
        if (woke == kWaitTimeout) {
            result.kind = SerialLineWait::Kind::Timeout;
            return result;
        }
        if (woke > 0 && woke < closingIndex) {
            result.kind = SerialLineWait::Kind::Event;
            result.event = woke - 1;
            return result;
        }
        if (woke == notifyIndex) {
            // A change of the node's attributes alone leaves the line as it was.
            Drain(notify.get());
            // The same device is still at the path, so the wait resumes with the queue emptied.
            if (!NodeChanged()) continue;
        }
        return result;  // hang-up or error, closing, the node changed, or a failed wait
    }
}

}  // namespace platform
