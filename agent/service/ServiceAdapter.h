// The agent's central object: the list of attached devices, the parts the
// agent owns (device adapter, firmware database, store, information source,
// cleaner, the two task queues), the sink of every task notice, and the check
// and update passes that turn one task's end into the next task. Device
// arrival, removal and the firmware-caching request come from the main loop;
// the command pipe calls the pass operations and the look-ups.
//
// One re-entrant lock guards the device list and the lists of the passes.
// Notification texts are prepared under it and sent after it is released, so
// that a slow utility never holds up another thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/device/AdapterTiming.h"
#include "agent/messaging/NoticeSender.h"
#include "agent/messaging/TaskQueue.h"
#include "agent/notices/TaskNotice.h"
#include "agent/service/BusyPortRetries.h"
#include "agent/service/CheckFirmwareUpdatesThread.h"
#include "agent/service/UpdatesUnderWay.h"
#include "agent/tasks/DeviceTaskSettings.h"
#include "platform/Event.h"
#include "platform/PortWatcher.h"
#include "shared_messages/AgentOptions.h"
#include "shared_messages/Notifications.h"

namespace ZR480::Greyfin {
class ILogClient;
}
namespace Nvx::Hw {
class CPraxoAdapter;
}

namespace Zuv::Service {

class CFirmwareInfoSource;
class CFirmwareLocalStore;
class CLocalFirmwareDB;
class CLocalStoreCleanerThread;

// The device id of every message: the number that begins at the port name's
// first digit (COM7 gives 7); 0 when the name holds no digit.
int PortNumber(const std::wstring& port);

// The message of an update that could not be started (no such device, or
// one whose update is under way already).
inline constexpr wchar_t kTextUpdateNotStarted[] =
    L"Не удалось запустить процесс обновления прошивки";

// The row the utility shows for a device: its number, state and type, and as
// name the UIN once the device is identified, else the port name.
client_device_info ClientDeviceInfo(const device_state& state);

// What the owned parts are made with; the defaults suit the agent, tests shorten the waits.
struct ServiceSettings {
    NoticeTiming notices;
    Praxo::DeviceTaskSettings deviceTasks;
    TaskQueueTiming queues;
    CheckThreadTiming checkThread;
    BusyPortTiming busyPorts;
};

// What the prepare step needs to make the owned parts.
struct ServicePreparation {
    std::filesystem::path dataFolder;  // holds "zuv1.bin" and "firmware/Trace.xml"
    std::wstring appVersion;
    int expirationHours = 24;  // of stored firmware
    Nvx::Hw::AdapterTiming adapterTiming;
};

class CServiceAdapter final : public Praxo::IOnDeviceTaskNotice, public IServiceTaskNotice {
public:
    static constexpr unsigned kLogLevel = 88;
    static constexpr int kCachingExpirationHours = 48;

    // Loads the options and the last check time from the registry. logger may be null.
    explicit CServiceAdapter(ZR480::Greyfin::ILogClient* logger, ServiceSettings settings = {});
    // Shutdown, then deletes the owned parts.
    ~CServiceAdapter() override;
    CServiceAdapter(const CServiceAdapter&) = delete;
    CServiceAdapter& operator=(const CServiceAdapter&) = delete;

    // Makes the device adapter, the database, the store, the information
    // source (with the options' server), the cleaner thread and the daily
    // check thread (neither started), each replacing one made before, and
    // clears the stop event. Call before any thread uses the service.
    void Prepare(const ServicePreparation& preparation);
    // Ends every thread the service runs, each before what it uses: sets the
    // stop event, stops the daily check (it starts passes) and the tries of
    // busy ports (they start reads), closes the two
    // queues (their running tasks see the stop; dropped and later-pushed tasks
    // still report), then stops the store cleaner (tasks restart it). Whoever
    // else calls into the service must have stopped before.
    void Shutdown();

    // Main-loop entries. A port the watcher names: an arrival of a maker's
    // device that is not known becomes a device, unless a check pass found
    // it too and is about to read it; the removal of a known one erases it
    // and cuts its link at once.
    void OnPortChange(const platform::PortChange& change);
    // Keeps downloaded firmware for 48 hours: registry, store, cleaner, source.
    void OnFirmwareCachingRequest();

    // Notice sinks (queue workers) and the notification road.
    void OnDeviceTaskNotice(const task_notice* notice) override;
    void OnServiceTaskNotice(const task_notice* notice) override;
    bool Notify(const std::string& text, bool async) override;

    // Check pass over every known device and every device still waiting in
    // the pass it replaces; automatic passes end in an update of all.
    void CheckUpdate(bool automatic);
    // Check pass over `ports`, one device at a time (also the start-up scan);
    // a device that cannot be read or checked does not end it.
    void _queue_get_device_info(const std::vector<std::wstring>& ports, bool automatic);
    // Downloads and then writes what the device's last check found out of date.
    void _start_firmware_download(const device_state& device);
    // Asks the server for the device's whole firmware, then downloads it and
    // writes it into the erased device.
    void _start_forced_update(const device_state& device);
    // Updates every device with an available update, one after the other;
    // a device whose update is under way is left to that update.
    void _cmd_updateall();

    // Look-ups: copies, never references into the list.
    bool _get_device_by_id(int id, device_state& out);
    std::wstring _find_port_by_uin(const std::wstring& uin);
    // An empty port asks for the first device.
    bool _get_device_info_by_port(const std::wstring& port, device_state& out);
    std::vector<device_state> Devices();
    std::vector<std::wstring> PendingChecks();
    const CUpdatesUnderWay& UpdatesUnderWay() const { return updatesUnderWay_; }

    // Seconds since 1970; kept as a full 64-bit value.
    std::int64_t LastCheckTime();
    // Stores the time and writes it to the registry when it changed.
    void SetLastCheckTime(std::int64_t seconds);

    CAgentOptions& Options() { return options_; }
    platform::Event& StopEvent() { return stop_; }
    Zuv::CTaskQueue& DeviceQueue() { return deviceQueue_; }
    Zuv::CTaskQueue& ServerQueue() { return serverQueue_; }
    Nvx::Hw::CPraxoAdapter* Adapter() { return adapter_.get(); }
    CFirmwareInfoSource* InfoSource() { return infoSource_.get(); }
    CFirmwareLocalStore* Store() { return store_.get(); }
    CLocalStoreCleanerThread* Cleaner() { return cleaner_.get(); }
    CCheckFirmwareUpdatesThread* CheckThread() { return checkThread_.get(); }
    const std::wstring& AppVersion() const { return appVersion_; }
    const std::filesystem::path& DataFolder() const { return dataFolder_; }
    const ServiceSettings& Settings() const { return settings_; }
    ZR480::Greyfin::ILogClient* Logger() const { return logger_; }

private:
    void _on_port_arrival(const std::wstring& port);
    void _on_port_removal(const std::wstring& port);
    // Another read of a port that was busy, on its own (no pass waits for it).
    void _retry_busy_port(const std::wstring& port);
    void _on_device_info_ready(const device_info_notice& notice);
    void _on_update_check_result(const check_notice& notice);
    void _on_download_finished(const download_notice& notice);
    void _on_firmware_update_notice(const update_notice& notice);
    void _on_force_update_notice(const force_update_notice& notice);
    bool _cut_by_the_end(const task_notice& notice);

    // Each expects the lock held.
    void _push_device_info_task(const std::wstring& port);
    bool _is_pass_device(const std::wstring& port) const;
    void _advance_pass();
    void _queue_trace_upload(const std::wstring& port, const std::wstring& uin,
                             const std::wstring& trace);
    // Takes the device for a request of its own; a device whose update is
    // under way already is answered as one whose update cannot start.
    bool _begin_requested_update(const std::wstring& port);
    // The download of an update for the device with `uin` on `port`, which
    // the caller took for the update.
    void _push_download(const std::wstring& port, const std::wstring& uin,
                        const std::vector<uint32_t>& ids, bool eraseFirst);
    void _continue_updateall(const std::wstring& finishedPort, bool failed);
    // Starts the update of the pass's first device that still needs one.
    void _advance_updateall();

    // Sends prepared texts in order, on this thread.
    void _send(const std::vector<std::string>& texts);

    ZR480::Greyfin::ILogClient* logger_;
    const ServiceSettings settings_;
    CClientNotifier notifier_;

    std::recursive_mutex lock_;
    std::map<std::wstring, device_state> devices_;
    std::map<std::wstring, std::vector<uint32_t>> updateLists_;
    std::list<std::wstring> updateAll_;
    std::list<std::wstring> pendingChecks_;
    // Whether the check pass now running ends in an update of all: its own
    // flag, whatever the pass it replaced was.
    bool automaticPass_ = false;
    CUpdatesUnderWay updatesUnderWay_;
    // Ports removed and not plugged in again: a read that ends after its
    // device left must not bring the device back.
    std::set<std::wstring> departedPorts_;
    std::int64_t lastCheckTime_ = 0;

    CAgentOptions options_;
    platform::Event stop_{platform::Event::Mode::ManualReset, false};
    std::filesystem::path dataFolder_;
    std::wstring appVersion_;

    // Declared before the queues, so that the queues (and their tasks) end first.
    std::unique_ptr<Nvx::Hw::CPraxoAdapter> adapter_;
    std::unique_ptr<CLocalFirmwareDB> database_;
    std::unique_ptr<CFirmwareLocalStore> store_;
    std::unique_ptr<CFirmwareInfoSource> infoSource_;
    std::unique_ptr<CLocalStoreCleanerThread> cleaner_;

    Zuv::CTaskQueue deviceQueue_;
    Zuv::CTaskQueue serverQueue_;
    // Declared after the queues, so that they stop before them: they push onto them.
    std::unique_ptr<CCheckFirmwareUpdatesThread> checkThread_;
    CBusyPortRetries busyPorts_;
};

// Reads "LastCheckFirmwareUpdatesTime" (decimal seconds); 0 when absent or not a number.
std::int64_t ReadLastCheckTime();
// Writes the value as decimal text under the agent's key; false when the write failed.
bool WriteAgentRegistryInt(const wchar_t* valueName, std::int64_t value);

}  // namespace Zuv::Service
