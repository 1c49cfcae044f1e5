// The utility's main window: the device list fed by the agent's device list
// at start and by its notifications afterwards. Notifications are read on the
// listener's thread and handled here, on the UI thread, one at a time in the
// order they arrived.
#pragma once

#include <QDialog>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/AgentLink.h"
#include "desktop/NotificationListener.h"
#include "shared_messages/NoticeReaders.h"

namespace ZR480::Greyfin {
class ILogClient;
}

namespace NvxUpdate {

class CDevicesListCtrl;
class IUserPrompts;

struct DialogSettings {
    std::string noticePipe = kNoticePipe;
};

class CUpdateCtrlDlg : public QDialog {
public:
    // The log client may be null. Creates the data folder and applies the
    // interface language the agent's settings name.
    CUpdateCtrlDlg(const CAgentLink& link, IUserPrompts& prompts, bool othersEnabled,
                   ZR480::Greyfin::ILogClient* log = nullptr, DialogSettings settings = {});
    // Stops the listener (stop event, join) and ends the translation library's use.
    ~CUpdateCtrlDlg() override;

    // What the dialog does as it opens: texts translated, the list's columns,
    // the agent's device list, the notification listener started.
    void Initialize();

    // Handles one notification text of the agent (or a reply handed on).
    void ProcessAgentMessage(const std::string& text);

    CDevicesListCtrl& DeviceList() { return *list_; }
    bool OthersEnabled() const { return othersEnabled_; }

private:
    void _get_all_devices();
    void _update_device_row(const Zuv::Service::device_record& record);
    void _on_device_arrival(const Zuv::Service::device_record& record);
    void _on_device_removed(int id);
    void _on_listener_failure();

    const CAgentLink& link_;
    IUserPrompts& prompts_;
    const bool othersEnabled_;
    ZR480::Greyfin::ILogClient* log_;
    const DialogSettings settings_;
    std::filesystem::path dataFolder_;
    CDevicesListCtrl* list_;
    std::unique_ptr<CNotificationListener> listener_;
};

}  // namespace NvxUpdate
