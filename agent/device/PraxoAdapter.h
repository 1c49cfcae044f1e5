// The agent's only way to a device: it binds the device link library once per
// process, calls its entries for the port a task has opened, turns the
// library's wire records into the agent's, and builds the operations the agent
// needs from several entries (the object registry, finding every object of a
// pattern, a restart that waits for the device, shell and raw commands).
//
// The library is one per process and not safe across threads, while the
// agent reaches it from the device queue, the server queue (forced update)
// and the port-removal handling. So every operation here runs under one lock
// shared by all adapters, and a caller that opens a link and works on it
// over several operations holds LockLink() for the whole of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/device/AdapterTiming.h"
#include "agent/device/DeviceDateTime.h"
#include "device_link/DeviceRecords.h"
#include "device_link/PraxoLibrary.h"
#include "foundation/Logger.h"
#include "platform/Event.h"

namespace Nvx::Hw {

class CPraxoAdapter {
public:
    static constexpr int kBaudRate = 921600;
    static constexpr unsigned kLogLevel = 23;
    static constexpr unsigned kStateLogLevel = 123;
    static constexpr unsigned kDumpLogLevel = 223;
    static constexpr uint8_t kBlacklistType = 8;
    static constexpr const char* kBlacklistName = "BLACKLIST_DEFAULT";
    // Far above any real black list; a larger file (or one that never ends,
    // such as a device file) is refused before the device is touched.
    static constexpr std::size_t kMaxBlacklistBytes = 16 * 1024 * 1024;

    // Binds the process's device link library (started once, on the first call).
    explicit CPraxoAdapter(ZR480::Greyfin::ILogClient* logger, const AdapterTiming& timing = {});
    // Over a table the caller provides (null: unbound); the library is not started.
    CPraxoAdapter(ZR480::Greyfin::ILogClient* logger, const PF_EntryPoint* table,
                  const AdapterTiming& timing = {});
    ~CPraxoAdapter();
    CPraxoAdapter(const CPraxoAdapter&) = delete;
    CPraxoAdapter& operator=(const CPraxoAdapter&) = delete;

    // Held by a caller for a whole session on a device (Init to close), so that
    // no other thread's device work interleaves with it. Recursive: the
    // operations below take it again.
    static std::unique_lock<std::recursive_mutex> LockLink();
    // Called on a thread that finds the link held by another thread's session,
    // just before it waits for it (null: nothing is called). Lets a test see
    // that a thread is being held out rather than guess it from the time.
    static void SetLinkWaitHook(void (*hook)());

    // The owner's shutdown (not owned; null for none). Once it is set, pauses
    // end at once and no retry or restart wait goes on, so that a device that
    // never answers cannot hold the agent's end for the length of its waits.
    void SetStopEvent(platform::Event* stop) { stop_ = stop; }

    bool IsBound() const { return table_ != nullptr; }
    bool IsInitialized() const { return initialized_; }
    bool IsCloseNowMode() const { return closeNowMode_; }
    // Cleared by the first UIN request of the process; stays cleared.
    void SetCloseNowMode(bool on) { closeNowMode_ = on; }
    bool IsUartLogPending() const { return uartLogPending_; }
    device_scan_state LastState() const;

    bool Init(const std::wstring& port, PF_ByteHook byteHook, bool log);
    // Whether the last Init failed because another program holds the port;
    // always false over a table the caller provided.
    bool LastInitFoundPortBusy() const { return portBusy_; }
    bool GetInfo(device_info& info);
    // The device's object registry (descriptors only).
    bool ReadObject(std::vector<binary_object>& objects);
    bool DeleteObject(uint16_t number);
    // Writes the object's descriptor and data; the library compresses and
    // enciphers as the flags say. Data shorter than the descriptor announces is refused.
    bool WriteObject(const binary_object& descriptor, const std::vector<uint8_t>& data);
    bool Close(bool log);
    bool CloseNow(bool log);
    bool ObjectFindFirst(const binary_object& pattern, uint16_t& number);
    bool FindObjects(const binary_object& pattern, std::set<uint16_t>& numbers);
    // Restarts the device and waits until it answers again; with a port name a
    // device behind an emulated port is reopened on it.
    bool SoftRestart(const std::optional<std::wstring>& port = std::nullopt);
    bool GetNoteData(uint16_t index, std::string& bytes);
    bool GetState(device_scan_state& state);
    bool CloseNowByName(const std::wstring& port);
    // Cuts the named port's link at once, without waiting for the session
    // that holds it (a device that was unplugged): that session's operations
    // then fail at once. False when the port was not open.
    static bool AbortPort(const std::wstring& port);
    // Whether the link this adapter works on was cut (its port removed) or
    // is not open: no query on it can be answered any more.
    bool IsLinkGone() const;
    bool ShellCmdOperation(const std::string& command);

    // Shell commands, the black list and the raw command channel.
    bool _execute_shell_cmd(const std::string& command);
    // The device's log output to the USB link (on) or back to its UART (off).
    bool LogCtl(bool on);
    // Sends the log output back to the UART once per process; true when nothing was left to do.
    bool _restore_uart_log();
    bool DeleteFirmware();
    bool UpdateBlacklist(const std::wstring& file);
    bool SetDateTime(const SystemTime& localTime);
    bool ExecuteCommand(const std::string& request, std::string& reply);
    bool _process_write_cmd(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply);

private:
    static void _on_raw_frame(uint8_t* type, const uint8_t* data, uint16_t length);

    void Trace(unsigned level, const char* format, ...) KELM_PRINTF(3, 4);
    void Warning(const char* format, ...) KELM_PRINTF(2, 3);
    void DumpBytes(const char* label, const std::vector<uint8_t>& bytes);
    // Waits `duration`; false when the stop event cut it short.
    bool Pause(AdapterTiming::Ms duration) const;
    bool ReadRegistryOnce(std::vector<binary_object>& objects);

    ZR480::Greyfin::ILogClient* logger_;
    const PF_EntryPoint* table_;
    AdapterTiming timing_;
    std::atomic<platform::Event*> stop_{nullptr};
    std::atomic<bool> uartLogPending_{true};
    std::atomic<bool> closeNowMode_{true};
    std::atomic<bool> initialized_{false};
    std::atomic<bool> portBusy_{false};
    mutable std::mutex lastStateMutex_;
    device_scan_state lastState_;
};

}  // namespace Nvx::Hw
