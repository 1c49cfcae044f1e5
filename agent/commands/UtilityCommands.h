// The desktop utility's command pipe: one request, one reply. The request is
// an XML text whose root element names the command; most commands become a
// task on one of the service object's queues and are answered "<ok/>" at
// once, a few are answered with what they ask for. Nothing here waits for a
// device or the update server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/commands/ServiceDeviceDirectory.h"
#include "agent/messaging/NamedPipeServer.h"
#include "agent/notices/DeviceState.h"
#include "agent/pipes/PipeThread.h"
#include "platform/Event.h"
#include "shared_messages/PipeNames.h"

class TiXmlDocument;

namespace Zuv::Service {

class CServiceAdapter;

// The dispatch of one request of the utility's command pipe.
class CUtilityCommands {
public:
    // The largest requests, the options and a scan session, are a few hundred
    // bytes; the pipe refuses anything beyond this unread.
    static constexpr size_t kRequestLimit = kUtilityCommandRequestLimit;

    // quit is called by "quit" (the program posts its loop's quit); it must not block.
    CUtilityCommands(CServiceAdapter& service, std::function<void()> quit);

    // The reply to one request; "" = no reply (not XML, no root element).
    std::string _process_pipe_command(const std::string& request);

private:
    struct Request {
        const TiXmlDocument& document;
        const std::string& text;
        int id;
    };
    using Handler = void (CUtilityCommands::*)(const Request& request, std::string& reply);
    struct Command {
        const char* name;
        Handler handler;
    };
    static const Command kCommands[];

    void _getalldevinfo(const Request& request, std::string& reply);
    void _getoptions(const Request& request, std::string& reply);
    void _app_options(const Request& request, std::string& reply);
    void _updatefw(const Request& request, std::string& reply);
    void _updateall(const Request& request, std::string& reply);
    void _checkupdate(const Request& request, std::string& reply);
    void _quit(const Request& request, std::string& reply);
    void _session_data(const Request& request, std::string& reply);
    void _stop_load_scan_data(const Request& request, std::string& reply);
    void _send_scan_data(const Request& request, std::string& reply);
    void _prepare_offline_update(const Request& request, std::string& reply);
    void _force_updatefw(const Request& request, std::string& reply);
    void _add_other_device(const Request& request, std::string& reply);
    void _set_device_date_time(const Request& request, std::string& reply);
    void _log_ctl_on(const Request& request, std::string& reply);
    void _log_ctl_off(const Request& request, std::string& reply);
    void _blacklist(const Request& request, std::string& reply);

    // Pushes a log switch of the device with `id` onto the device queue.
    void _log_ctl(int id, bool on);
    // Tells the utility of a failure from a thread of its own, so that the reply is not delayed.
    void _send_later(const std::string& notification);
    // The device with `id`; when there is none, the utility is told `failure`.
    std::optional<device_state> _device_or_report(int id, const wchar_t* failure);

    CServiceAdapter& service_;
    const std::function<void()> quit_;
    // The stops of the scan loads started here; a load that has ended lets its stop go.
    std::vector<std::weak_ptr<platform::Event>> scanLoadStops_;
};

struct UtilityPipeSettings {
    std::chrono::milliseconds clientTimeout = CNamedPipeServer::kDefaultClientTimeout;
    std::chrono::milliseconds acceptRetryDelay = CNamedPipeServer::kDefaultAcceptRetryDelay;
};

// Serves "ws-kelm-nvx01" on its own thread (the pipe is created before the thread starts).
class CUtilityCommandPipe {
public:
    CUtilityCommandPipe(CServiceAdapter& service, std::function<void()> quit,
                        UtilityPipeSettings settings = {});
    ~CUtilityCommandPipe() { Stop(); }
    CUtilityCommandPipe(const CUtilityCommandPipe&) = delete;
    CUtilityCommandPipe& operator=(const CUtilityCommandPipe&) = delete;

    void Start();
    void Stop();  // sets its stop and joins; the destructor stops too

private:
    CServiceAdapter& service_;
    CUtilityCommands commands_;
    CNamedPipeServer server_;
    CPipeThread thread_;  // last: stopped before the rest goes
};

}  // namespace Zuv::Service
