// The utility's main window: the device list, the status line, the buttons of
// the agent's firmware operations and the tray icon. It fills the list from
// the agent's device list at start and follows the agent's notifications:
// they are read on the listener's thread and handled here, on the UI thread,
// one at a time in the order they arrived. Closing the window only hides it;
// the tray menu's Exit ends the utility and tells the agent to quit.
#pragma once

#include <QDialog>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/AgentKeeper.h"
#include "desktop/AgentLink.h"
#include "desktop/ErrorReport.h"
#include "desktop/NotificationListener.h"
#include "desktop/UtilityProfile.h"
#include "shared_messages/NoticeReaders.h"

class QLabel;
class QMenu;
class QAction;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace ZR480::Greyfin {
class ILogClient;
}

namespace NvxUpdate {

class CDevicesListCtrl;
class COptionDialog;
class CStatusLine;
class COtherDevicesDlg;
class CPrepareOfflineUpdateDlg;
class CPrepareUsbDisk;
class CSessionScanDataDlg;
class IUserPrompts;

struct DialogSettings {
    std::string noticePipe = Zuv::Service::kNoticePipeName;
    // Starts the agent; none by default (the utility gives its own).
    CAgentKeeper::StartAgent startAgent;
    agent_keeper_settings keeper;
    // How often the window makes sure its agent is still there, so that an
    // agent that ends is started again without waiting for a command to
    // find it gone.
    std::chrono::milliseconds agentWatchInterval{2000};
};

// Status line kinds (the message types of the agent's notices).
enum StatusType { kStatusInformation = 0, kStatusWarning = 1, kStatusError = 2, kStatusNone = -1 };

// Seconds since 1970 as local "HH:MM dd.mm.yyyy".
QString FormatCheckTime(std::int64_t time);

// What of an agent's task message is meant for people: the task's log lines
// ("(22)<TAB>Name - text") it may carry are left out, the other lines are
// joined by a blank.
QString PeopleText(const std::wstring& message);

// Bar positions of the two halves of an update: the download fills 0..50, the
// writing 50..100. -1 when the result lies outside 0..100 (or is no number).
int DownloadBarPosition(double progress);
int WriteBarPosition(double progress);

class CUpdateCtrlDlg : public QDialog {
public:
    // The log client may be null. Creates the data folder, the child dialogs,
    // and applies the interface language the agent's settings name.
    CUpdateCtrlDlg(const CAgentLink& link, IUserPrompts& prompts, bool othersEnabled,
                   ZR480::Greyfin::ILogClient* log = nullptr, DialogSettings settings = {});
    // Stops the listener (stop event, join) and ends the translation library's use.
    ~CUpdateCtrlDlg() override;

    // What the window does as it opens: texts translated, the title, the
    // list, the listener, then the agent started and its devices asked for
    // (listening first, so that no notification of the agent is lost), the
    // tray icon (the window starts hidden in the tray, or shown where there
    // is no tray).
    void Initialize();

    // Handles one notification text of the agent (or a reply handed on).
    void ProcessAgentMessage(const std::string& text);

    // Commands of the buttons, the list and the menus.
    void OnUpdateAll();
    void OnUpdateFirmware();
    void OnCheckUpdates();
    void OnSettings();
    void OnScanBanknotes();
    // Button 1097: the USB-disk update of other vendors' counters.
    void OnUpdateOtherCounters();
    void OnErrorLinkClick();
    void OnForceUpdateFirmware();
    void OnSetDateTime();
    void OnLogCtl(bool on);
    void OnLoadBlacklist();
    void OnShowHide();
    // A click on the tray icon: the window shown, on top, where it was.
    void RestoreFromTray();
    void OnExit();
    // The list's context menu for the selected row; null when none is selected.
    std::unique_ptr<QMenu> BuildContextMenu();

    CDevicesListCtrl& DeviceList() { return *list_; }
    QMenu* TrayMenu() { return trayMenu_.get(); }
    bool IsBusy() const { return busy_; }
    StatusType StatusIcon() const { return statusIcon_; }
    // The status line's whole text (it may show it cut).
    const QString& StatusText() const;
    const QString& LastBalloon() const { return lastBalloon_; }
    const error_report& ErrorReport() const { return report_; }
    CSessionScanDataDlg& ScanDialog() { return *scanDialog_; }
    CPrepareOfflineUpdateDlg& OfflineDialog() { return *offlineDialog_; }
    COtherDevicesDlg& OtherDevicesDialog() { return *otherDialog_; }

protected:
    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Asks the agent for its devices and shows them when it answers.
    AgentCall _get_all_devices();
    void _on_no_agent();
    void _on_agent_round_end(AgentCall last);
    void _update_device_row(const Zuv::Service::device_record& record);
    void _enable_update_all();
    void _restore_idle_buttons();
    void _judge_buttons();
    void _on_double_click();
    void _on_device_arrival(const Zuv::Service::device_record& record, bool balloon);
    void _on_device_removed(int id);
    void _show_message(int type, const QString& text);
    void _on_check_result(int id, int state, bool allowScanning, int msgtype,
                          const std::wstring& message, const std::wstring& attributeText);
    void _on_task_process(int id, const std::string& taskName, const std::string& phase,
                          int msgtype, const std::wstring& message, double progress);
    void _on_download_progress(double progress, int id, const std::string& phase);
    void _on_update_progress(double progress, int id, const std::string& phase);
    void _on_operation_end();
    void _set_busy(bool busy);
    void _set_last_check_time(std::int64_t time);
    void _set_next_check_time(std::int64_t time);
    void _hide_check_times();
    void _show_status(int type, const QString& text);
    void _show_update_balloon();
    void _show_balloon(const QString& text);
    void _add_tray_icon();
    void _update_title();
    void _on_listener_failure();
    int _selected_id() const;

    // The window's own copy, which tells it when a command finds no agent.
    CAgentLink link_;
    IUserPrompts& prompts_;
    const bool othersEnabled_;
    ZR480::Greyfin::ILogClient* log_;
    const DialogSettings settings_;
    const CUtilityProfile profile_;
    std::filesystem::path dataFolder_;
    bool busy_ = false;
    bool exiting_ = false;
    error_report report_;
    StatusType statusIcon_ = kStatusNone;
    QString lastBalloon_;

    CDevicesListCtrl* list_;
    CStatusLine* status_;
    QLabel* statusPicture_;
    QLabel* lastCheckLabel_;
    QLabel* lastCheck_;
    QLabel* nextCheckLabel_;
    QLabel* nextCheck_;
    QLabel* errorLink_;
    QPushButton* settingsButton_;
    QPushButton* checkButton_;
    QPushButton* updateAll_;
    QPushButton* updateOne_;
    QPushButton* scanButton_;
    QPushButton* othersButton_;
    QSystemTrayIcon* tray_;
    // Of no window: a dialog open over the main window blocks that window's
    // children, and Exit must stay in reach.
    std::unique_ptr<QMenu> trayMenu_;
    QAction* showHide_;
    CPrepareOfflineUpdateDlg* offlineDialog_;
    COptionDialog* optionDialog_;
    CSessionScanDataDlg* scanDialog_;
    COtherDevicesDlg* otherDialog_;
    // The USB-disk dialog while it is open.
    QPointer<CPrepareUsbDisk> usbDialog_;
    std::unique_ptr<CNotificationListener> listener_;
    std::unique_ptr<CAgentKeeper> keeper_;
    QTimer* agentWatch_ = nullptr;
};

}  // namespace NvxUpdate
