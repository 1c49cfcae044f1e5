// The port watcher: keeps the port namespace (`ports/`) in step with the USB
// serial devices udev reports, and reports ports that appear in or vanish
// from `ports/`, whoever put them there. Real devices and simulated ones (a
// link made by a test or the simulator) so take the same road to the agent.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/FileLock.h"
#include "platform/PortNamespace.h"

namespace platform {

// A USB serial device as udev describes it.
struct UsbSerialDevice {
    std::string devNode;    // e.g. /dev/ttyUSB0
    std::string byIdPath;   // /dev/serial/by-id/...; empty when udev gives none
    std::string vendorId;   // four hex digits
    std::string productId;  // four hex digits

    // The Windows-style hardware id the rest of the system reads: USB\VID_xxxx&PID_yyyy.
    std::string HardwareId() const;
};

// Gives each USB serial device a port in `ports/`: the lowest free COM
// number, and for a device seen before in this process (known by its by-id
// path) the number it had, while that is free. Links point at the by-id path
// when there is one, so they stay right when the kernel renumbers its nodes.
class PortAssigner {
public:
    // Links the device; its port name, or nothing when no link could be made.
    std::optional<std::string> Add(const UsbSerialDevice& device);
    // Unlinks the device of this node; false when it had no port from us.
    bool Remove(const std::string& devNode);
    // Brings `ports/` in line with the devices present now: links the new
    // ones, keeps the numbers of links that already point at them, and
    // removes links to by-id paths of devices that are gone. Links made by
    // others (simulated devices) are left alone.
    void Sync(const std::vector<UsbSerialDevice>& present);

private:
    static std::string KeyOf(const UsbSerialDevice& device);
    unsigned PickNumber(const std::string& key) const;

    std::map<std::string, unsigned> numberByKey_;    // remembered for the life of the process
    std::map<std::string, std::string> portByNode_;  // devices linked now
};

// What the watcher reports.
struct PortChange {
    enum class Kind { Arrival, Removal };
    Kind kind;
    std::string port;  // "COMn"
};

class UdevPortSource;

// Exactly one process of the user assigns COM numbers to USB devices: the
// watcher that holds the lock on "ports.lock" in the runtime folder. Others
// only watch `ports/`, and try for the lock again on every change there and
// every `assignRetry`, so that one of them takes over when the holder ends.
class PortWatcher {
public:
    using Callback = std::function<void(const PortChange& change)>;

    // The callback runs on the watcher's thread. With watchUsbDevices false
    // only `ports/` is watched (the udev side is left out).
    explicit PortWatcher(Callback callback, bool watchUsbDevices = true,
                         Milliseconds assignRetry = Milliseconds(5000));
    ~PortWatcher();
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;

    // Creates `ports/` when missing, links the USB serial devices present,
    // takes the ports present as known (no arrival is reported for them) and
    // starts watching. False when `ports/` cannot be watched.
    bool Start();
    void Stop();
    // Whether udev answered; without it only `ports/` is watched.
    bool UsbWatchActive() const;
    // Whether this watcher holds the assigner's lock (and so links USB devices).
    bool AssignsPorts() const { return assigning_; }

private:
    // Takes the assigner's lock when free and starts the udev side under it.
    void TryToAssign();
    void Run();
    bool WatchPortsDir();
    void ReportChanges();

    Callback callback_;
    bool watchUsbDevices_;
    Milliseconds assignRetry_;
    std::optional<FileLock> assignLock_;
    std::atomic<bool> assigning_{false};
    std::unique_ptr<UdevPortSource> udev_;
    PortAssigner assigner_;
    int inotifyFd_ = -1;
    std::map<std::string, std::string> known_;  // port -> link target
    Event stop_{Event::Mode::ManualReset};
    std::thread thread_;
};

}  // namespace platform
