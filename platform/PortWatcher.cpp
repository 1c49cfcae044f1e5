// Port watcher on udev (USB serial devices) and inotify (the port namespace).
#include "platform/PortWatcher.h"

#include <libudev.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/CrashHandler.h"
#include "platform/RuntimeDir.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Links under this folder are named after the device itself, so they stay the same when the kernel
// hands out another node number. Sync also uses the prefix to recognise links to USB devices.
constexpr const char* kByIdPrefix = "/dev/serial/by-id/";

std::string Upper(std::string text) {
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// udev returns null for an attribute or name it does not have; constructing a std::string from
// null is undefined.
std::string Text(const char* value) { return value ? value : ""; }

std::string PortName(unsigned number) { return "COM" + std::to_string(number); }

}  // namespace

std::string UsbSerialDevice::HardwareId() const {
    // Vendor "1a2b" with product "00ff" gives "USB\VID_1A2B&PID_00FF".
    return "USB\\VID_" + Upper(vendorId) + "&PID_" + Upper(productId);
}

// ---- the assigner ----

std::string PortAssigner::KeyOf(const UsbSerialDevice& device) {
    // The by-id path identifies a device across replugging. A device without one is known by its
    // node, so its number then belongs to whichever device gets that node.
    return device.byIdPath.empty() ? device.devNode : device.byIdPath;
}

// Picks the device's remembered number if no link uses it, else the lowest number neither linked
// nor remembered for another device. With COM1 linked and 2 remembered for an unplugged device, a
// new device gets 3. The links are read from the folder each time, so ports made by others count
// as taken too.
unsigned PortAssigner::PickNumber(const std::string& key) const {
    std::set<unsigned> taken;
    for (const PortEntry& entry : ListPorts())
        taken.insert(static_cast<unsigned>(std::stoul(entry.name.substr(3))));
    const auto remembered = numberByKey_.find(key);
    if (remembered != numberByKey_.end() && !taken.count(remembered->second))
        return remembered->second;
    // Numbers other devices had stay theirs while free, so a device that comes back finds its own.
    std::set<unsigned> reserved;
    for (const auto& [otherKey, number] : numberByKey_) {
        if (otherKey != key) reserved.insert(number);
    }
    unsigned number = 1;
    while (taken.count(number) || reserved.count(number)) ++number;
    return number;
}

std::optional<std::string> PortAssigner::Add(const UsbSerialDevice& device) {
    if (device.devNode.empty()) return std::nullopt;
    const auto linked = portByNode_.find(device.devNode);
    // A device can be reported twice, by Sync and again by a hot-plug event, so a node that
    // already has a port keeps it and no second link is made.
    if (linked != portByNode_.end()) return linked->second;
    const std::string key = KeyOf(device);
    const unsigned number = PickNumber(key);
    const std::string port = PortName(number);
    try {
        SetPortLink(port, device.byIdPath.empty() ? device.devNode : device.byIdPath,
                    device.HardwareId());
    } catch (const std::exception&) {
        // Nothing is remembered unless the link was made, so a later Add for the same node tries
        // again. A number above 9999 also ends here, because SetPortLink rejects the name.
        return std::nullopt;
    }
    numberByKey_[key] = number;
    portByNode_[device.devNode] = port;
    return port;
}

bool PortAssigner::Remove(const std::string& devNode) {
    const auto linked = portByNode_.find(devNode);
    if (linked == portByNode_.end()) return false;
    RemovePortLink(linked->second);
    // Only the node's entry goes. The number stays in numberByKey_, which is how PickNumber can
    // give it back when the device returns.
    portByNode_.erase(linked);
    return true;
}

// Brings the links in line with the devices present, in two passes: existing links are adopted or
// dropped first, so that the Add calls afterwards see which numbers are in use.
void PortAssigner::Sync(const std::vector<UsbSerialDevice>& present) {
    std::map<std::string, const UsbSerialDevice*> byTarget;
    for (const UsbSerialDevice& device : present) {
        // The target is chosen just as Add chooses it, so a link made by an earlier run can be
        // matched to its device by comparing paths.
        byTarget[device.byIdPath.empty() ? device.devNode : device.byIdPath] = &device;
    }
    for (const PortEntry& entry : ListPorts()) {
        const std::string target = entry.target.string();
        const auto match = byTarget.find(target);
        if (match != byTarget.end()) {
            // Linked by an earlier run: the device keeps its number.
            numberByKey_[KeyOf(*match->second)] =
                static_cast<unsigned>(std::stoul(entry.name.substr(3)));
            portByNode_[match->second->devNode] = entry.name;
        } else if (target.rfind(kByIdPrefix, 0) == 0) {
            // Links with other targets, such as those made by tests, match no device and are left
            // alone; only a by-id target shows that the link belonged to a USB device.
            RemovePortLink(entry.name);  // a device that went while nobody watched
        }
    }
    // Adopted devices are already in portByNode_, so Add returns at once for them and only the
    // others get new links.
    for (const UsbSerialDevice& device : present) Add(device);
}

// ---- udev ----

// The thin udev side: enumeration and hot-plug events of USB serial devices.
class UdevPortSource {
public:
    UdevPortSource() {
        udev_ = udev_new();
        if (!udev_) return;
        // The "udev" source delivers events after the udev rules have run, so the by-id links
        // Describe looks for are already known. The "kernel" source would be too early for that.
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (!monitor_ ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0) {
            if (monitor_) udev_monitor_unref(monitor_);
            // A null monitor is the one sign of failure: IsOpen and Fd both go by it, and callers
            // check IsOpen before using Enumerate or Receive.
            monitor_ = nullptr;
        }
    }
    ~UdevPortSource() {
        if (monitor_) udev_monitor_unref(monitor_);
        if (udev_) udev_unref(udev_);
    }
    UdevPortSource(const UdevPortSource&) = delete;
    UdevPortSource& operator=(const UdevPortSource&) = delete;

    bool IsOpen() const { return monitor_ != nullptr; }
    int Fd() const { return monitor_ ? udev_monitor_get_fd(monitor_) : -1; }

    std::vector<UsbSerialDevice> Enumerate() {
        std::vector<UsbSerialDevice> devices;
        udev_enumerate* enumerate = udev_enumerate_new(udev_);
        if (!enumerate) return devices;
        udev_enumerate_add_match_subsystem(enumerate, "tty");
        udev_enumerate_scan_devices(enumerate);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
            udev_device* device =
                udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            if (!device) continue;
            if (auto usb = Describe(device)) devices.push_back(*usb);
            udev_device_unref(device);
        }
        udev_enumerate_unref(enumerate);
        return devices;
    }

    struct Event {
        bool added = false;
        UsbSerialDevice device;  // only devNode is known for a removal
    };
    // Must be called with an open monitor. Gives nothing for an action other than add or remove,
    // or for an added tty that is not a USB device; the caller simply goes on waiting.
    std::optional<Event> Receive() {
        udev_device* device = udev_monitor_receive_device(monitor_);
        if (!device) return std::nullopt;
        std::optional<Event> event;
        const std::string action = Text(udev_device_get_action(device));
        if (action == "add") {
            if (auto usb = Describe(device)) event = Event{true, *usb};
        } else if (action == "remove") {
            // The device's attributes can no longer be relied on once it is gone, so a removal is
            // passed on for any tty with just its node. PortAssigner::Remove ignores nodes it
            // never linked.
            event = Event{false, {Text(udev_device_get_devnode(device)), {}, {}, {}}};
        }
        udev_device_unref(device);
        return event;
    }

private:
    static std::optional<UsbSerialDevice> Describe(udev_device* device) {
        // The parent belongs to the child device and is not unreferenced here. A tty without a USB
        // parent, such as a virtual console, is filtered out by the null check.
        udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
        const char* node = udev_device_get_devnode(device);
        if (!usb || !node) return std::nullopt;
        UsbSerialDevice result;
        result.devNode = node;
        result.vendorId = Text(udev_device_get_sysattr_value(usb, "idVendor"));
        result.productId = Text(udev_device_get_sysattr_value(usb, "idProduct"));
        udev_list_entry* link;
        udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(device)) {
            const std::string path = Text(udev_list_entry_get_name(link));
            if (path.rfind(kByIdPrefix, 0) == 0) {
                result.byIdPath = path;
                break;
            }
        }
        return result;
    }

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
};

// ---- the watcher ----

PortWatcher::PortWatcher(Callback callback, bool watchUsbDevices, Milliseconds assignRetry)
    : callback_(std::move(callback)),
      watchUsbDevices_(watchUsbDevices),
      assignRetry_(assignRetry) {}

PortWatcher::~PortWatcher() {
    // The thread must have ended before the descriptor it waits on is closed.
    Stop();
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

// True only where this process holds the assigning lock, since udev_ is created after that lock is
// taken, and the udev monitor could be opened.
bool PortWatcher::UsbWatchActive() const { return udev_ && udev_->IsOpen(); }

bool PortWatcher::WatchPortsDir() {
    try {
        EnsurePrivateDir(PortsDir());
    } catch (const std::exception&) {
        return false;
    }
    // SetPortLink renames finished links into place, so arrivals show as IN_MOVED_TO. The two SELF
    // events tell Run that the folder itself has gone.
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                               IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    return ::inotify_add_watch(inotifyFd_, PortsDir().c_str(), kMask) >= 0;
}

bool PortWatcher::Start() {
    if (thread_.joinable()) return true;
    if (inotifyFd_ < 0) inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch is set before the ports are listed, so a change made in between still wakes the
    // thread and is found by comparing with known_.
    if (inotifyFd_ < 0 || !WatchPortsDir()) return false;
    TryToAssign();
    known_.clear();
    // Ports present at the start, including those TryToAssign has just linked, go into known_ and
    // are therefore not reported as arrivals.
    for (const PortEntry& entry : ListPorts()) known_[entry.name] = entry.target.string();
    stop_.Reset();
    thread_ = std::thread([this] { Run(); });
    return true;
}

// The lock lets one process at a time hand out port numbers; the others only report changes and
// try again from Run. Start calls this before the thread exists and Run calls it on the thread, so
// the assigner needs no mutex.
void PortWatcher::TryToAssign() {
    if (!watchUsbDevices_ || assignLock_) return;
    try {
        assignLock_ = FileLock::TryAcquire(RuntimeDir() / "ports.lock");
    } catch (const std::exception&) {
        return;  // no usable runtime folder: watch only
    }
    if (!assignLock_) return;
    assigning_ = true;
    udev_ = std::make_unique<UdevPortSource>();
    // The monitor is already receiving when the devices are listed, so one plugged in meanwhile is
    // not missed. It may turn up both ways, which Add allows for.
    if (udev_->IsOpen()) assigner_.Sync(udev_->Enumerate());
}

void PortWatcher::Stop() {
    if (!thread_.joinable()) return;
    // The callback runs on the watcher thread, so it must not call Stop: a thread cannot join
    // itself.
    stop_.Set();
    thread_.join();
}

// Compares the folder with the last known state instead of following single events, so several
// events may be handled by one call. If COM3 moves from one target to another, the callback gets a
// Removal and then an Arrival for COM3.
void PortWatcher::ReportChanges() {
    std::map<std::string, std::string> now;
    for (const PortEntry& entry : ListPorts()) now[entry.name] = entry.target.string();
    // A link pointed somewhere else is another device: it goes, then comes.
    for (const auto& [port, target] : known_) {
        const auto still = now.find(port);
        if (still == now.end() || still->second != target)
            callback_({PortChange::Kind::Removal, port});
    }
    for (const auto& [port, target] : now) {
        const auto before = known_.find(port);
        if (before == known_.end() || before->second != target)
            callback_({PortChange::Kind::Arrival, port});
    }
    known_ = std::move(now);
}

void PortWatcher::Run() {
    CrashHandlerThread crashReport;
    for (;;) {
        const bool waitingForLock = watchUsbDevices_ && !assignLock_;
        // Looked up in each round, because TryToAssign may have opened the monitor since the last
        // one.
        const int udevFd = UsbWatchActive() ? udev_->Fd() : -1;
        // The result is the position in this list: 0 stop, 1 folder, 2 udev. Waitable::None keeps
        // the third place when there is no monitor. The wait has a time limit only while another
        // process holds the lock.
        const int signalled = WaitAny({stop_, Waitable(inotifyFd_, POLLIN),
                                       udevFd >= 0 ? Waitable(udevFd, POLLIN) : Waitable::None()},
                                      waitingForLock ? assignRetry_ : kInfinite);
        if (signalled == 0 || signalled == kWaitFailed) return;
        // Tried after every wake-up and not just after a time-out, because frequent folder changes
        // would otherwise keep restarting the wait and put off the attempt.
        if (waitingForLock) TryToAssign();
        if (signalled == kWaitTimeout) continue;
        if (signalled == 2) {
            if (auto event = udev_->Receive()) {
                if (event->added) {
                    assigner_.Add(event->device);
                } else {
                    assigner_.Remove(event->device.devNode);
                }
            }
            continue;  // the link change comes back through inotify
        }
        bool watchGone = false;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // The descriptor is non-blocking, so a read fails once the queue is empty. Draining it
            // first lets one ReportChanges cover a whole burst of events.
            if (n <= 0) break;
            for (ssize_t offset = 0; offset < n;) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                // Each record is followed by len bytes of padded name, so with a 16-byte header
                // and len 16 the next one starts 32 bytes on.
                offset += static_cast<ssize_t>(sizeof event + event.len);
                // IN_IGNORED means the kernel has dropped the watch. One left over from the old
                // folder may arrive after a new watch is set; adding the watch again then just
                // renews it.
                if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) watchGone = true;
            }
        }
        // The folder was removed: start over on a new one, and report what went with it.
        if (watchGone && !WatchPortsDir()) {
            // With no folder to watch the thread ends, but the callback still hears of the ports
            // that went.
            ReportChanges();
            return;
        }
        // Listing after the watch has been renewed also catches links made in a new folder before
        // it was watched.
        ReportChanges();
    }
}

}  // namespace platform
