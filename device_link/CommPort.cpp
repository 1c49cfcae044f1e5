#include "device_link/CommPort.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/Clock.h"
#include "platform/CrashHandler.h"
#include "platform/PortNamespace.h"

namespace {

using PortPtr = std::shared_ptr<platform::SerialPort>;
using std::chrono::milliseconds;

// A port kept open across Close for the next Open of the same path.
struct SharedPort {
    std::string path;
    PortPtr port;  // null while the entry is free
    platform::SerialSettings dcb;
};

struct SharedTable {
    // Guards the entries and, in every CCommPort, the port and its path.
    std::mutex mutex;
    std::array<SharedPort, CCommPort::kSharedPortCount> entries;
};

// Never destroyed: a port object that another file's static holds may be
// destroyed during the process's exit and must still find the table.
SharedTable& Table() {
    static SharedTable* const table = new SharedTable;
    return *table;
}

// The entry of exactly this path; an entry counts only while it holds a port.
SharedPort* FindByPath(const std::string& path) {
    for (SharedPort& entry : Table().entries) {
        if (entry.port && entry.path == path) return &entry;
    }
    return nullptr;
}

SharedPort* FindByPort(const PortPtr& port) {
    for (SharedPort& entry : Table().entries) {
        if (entry.port == port) return &entry;
    }
    return nullptr;
}

SharedPort* FindFree() {
    for (SharedPort& entry : Table().entries) {
        if (!entry.port) return &entry;
    }
    return nullptr;
}

[[noreturn]] void AssertionFailed(const char* expression, int line) {
    std::fprintf(stderr, "Assertion failed: \"%s\", file %s, line %d\n", expression, __FILE__,
                 line);
    std::abort();
}

// Whether a shared handle is of no use for another open of `path`: closed,
// hung up or failing, its node gone or replaced, or the path now leading to
// another node.
bool IsDeadShare(platform::SerialPort& port, const std::string& path) {
    if (port.IsClosed() || port.CheckLine().lost) return true;
    std::error_code error;
    const std::filesystem::path now = std::filesystem::canonical(path, error);
    return error || now != port.DevicePath();
}

// Where the link at `path` points: empty when `path` is no link, nothing
// when there is nothing at `path`.
std::optional<std::string> LinkTargetOf(const std::string& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status)) return std::nullopt;
    if (!std::filesystem::is_symlink(status)) return std::string();
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return std::nullopt;
    return target.string();
}

}  // namespace

CCommPort::CCommPort(bool watchDsr, CommTiming timing) : watchDsr_(watchDsr), timing_(timing) {
    std::lock_guard lock(Table().mutex);
    Table().entries.fill(SharedPort{});
}

CCommPort::~CCommPort() {
    StopWatch();
    CloseAllShared();
}

std::string CCommPort::PortPathFor(const std::string& name) {
    if (!platform::IsPortName(name)) return name;
    try {
        auto link = platform::PortLinkPath(name);
        return link ? link->string() : std::string();
    } catch (const std::exception&) {
        // No usable runtime folder: the port cannot be found.
        return {};
    }
}

CCommPort::PortPtr CCommPort::CurrentPort() const {
    std::lock_guard lock(Table().mutex);
    return port_;
}

bool CCommPort::IsCut() const {
    std::lock_guard lock(Table().mutex);
    return !port_ || !FindByPort(port_);
}

bool CCommPort::Open(const char* name, uint32_t baud, uint8_t byteSize, uint8_t parity,
                     uint8_t stopBits, int readLength) {
    // Only one watch thread may look after the port.
    StopWatch();
    StartInputSession();
    if (!(readLength_ > 0)) AssertionFailed("m_nReadBuffLen > 0", __LINE__);
    readLength_ = readLength;

    const std::string path = name ? PortPathFor(name) : std::string();
    const std::string target = path.empty() ? std::string() : LinkTargetOf(path).value_or("");
    PortPtr port;
    {
        std::lock_guard lock(Table().mutex);
        portPath_ = path;
        portTarget_ = target;
        SharedPort* entry = path.empty() ? nullptr : FindByPath(path);
        if (entry && IsDeadShare(*entry->port, path)) {
            // Nobody watched the port while it was closed: a device that went
            // or came back on another node (a USB device does on every soft
            // restart) leaves a handle that can never work again.
            entry->port->Close();
            entry->port.reset();
        } else if (entry) {
            port = entry->port;
        }
        // From here on the object stands for the new path; a failed open
        // must not leave it reading the previous port.
        port_ = port;
    }
    if (path.empty()) {
        lastError_ = ENOENT;
        return false;
    }
    const bool isNew = !port;
    if (isNew) {
        std::error_code error;
        port = platform::SerialPort::Open(path, error);
        if (!port) {
            lastError_ = static_cast<uint32_t>(error.value());
            return false;
        }
    }
    {
        std::lock_guard lock(Table().mutex);
        port_ = port;
    }

    platform::SerialSettings settings;
    std::error_code error;
    if (!port->Query(settings, error)) {
        lastError_ = static_cast<uint32_t>(error.value());
        if (isNew) {
            // Not in the table yet, so nothing else would ever close it.
            std::lock_guard lock(Table().mutex);
            port_.reset();
        }
        return false;
    }
    settings.baudRate = baud;
    settings.byteSize = byteSize;
    settings.parity = parity;
    settings.stopBits = stopBits;
    settings.ctsFlow = false;
    settings.dtr = false;
    if (isNew) {
        std::lock_guard lock(Table().mutex);
        if (SharedPort* entry = FindFree()) *entry = SharedPort{path, port, settings};
    }
    if (!port->Apply(settings, error)) {
        lastError_ = static_cast<uint32_t>(error.value());
        return false;
    }
    {
        std::lock_guard lock(settingsMutex_);
        savedDcb_ = settings;
    }

    dsrLostEvent_.Reset();
    portLostEvent_.Reset();
    watchStopEvent_.Reset();
    watchThread_ = std::thread(&CCommPort::WatchLoop, this);
    return true;
}

bool CCommPort::OpenConfigured() {
    bool opened = Open(portName_, baudRate_, byteSize_, parity_, stopBits_, 1);
    if (opened) isOpen_ = true;
    return opened;
}

bool CCommPort::GetDcb(platform::SerialSettings* out) {
    if (out == nullptr) AssertionFailed("0 != pDcb", __LINE__);
    PortPtr port = CurrentPort();
    if (!port) return false;
    std::error_code error;
    return port->Query(*out, error);
}

const char* CCommPort::GetPortPath() const {
    std::lock_guard lock(Table().mutex);
    return port_ ? portPath_.c_str() : nullptr;
}

int CCommPort::GetHandle() const {
    PortPtr port = CurrentPort();
    return port ? port->Fd() : kInvalidHandle;
}

bool CCommPort::Write(const void* data, uint32_t length) {
    PortPtr port = CurrentPort();
    if (!port || (data == nullptr && length > 0)) return false;
    platform::SerialIo io =
        port->Write(static_cast<const uint8_t*>(data), length, {}, timing_.writeTimeout);
    bytesWritten_ = static_cast<uint32_t>(io.bytes);
    if (io.status == platform::SerialStatus::Ok) return io.bytes == length;
    if (io.error) lastError_ = static_cast<uint32_t>(io.error.value());
    return false;
}

int CCommPort::MapReadStatus(const platform::SerialIo& io) {
    switch (io.status) {
        case platform::SerialStatus::Ok:
            return kReadOk;
        case platform::SerialStatus::Timeout:
            return kReadTimeout;
        case platform::SerialStatus::Event:
            return io.event == 0 ? kReadStopped : io.event == 1 ? kReadDsrLost : kReadPortLost;
        case platform::SerialStatus::Lost:
            if (io.error) lastError_ = static_cast<uint32_t>(io.error.value());
            return kReadPortLost;
        case platform::SerialStatus::Closed:
            // The watch thread closes a lost port before it reopens it.
            return portLostEvent_.IsSet() ? kReadPortLost : kReadClosed;
        case platform::SerialStatus::Failed:
            break;
    }
    if (io.error) lastError_ = static_cast<uint32_t>(io.error.value());
    return kReadClosed;
}

int CCommPort::FillReadAhead(platform::Event* stop, uint32_t timeoutMs) {
    if (readAheadSession_ != inputSession_.load()) readAheadBegin_ = readAheadEnd_ = 0;
    if (readAheadBegin_ < readAheadEnd_) return kReadOk;
    PortPtr port = CurrentPort();
    if (!port) return kReadClosed;
    if (stop && stop->IsSet()) return kReadStopped;
    // The order gives the status when several are signalled at once.
    platform::Event* const events[] = {stop, watchDsr_ ? &dsrLostEvent_ : nullptr, &portLostEvent_};
    const bool infinite = timeoutMs == kInfiniteTimeout;
    const auto deadline = platform::SteadyNow() + milliseconds(infinite ? 0 : timeoutMs);
    for (;;) {
        // Data that is there wins over a signalled event.
        platform::SerialIo io = TakeInput(*port);
        if (io.status == platform::SerialStatus::Ok) return kReadOk;
        if (io.status != platform::SerialStatus::Timeout) return MapReadStatus(io);
        milliseconds left = platform::kInfinite;
        if (!infinite) {
            // Rounded up, so that the wait never ends before its time.
            left = std::chrono::ceil<milliseconds>(deadline - platform::SteadyNow());
            if (left.count() < 0) left = milliseconds(0);
        }
        // A purge may run during this wait: it takes only what came before it.
        io = port->WaitForInput(events, left);
        if (io.status != platform::SerialStatus::Ok) return MapReadStatus(io);
    }
}

platform::SerialIo CCommPort::TakeInput(platform::SerialPort& port) {
    std::lock_guard lock(inputMutex_);
    const uint64_t session = inputSession_.load();
    platform::SerialIo io = port.Read(readAhead_.data(), readAhead_.size(), {}, milliseconds(0));
    if (io.status != platform::SerialStatus::Ok) return io;
    if (inputSession_.load() != session) {
        // A loss, reopen or close overtook the read: its bytes are of no use.
        io.status = platform::SerialStatus::Timeout;
        io.bytes = 0;
        return io;
    }
    readAheadSession_ = session;
    readAheadBegin_ = 0;
    readAheadEnd_ = io.bytes;
    return io;
}

int CCommPort::ReadByte(uint8_t* byte, uint32_t* count, platform::Event* stop, uint32_t timeoutMs) {
    if (stop && stop->IsSet()) return CurrentPort() ? kReadStopped : kReadClosed;
    *count = 0;
    const int status = FillReadAhead(stop, timeoutMs);
    if (status != kReadOk) return status;
    *byte = readAhead_[readAheadBegin_++];
    *count = 1;
    return kReadOk;
}

int CCommPort::ReadChunk(const uint8_t** data, size_t* count, platform::Event* stop,
                         uint32_t timeoutMs) {
    *count = 0;
    const int status = FillReadAhead(stop, timeoutMs);
    if (status != kReadOk) return status;
    *data = readAhead_.data() + readAheadBegin_;
    *count = readAheadEnd_ - readAheadBegin_;
    readAheadBegin_ = readAheadEnd_;
    return kReadOk;
}

int CCommPort::ReadBlock(std::vector<uint8_t>* data, uint32_t* count, platform::Event* stop,
                         uint32_t timeoutMs) {
    PortPtr port = CurrentPort();
    if (!port) return kReadClosed;
    if (stop && stop->IsSet()) return kReadStopped;
    *count = 0;
    platform::Event* const events[] = {stop, watchDsr_ ? &dsrLostEvent_ : nullptr, &portLostEvent_};
    std::vector<uint8_t> buffer(readLength_ > 0 ? static_cast<size_t>(readLength_) : 0);
    size_t collected = 0;
    // What was read ahead comes first.
    if (readAheadSession_ == inputSession_.load()) {
        collected = std::min(buffer.size(), readAheadEnd_ - readAheadBegin_);
        std::memcpy(buffer.data(), readAhead_.data() + readAheadBegin_, collected);
        readAheadBegin_ += collected;
    }
    const bool infinite = timeoutMs == kInfiniteTimeout;
    const auto deadline = platform::SteadyNow() + milliseconds(infinite ? 0 : timeoutMs);
    int status = kReadOk;
    while (collected < buffer.size()) {
        milliseconds left = platform::kInfinite;
        if (!infinite) {
            left = std::chrono::duration_cast<milliseconds>(deadline - platform::SteadyNow());
            if (left.count() < 0) left = milliseconds(0);
        }
        platform::SerialIo io =
            port->Read(buffer.data() + collected, buffer.size() - collected, events, left);
        if (io.status != platform::SerialStatus::Ok) {
            status = MapReadStatus(io);
            break;
        }
        collected += io.bytes;
    }
    buffer.resize(collected);
    *count = static_cast<uint32_t>(collected);
    bytesRead_ = static_cast<uint32_t>(collected);
    if (data) *data = std::move(buffer);
    return status;
}

bool CCommPort::ClearInput() {
    PortPtr port = CurrentPort();
    std::error_code error;
    // What the reader took before this lock was received before the purge and
    // goes with it; what it takes after is the device's new input.
    std::lock_guard lock(inputMutex_);
    const bool purged = port && port->PurgeInput(error);
    StartInputSession();
    return purged;
}

template <typename Change>
bool CCommPort::ChangeSettings(Change change) {
    PortPtr port = CurrentPort();
    if (!port) return false;
    platform::SerialSettings settings;
    std::error_code error;
    if (!port->Query(settings, error)) return false;
    change(settings);
    if (!port->Apply(settings, error)) return false;
    // Kept only once applied: the watch thread reapplies it after a reopen.
    std::lock_guard lock(settingsMutex_);
    savedDcb_ = settings;
    return true;
}

bool CCommPort::SetDtr(bool on) {
    return ChangeSettings([on](platform::SerialSettings& settings) { settings.dtr = on; });
}

bool CCommPort::SetRts(bool on) {
    return ChangeSettings([on](platform::SerialSettings& settings) { settings.rts = on; });
}

bool CCommPort::SetCtsFlow(bool on) {
    return ChangeSettings([on](platform::SerialSettings& settings) { settings.ctsFlow = on; });
}

uint32_t CCommPort::TakeBytesRead() { return bytesRead_.exchange(0); }

uint32_t CCommPort::TakeBytesWritten() { return bytesWritten_.exchange(0); }

uint32_t CCommPort::SetBaudRate(uint32_t baud) {
    baudRate_ = baud;
    if (baud == 0) {
        PortPtr port = CurrentPort();
        platform::SerialSettings settings;
        std::error_code error;
        return port && port->Query(settings, error) ? settings.baudRate : 0;
    }
    return ChangeSettings([baud](platform::SerialSettings& settings) { settings.baudRate = baud; })
               ? 1
               : 0;
}

void CCommPort::StopWatch() {
    if (!watchThread_.joinable()) return;
    watchStopEvent_.Set();
    watchThread_.join();
}

void CCommPort::Close() {
    if (!isOpen_) return;
    StopWatch();
    isOpen_ = false;
    bytesRead_ = 0;
}

bool CCommPort::CloseHandle() {
    std::lock_guard lock(Table().mutex);
    if (!port_) return false;
    if (SharedPort* entry = FindByPort(port_)) entry->port.reset();
    port_->Close();
    port_.reset();
    StartInputSession();
    return true;
}

int CCommPort::CloseSharedByName(const char* name) {
    if (name == nullptr) return -1;
    const std::string path = PortPathFor(name);
    std::lock_guard lock(Table().mutex);
    SharedPort* entry = path.empty() ? nullptr : FindByPath(path);
    if (!entry) return -1;
    if (entry->port == port_) {
        port_.reset();
        StartInputSession();
    }
    entry->port->Close();
    entry->port.reset();
    return 0;
}

bool CCommPort::AbortSharedByName(const char* name) {
    if (name == nullptr) return false;
    const std::string path = PortPathFor(name);
    std::lock_guard lock(Table().mutex);
    SharedPort* entry = path.empty() ? nullptr : FindByPath(path);
    if (!entry || entry->port->IsClosed()) return false;
    entry->port->Close();
    // Out of the table, the port is one its watch thread never brings back.
    entry->port.reset();
    return true;
}

void CCommPort::CloseAllShared() {
    std::lock_guard lock(Table().mutex);
    for (SharedPort& entry : Table().entries) {
        if (!entry.port) continue;
        entry.port->Close();
        entry.port.reset();
    }
    port_.reset();
    StartInputSession();
}

void CCommPort::WatchLoop() {
    platform::CrashHandlerThread crashReport;
    bool dsr = true;
    // The port whose loss has been signalled and that is waiting to be reopened.
    PortPtr lostPort;
    platform::Event* const stop[] = {&watchStopEvent_};
    for (;;) {
        PortPtr port = CurrentPort();
        if (!port) {
            // Closed meanwhile: nothing is left to watch or to reopen.
            watchStopEvent_.Wait();
            return;
        }
        if (port != lostPort) {
            lostPort.reset();
            platform::SerialLineState line = port->CheckLine();
            if (!line.lost) {
                if (watchDsr_ && line.dsr != dsr) {
                    dsr = line.dsr;
                    dsr ? dsrLostEvent_.Reset() : dsrLostEvent_.Set();
                }
                // The line reports hang-ups, errors and its node changing by
                // itself, so an idle port sleeps; DSR changes without notice
                // and is looked at every watch period.
                const platform::SerialLineWait wait = port->WaitForLineChange(
                    stop, watchDsr_ ? timing_.watchPeriod : platform::kInfinite);
                if (wait.kind == platform::SerialLineWait::Kind::Event) return;
                continue;
            }
            lostPort = port;
            StartInputSession();  // what was read ahead of the loss is of no use
            portLostEvent_.Set();
        }
        if (watchStopEvent_.Wait(timing_.reopenPause)) return;
        switch (Reopen(lostPort)) {
            case ReopenResult::Reopened:
                lostPort.reset();
                break;
            case ReopenResult::NotYet:
                break;
            case ReopenResult::Cut:
                // The port stays lost until a new open.
                watchStopEvent_.Wait();
                return;
        }
    }
}

CCommPort::ReopenResult CCommPort::Reopen(const PortPtr& lostPort) {
    // The lost descriptor is of no use any more, and it may still hold the
    // device's lock, which would refuse the new open.
    lostPort->Close();
    std::string path;
    std::string target;
    {
        std::lock_guard lock(Table().mutex);
        // Closed by a caller, or cut because the device was unplugged.
        if (port_ != lostPort || !FindByPort(lostPort)) return ReopenResult::Cut;
        path = portPath_;
        target = portTarget_;
    }
    // Another device may have taken the port's name meanwhile: only the
    // device node the port was opened on, reached through the same link, is
    // taken back. Writing to a newcomer what was meant for the device that
    // left could destroy its firmware.
    const std::optional<std::string> targetNow = LinkTargetOf(path);
    if (!targetNow) return ReopenResult::NotYet;  // not back (yet)
    if (*targetNow != target) return ReopenResult::Cut;
    std::error_code error;
    PortPtr fresh = platform::SerialPort::Open(path, error);
    if (!fresh) return ReopenResult::NotYet;
    if (fresh->DevicePath() != lostPort->DevicePath()) return ReopenResult::Cut;
    platform::SerialSettings settings;
    {
        std::lock_guard lock(settingsMutex_);
        settings = savedDcb_;
    }
    if (!fresh->Apply(settings, error)) return ReopenResult::NotYet;
    std::lock_guard lock(Table().mutex);
    SharedPort* entry = FindByPort(lostPort);
    // Closed or cut while the device was being reopened: keep it so.
    if (port_ != lostPort || !entry) return ReopenResult::Cut;
    port_ = fresh;
    StartInputSession();
    entry->port = fresh;
    portLostEvent_.Reset();
    return ReopenResult::Reopened;
}
