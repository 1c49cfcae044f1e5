// A serial line on a tty: raw mode, the framing and speed asked for, an
// exclusive open, and reads and writes that wait with poll and can be ended
// by events. Loss of the device (hang-up, I/O error, node gone) is reported as
// such; a line without modem lines (a pseudo-terminal) is not a lost line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>

#include "platform/Event.h"

namespace platform {

// Line settings in the DCB codes the device link speaks: parity 0 none,
// 1 odd, 2 even, 3 mark, 4 space; stop bits 0 = one, 2 = two.
struct SerialSettings {
    uint32_t baudRate = 115200;
    uint8_t byteSize = 8;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
    bool dtr = false;
    bool rts = false;
    bool ctsFlow = false;

    bool operator==(const SerialSettings&) const = default;
};

// True for the rates the line supports (the standard ones up to 921600).
bool IsSupportedBaudRate(uint32_t baud);

enum class SerialStatus {
    Ok,       // `bytes` moved
    Timeout,  // the time passed first (a write may have moved some bytes)
    Event,    // one of the caller's events was signalled: `event` is its index
    Lost,     // the device hung up or went away
    Closed,   // the port was closed before or during the call
    Failed,   // another error: `error`
};

struct SerialIo {
    SerialStatus status = SerialStatus::Failed;
    size_t bytes = 0;
    int event = -1;
    std::error_code error;
};

// Why WaitForLineChange returned.
struct SerialLineWait {
    enum class Kind {
        LineChanged,  // the line may have changed: CheckLine tells how
        Event,        // one of the caller's events: `event` is its index
        Timeout,
    };
    Kind kind = Kind::LineChanged;
    int event = -1;
};

struct SerialLineState {
    bool lost = false;
    bool hasModemLines = false;  // false on a line that has none (a pseudo-terminal)
    bool dsr = true;             // reads as on when there are no modem lines
};

class SerialPort {
public:
    // Opens `path` (following links) for reading and writing, non-blocking
    // and exclusive: a second open of the same device fails at once with
    // EWOULDBLOCK. Null on failure with `error` set.
    static std::unique_ptr<SerialPort> Open(const std::string& path, std::error_code& error);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Applies rate, framing, flow control and the DTR/RTS lines (the lines
    // are skipped where the device has none). The line is raw.
    bool Apply(const SerialSettings& settings, std::error_code& error);
    // Reads the line's settings back; DTR and RTS are those last applied
    // when the device has no modem lines.
    bool Query(SerialSettings& settings, std::error_code& error);

    // Waits until at least one byte is there, then reads what is available,
    // up to `size`. Data that is there wins over a signalled event. Null
    // entries of `events` are skipped but keep their index.
    SerialIo Read(uint8_t* buffer, size_t size, std::span<Event* const> events,
                  Milliseconds timeout);
    // Waits as Read does but takes nothing: Ok (no bytes) once input is there
    // or the line has hung up (the next Read tells which). Lets a reader keep
    // the taking of bytes apart from a wait that may last.
    SerialIo WaitForInput(std::span<Event* const> events, Milliseconds timeout);
    // Writes all `size` bytes unless the time passes, an event is signalled
    // or the line fails; `bytes` tells how many went out.
    SerialIo Write(const uint8_t* data, size_t size, std::span<Event* const> events,
                   Milliseconds timeout);

    // Drops what has been received and not yet read.
    bool PurgeInput(std::error_code& error);
    // Checks the line without blocking: lost (hung up, failing, node gone)
    // and the DSR line where there is one.
    SerialLineState CheckLine();
    // Sleeps until the line may have changed, without waking on its own: the
    // descriptor hung up or failed, the device node was removed or replaced,
    // or the port was closed. Ends early for one of `events` or the time (a
    // modem line such as DSR changes without notice: look at it periodically).
    SerialLineWait WaitForLineChange(std::span<Event* const> events, Milliseconds timeout);

    // Closes the descriptor at once (releasing the exclusive lock) and ends
    // every read and write in progress with Closed. Safe from any thread: the
    // descriptor is closed only after the calls using it have let go of it,
    // so that nobody polls a closed, maybe reused, descriptor.
    void Close();
    bool IsClosed() const { return fd_ < 0; }

    // The descriptor, -1 once closed.
    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }
    // The device node opened: Path() with its links resolved at the time of the open.
    const std::string& DevicePath() const { return devicePath_; }

private:
    SerialPort(int fd, std::string path, std::string devicePath, uint64_t deviceId);
    bool ApplyModemLines(const SerialSettings& settings, std::error_code& error);
    // Whether the device node is gone or now another device. fdMutex_ held.
    bool NodeChanged() const;

    // Held shared by every call that uses fd_, exclusively by Close.
    mutable std::shared_mutex fdMutex_;
    std::atomic<int> fd_;
    Event closing_{Event::Mode::ManualReset};
    std::string path_;
    // The device node opened (the link resolved) and its device number, to
    // notice the node vanishing or being replaced by another device.
    std::string devicePath_;
    uint64_t deviceId_;
    std::mutex linesMutex_;  // guards dtr_ and rts_
    bool dtr_ = false;
    bool rts_ = false;
};

}  // namespace platform
