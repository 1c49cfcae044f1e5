/*
 * Each device operation here becomes one or more calls through the library's function table, made
 * under one process-wide lock and reduced to a bool. A typical operation returns false without a
 * table, takes the lock, traces its entry, calls the table, copies the outcome into the agent's
 * own types and traces the result. Opening and closing keep initialized_ up to date, and the
 * command-level methods refuse to run without it. Reads that may fail for a moment are repeated
 * with a pause that the owner's stop event can cut short. SoftRestart and FindObjects call other
 * public operations while holding the lock, which works because it is recursive.
 */
#include "agent/device/PraxoAdapter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "agent/device/DeviceDumps.h"
#include "agent/device/ObjectRegistry.h"
#include "device_link/ByteOrder.h"
#include "device_link/CommPort.h"
#include "foundation/TextUtils.h"
#include "platform/Clock.h"

namespace Nvx::Hw {

namespace {

// Total calls, not repeats after the first. GetInfo, GetState and GetNoteData pause after each
// failed call, the third included, while ReadObject pauses only between calls.
constexpr int kTries = 3;
constexpr uint16_t kRegistryObject = 0;
// Top bit of the 16-bit answer of a search: 0x0005 means object 5, while 0xFFFF or 0x8005 means
// nothing was found.
constexpr uint16_t kNotFoundBit = 0x8000;
// Same value as kNotFoundBit but used in the other direction: it is set in the index that goes
// out, so note 3 is requested as 0x8003.
constexpr uint16_t kNoteRequestBit = 0x8000;
// The one result that ends GetNoteData at once; any other result without data is tried again.
constexpr int kNoteExchangeFailed = -10000;
constexpr const char* kSwitchLogToUart = "swdbgout uart";

// Object numbers have 15 bits, so an enumeration has at most this many answers.
constexpr size_t kMaxFindAnswers = 0x8000;

const char* ResultText(bool result) { return result ? "true" : "false"; }

// Init, CloseNowByName and AbortPort all convert through here, so a port is spelled by the same
// rule when it is opened, closed and cut.
std::string Narrow(const std::wstring& text) {
    return ZR480::Utilities::ToNarrow(text, ZR480::Utilities::kCodePageThreadActive);
}

// The library and its table, bound once per process by the first adapter.
const PF_EntryPoint* BoundTable() {
    // Initialisation of a local static runs once even when several threads arrive together. A null
    // from a failed startup is kept as well, so later adapters get null without a new attempt.
    static const PF_EntryPoint* const table = []() -> const PF_EntryPoint* {
        if (PraxoLibStartup(nullptr, kPraxoAttach, nullptr) == 0) return nullptr;
        return PF_GetEntryPoint();
    }();
    return table;
}

// How many bytes the library reads from the caller's data for this descriptor.
uint64_t BytesTheLibraryReads(const PF_BinObject& record) {
    // With ulUncompressedSize 1000 and ulSize 400, a record flagged compressed but not prepared
    // needs 1000 bytes, because the library still has to compress them. With the prepared flag, or
    // without compression, ulSize counts, here 400.
    const bool prepared = record.ulFlags & PF_BinObject::kFlagPrepared;
    const bool compressed = record.ulFlags & PF_BinObject::kFlagCompressed;
    return !prepared && compressed ? record.ulUncompressedSize : record.ulSize;
}

// Atomic because it may be replaced while other threads are reading it in LockLink.
std::atomic<void (*)()> g_linkWaitHook{nullptr};

}  // namespace

// Tries without blocking first, so that the hook runs only when the thread really has to wait. A
// thread that already holds the mutex gets it again here, and each returned lock must be released
// before another thread can enter.
std::unique_lock<std::recursive_mutex> CPraxoAdapter::LockLink() {
    static std::recursive_mutex mutex;
    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (auto hook = g_linkWaitHook.load()) hook();
        lock.lock();
    }
    return lock;
}

void CPraxoAdapter::SetLinkWaitHook(void (*hook)()) { g_linkWaitHook = hook; }

CPraxoAdapter::CPraxoAdapter(ZR480::Greyfin::ILogClient* logger, const AdapterTiming& timing)
    : logger_(logger), table_(nullptr), timing_(timing) {
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::CPraxoAdapter()");
    {
        // Binding may start the library, so it runs under the same lock as the operations of other
        // adapters.
        auto lock = LockLink();
        table_ = BoundTable();
    }
    if (!table_) Warning("Nvx::Hw::CPraxoAdapter::CPraxoAdapter() - praxo entry point is NULL");
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::CPraxoAdapter()");
}

CPraxoAdapter::CPraxoAdapter(ZR480::Greyfin::ILogClient* logger, const PF_EntryPoint* table,
                             const AdapterTiming& timing)
    : logger_(logger), table_(table), timing_(timing) {
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::CPraxoAdapter()");
    if (!table_) Warning("Nvx::Hw::CPraxoAdapter::CPraxoAdapter() - praxo entry point is NULL");
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::CPraxoAdapter()");
}

// Closes through the immediate entry whatever initialized_ says, waiting first for a session on
// another thread to release the link.
CPraxoAdapter::~CPraxoAdapter() {
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::~CPraxoAdapter()");
    if (table_) {
        auto lock = LockLink();
        initialized_ = false;
        table_->PF_CloseNow();
    }
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::~CPraxoAdapter()");
}

// The level check saves only the formatting: arguments are evaluated by the caller beforehand, so
// a dump passed as text is built even when its level is off.
void CPraxoAdapter::Trace(unsigned level, const char* format, ...) {
    if (!logger_ || !logger_->IsLevelEnabled(level)) return;
    va_list args;
    va_start(args, format);
    logger_->WriteRecordV(false, level, nullptr, 0, format, args);
    va_end(args);
}

// Uses the same level as ordinary traces, so switching off kLogLevel silences warnings too.
void CPraxoAdapter::Warning(const char* format, ...) {
    if (!logger_ || !logger_->IsLevelEnabled(kLogLevel)) return;
    va_list args;
    va_start(args, format);
    logger_->WriteRecordV(true, kLogLevel, nullptr, 0, format, args);
    va_end(args);
}

void CPraxoAdapter::DumpBytes(const char* label, const std::vector<uint8_t>& bytes) {
    if (!logger_) return;
    // The label goes through "%s" so that a percent sign in it is not taken for a format.
    logger_->Dump(false, kDumpLogLevel, bytes.data(), static_cast<int>(bytes.size()), "%s", label);
}

bool CPraxoAdapter::Pause(AdapterTiming::Ms duration) const {
    // Read once, so that the null check and the wait use the same pointer even if SetStopEvent
    // runs in between. The event must outlive any pause that uses it.
    platform::Event* stop = stop_;
    if (!stop) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    return !stop->Wait(duration);
}

// Guarded by its own mutex instead of the link lock, so a caller gets a copy of the last state
// without waiting for a long session to end.
device_scan_state CPraxoAdapter::LastState() const {
    std::lock_guard lock(lastStateMutex_);
    return lastState_;
}

bool CPraxoAdapter::Init(const std::wstring& port, PF_ByteHook byteHook, bool log) {
    if (!table_) return false;
    auto lock = LockLink();
    const std::string name = Narrow(port);
    if (log) Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::Init( %s )", name.c_str());
    const bool result =
        table_->PF_Init(kBaudRate, name.c_str(), byteHook, nullptr, nullptr, nullptr);
    // A failed Init leaves the flag as it was; only the closing paths clear it.
    if (result) initialized_ = true;
    // The busy query concerns the library's own port, so it is asked only when this adapter uses
    // the library's table. A successful Init resets the flag.
    portBusy_ = !result && table_ == PF_GetEntryPoint() && PraxoLibPortWasBusy();
    if (log) Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::Init() result: %s", ResultText(result));
    return result;
}

bool CPraxoAdapter::GetInfo(device_info& info) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::GetInfo()");
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (const PF_DeviceInfo* wire = table_->PF_GetInfo()) {
            // Converted while the lock is still held: the record is reached through the library's
            // pointer, and another thread's call could otherwise come in between.
            info = device_info::FromWire(*wire);
            Trace(kLogLevel, "Nvx::Hw::CPraxoAdapter::GetInfo() device info:\r\n%s",
                  DumpDeviceInfo(info).c_str());
            Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::GetInfo() result: true");
            return true;
        }
        if (!Pause(timing_.retryPause)) break;
    }
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::GetInfo() result: false");
    return false;
}

// Reads in two steps: a call without a buffer yields the descriptor, whose sizes determine the
// buffer for the second call. The caller must hold the link lock and have checked table_.
bool CPraxoAdapter::ReadRegistryOnce(std::vector<binary_object>& objects) {
    const auto* record =
        static_cast<const PF_BinObject*>(table_->PF_ReadObject(kRegistryObject, nullptr, 0));
    if (!record || record->ulUncompressedSize == 0) return false;
    // Takes the larger size so that either form fits: 900 bytes stored as 300 need a buffer of
    // 900, and 600 stored as 640 need 640.
    const uint32_t size = std::max(record->ulUncompressedSize, record->ulSize);
    // The size comes from the record read, so it is bounded before memory is allocated for it. A
    // refusal counts as a failed try, and ReadObject may ask again.
    if (size > kMaxRegistrySize) {
        Warning("Nvx::Hw::CPraxoAdapter::ReadObject() - registry size %u is beyond %u", size,
                kMaxRegistrySize);
        return false;
    }
    std::vector<uint8_t> data(size);
    if (!table_->PF_ReadObject(kRegistryObject, data.data(), size)) return false;
    objects = ReadObjectRegistry(data);
    return true;
}

bool CPraxoAdapter::ReadObject(std::vector<binary_object>& objects) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::ReadObject()");
    objects.clear();
    bool result = false;
    for (int attempt = 0; attempt < kTries && !result; ++attempt) {
        // Pausing before a repeat, not after a failure, avoids a useless wait once the last try
        // has failed. A stop leaves the list empty and the result false.
        if (attempt > 0 && !Pause(timing_.retryPause)) break;
        objects.clear();
        result = ReadRegistryOnce(objects);
    }
    Trace(kLogLevel, "Nvx::Hw::CPraxoAdapter::ReadObject() binary objects:\r\n%s",
          DumpBinaryObjectList(objects).c_str());
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::ReadObject() result: %s", ResultText(result));
    return result;
}

bool CPraxoAdapter::DeleteObject(uint16_t number) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::DeleteObject( %d )", number);
    const bool result = table_->PF_DeleteObject(number) >= 0;
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::DeleteObject() result: %s", ResultText(result));
    return result;
}

bool CPraxoAdapter::WriteObject(const binary_object& descriptor, const std::vector<uint8_t>& data) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::WriteObject() binary object:\r\n%s",
          DumpBinaryObject(descriptor, 1).c_str());
    // Converted before the size check, so that the check sees the same flags and sizes the library
    // will get.
    PF_BinObject record = descriptor.ToWire();
    bool result = false;
    // The library reads as many bytes as the descriptor announces: never more than there are.
    const uint64_t needed = BytesTheLibraryReads(record);
    // A descriptor announcing 1000 bytes with 900 supplied is refused before the device is
    // touched. Longer data is accepted, and the surplus is not read.
    if (needed > data.size()) {
        Warning(
            "Nvx::Hw::CPraxoAdapter::WriteObject() - the descriptor announces %llu bytes, the data "
            "has %zu",
            static_cast<unsigned long long>(needed), data.size());
    } else {
        result = table_->PF_WriteObject(&record, data.data()) >= 0;
    }
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::WriteObject() result: %s", ResultText(result));
    return result;
}

bool CPraxoAdapter::Close(bool log) {
    if (!table_) return false;
    auto lock = LockLink();
    if (log) Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::Close()");
    const bool result = table_->PF_Close() >= 0;
    // A failed close leaves the adapter marked as initialized, unlike CloseNow, which clears the
    // flag before its call.
    if (result) initialized_ = false;
    if (log) Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::Close() result: %s", ResultText(result));
    return result;
}

bool CPraxoAdapter::CloseNow(bool log) {
    // With the mode off this is an ordinary Close, including its rule for initialized_.
    if (!closeNowMode_) return Close(log);
    if (!table_) return false;
    auto lock = LockLink();
    initialized_ = false;
    return table_->PF_CloseNow() >= 0;
}

bool CPraxoAdapter::ObjectFindFirst(const binary_object& pattern, uint16_t& number) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::ObjectFindFirst() binary object:\r\n%s",
          DumpBinaryObject(pattern, 1).c_str());
    const PF_BinObject wire = pattern.ToWire();
    // Starts with the not-found bit set, so a call that leaves it untouched reads as no match. The
    // caller's number changes only on a match.
    uint16_t n = 0xFFFF;
    table_->PF_ObjectFindFirst(&n, &wire);
    const bool found = !(n & kNotFoundBit);
    if (found) {
        number = n;
        Trace(kLogLevel, "Nvx::Hw::CPraxoAdapter::ObjectFindFirst() binary object number: %d", n);
    }
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::ObjectFindFirst() result: %s", ResultText(found));
    return found;
}

// Adds to the caller's set without clearing it. The lock spans the whole search because
// PF_ObjectFindNext is given no pattern: it continues the search that the first call began, and
// other work in between could disturb it.
bool CPraxoAdapter::FindObjects(const binary_object& pattern, std::set<uint16_t>& numbers) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::FindObjects() binary object:\r\n%s",
          DumpBinaryObject(pattern, 1).c_str());
    uint16_t first = 0;
    if (!ObjectFindFirst(pattern, first)) {
        Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::FindObjects() result: false");
        return false;
    }
    numbers.insert(first);
    // A device that keeps answering "found" repeats a number sooner or later,
    // and cannot have more objects than there are numbers. Only this search's
    // answers count as repeats: the caller's set may hold numbers already.
    std::set<uint16_t> answered{first};
    uint16_t n = 0;
    // Counting starts at 1 for the first match. Answers 5, 9, 5 put 5 and 9 in the set, log a
    // warning at the second 5 and still return true.
    for (size_t answers = 1; answers < kMaxFindAnswers; ++answers) {
        if (table_->PF_ObjectFindNext(&n) < 0 || (n & kNotFoundBit)) break;
        if (!answered.insert(n).second) {
            Warning("Nvx::Hw::CPraxoAdapter::FindObjects() - object number %d found twice", n);
            break;
        }
        numbers.insert(n);
    }
    std::string list;
    for (uint16_t number : numbers) list += std::to_string(number) + ";";
    Trace(kLogLevel, "Nvx::Hw::CPraxoAdapter::FindObjects() binary object numbers: %s",
          list.c_str());
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::FindObjects() result: true");
    return true;
}

bool CPraxoAdapter::GetState(device_scan_state& state) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kStateLogLevel, ">>> Nvx::Hw::CPraxoAdapter::GetState()");
    const PF_DeviceState* wire = nullptr;
    for (int attempt = 0; attempt < kTries && !wire; ++attempt) {
        wire = table_->PF_GetState();
        if (!wire && !Pause(timing_.retryPause)) break;
    }
    if (wire) {
        state = device_scan_state::FromWire(*wire);
        bool changed = false;
        {
            // Comparison and update share one hold of the mutex, so LastState sees either the old
            // state or the new one in full. The dump is written after release, so logging does not
            // hold up readers.
            std::lock_guard stateLock(lastStateMutex_);
            changed = !(state == lastState_);
            if (changed) lastState_ = state;
        }
        if (changed) {
            // Entry and exit use kStateLogLevel, so repeated polling of an unchanged state adds no
            // trace at kLogLevel.
            Trace(kLogLevel, "Nvx::Hw::CPraxoAdapter::GetState() device status changed:\r\n%s",
                  DumpDeviceStatus(state).c_str());
        }
    }
    Trace(kStateLogLevel, "<<< Nvx::Hw::CPraxoAdapter::GetState() result: %s",
          ResultText(wire != nullptr));
    return wire != nullptr;
}

bool CPraxoAdapter::SoftRestart(const std::optional<std::wstring>& port) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::SoftRestart()");
    device_scan_state state;
    // The state must be read before the restart: it tells whether the port is emulated, and the
    // device may not answer once it is restarting.
    if (!GetState(state)) {
        Trace(kLogLevel,
              "<<< Nvx::Hw::CPraxoAdapter::SoftRestart() result: false. Failure of GetInfo()");
        return false;
    }
    const bool emulated = state.ulFlags & device_scan_state::kEmulatedPortFlag;
    if (emulated) {
        Trace(kLogLevel,
              "<<< Nvx::Hw::CPraxoAdapter::SoftRestart() the emulation of a COM-port is used");
    } else {
        Trace(kLogLevel,
              "<<< Nvx::Hw::CPraxoAdapter::SoftRestart() the phisical COM-port is detected");
    }

    bool result = false;
    if (table_->PF_SoftRestart() >= 0) {
        // Both conditions are needed: a port name is ignored for a physical port, and an emulated
        // one without a name is not reopened.
        const bool reopen = emulated && port;
        // The emulated port goes away with the restarting device: reopen it.
        if (reopen) {
            // Cleared before the close and set again only by a successful Init, so a stop or a
            // failed reopening leaves the adapter marked as not initialized.
            initialized_ = false;
            table_->PF_Close();
        }
        if (!Pause(timing_.restartSettle)) {
            Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::SoftRestart() result: false. Stopped");
            return false;
        }
        if (reopen && !Init(*port, nullptr, true)) {
            Trace(kLogLevel,
                  "<<< Nvx::Hw::CPraxoAdapter::SoftRestart() result. Failure to re-init "
                  "COM-port");
            return false;
        }
        // The limit runs from here, after the settling pause and any reopening. It is checked
        // between queries, so a slow query can run past it. A steady clock keeps changes to the
        // system time from altering the wait.
        const auto start = platform::SteadyNow();
        while (platform::SteadyNow() - start < timing_.restartAnswerLimit) {
            if (table_->PF_GetInfo()) {
                // Once switched back, the log output goes to the UART again after every restart.
                if (!uartLogPending_) ShellCmdOperation(kSwitchLogToUart);
                // The restart counts as done once the device answers, whatever the log command
                // returned.
                result = true;
                break;
            }
            if (!Pause(timing_.retryPause)) break;
        }
    }
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::SoftRestart() result: %s", ResultText(result));
    return result;
}

bool CPraxoAdapter::GetNoteData(uint16_t index, std::string& bytes) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::GetNoteData( %d )", index);
    bytes.clear();
    bool result = false;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        PF_NoteDataHeader header;
        const int size =
            table_->PF_GetNoteData(static_cast<uint16_t>(index | kNoteRequestBit), &header);
        if (size == kNoteExchangeFailed) break;
        if (size > 0 && header.data) {
            // The library holds header.size bytes; never copy past them.
            bytes.assign(reinterpret_cast<const char*>(header.data),
                         std::min<size_t>(static_cast<size_t>(size), header.size));
            // Runs only after the bytes are copied out, when nothing here reads header.data any
            // more.
            table_->PF_GetNoteData(0, nullptr);
            result = true;
            break;
        }
        if (!Pause(timing_.retryPause)) break;
    }
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::GetNoteData() result: %s", ResultText(result));
    return result;
}

bool CPraxoAdapter::CloseNowByName(const std::wstring& port) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::CloseNowByName()");
    const std::string name = Narrow(port);
    // Success is exactly 0 here, while the other closing calls accept any result that is not
    // negative.
    const bool result = table_->PF_CloseNowByName(name.c_str()) == 0;
    if (result) initialized_ = false;
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::CloseNowByName() result: %s", ResultText(result));
    return result;
}

bool CPraxoAdapter::AbortPort(const std::wstring& port) {
    return CCommPort::AbortSharedByName(Narrow(port).c_str());
}

// Takes no link lock, so it can be asked while another thread is in the middle of a session. An
// adapter without a table reports true, and one over a caller's table reports false.
bool CPraxoAdapter::IsLinkGone() const {
    // Over a table the caller provides, the library's port says nothing.
    if (!table_ || table_ != PF_GetEntryPoint()) return !table_;
    const CCommPort* port = PraxoLibPort();
    return !port || port->IsCut();
}

bool CPraxoAdapter::ShellCmdOperation(const std::string& command) {
    if (!table_) return false;
    auto lock = LockLink();
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::ShellCmdOperation( %s )", command.c_str());
    // Only a positive result is success, so 0 fails here although it passes for deleting or
    // writing an object. initialized_ is not checked; _execute_shell_cmd adds that check for its
    // callers.
    const bool result = table_->PF_ShellCmdOperation(command.c_str()) > 0;
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::ShellCmdOperation() result: %s",
          ResultText(result));
    return result;
}

}  // namespace Nvx::Hw
