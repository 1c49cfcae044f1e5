// The scan-session dialog: describes a banknote scan session, asks the agent
// to collect the scans from the device, stops the collection, and asks the
// agent to send every stored scan to the server, following both through the
// agent's notifications.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/ErrorReport.h"
#include "desktop/FreshDialog.h"
#include "shared_messages/SessionData.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace NvxUpdate {

class CAgentLink;
class IUserPrompts;

// The value of the text's leading decimal digits; 0 when it has none or the
// value does not fit into `limit`.
std::uint32_t LeadingNumber(const std::wstring& text, std::uint32_t limit);

// The valid stored scans: the ".sgcsd" files of every session folder under
// "ScanData" in `dataFolder` whose "SessionData.xml" reads as a complete session.
int CountStoredScans(const std::filesystem::path& dataFolder);

class CSessionScanDataDlg : public CFreshDialog {
public:
    using ReportSource = std::function<error_report()>;

    CSessionScanDataDlg(const CAgentLink& link, IUserPrompts& prompts, ReportSource report,
                        std::filesystem::path dataFolder, QWidget* parent);

    // Runs the dialog modally offering the devices of `deviceNames`.
    int DoModal(const std::vector<std::wstring>& deviceNames);
    // The devices the next opening offers.
    void SetDeviceNames(const std::vector<std::wstring>& deviceNames);

    void OnStartScan();
    void OnStopScan();
    void OnSendScans();
    void OnLastSessionData();
    // The agent's progress notifications: followed whether the dialog is
    // open or not, shown while it is.
    void OnCollectProgress(std::uint32_t number, int result);
    void OnUploadProgress(std::uint32_t number, int result);

    int ScanCount() const { return scanCount_; }
    const std::string& LastRequest() const { return lastRequest_; }

protected:
    void BuildControls() override;
    // The choices, the scan count, and a collection or an upload the agent
    // still runs, as they stand.
    void OnOpen() override;

private:
    Zuv::Service::session_data ReadControls() const;
    void ShowLastSession();
    void ShowCollecting();
    void ShowCollectedCount(const wchar_t* text, std::uint32_t number);
    void SetInputsEnabled(bool enabled);
    void CountLastScans();
    void EnableSend();
    void SetSendProgress(std::uint32_t number);

    const CAgentLink& link_;
    IUserPrompts& prompts_;
    ReportSource report_;
    const std::filesystem::path dataFolder_;
    std::vector<std::wstring> deviceNames_;
    std::string lastRequest_;
    int scanCount_ = 0;
    Zuv::Service::session_data lastSession_;
    // The collection the agent runs: from an accepted start until its final notice.
    bool collecting_ = false;
    bool stopRequested_ = false;
    std::uint32_t collected_ = 0;
    // The upload the agent runs: from an accepted send until its result.
    bool sending_ = false;
    std::uint32_t uploadTotal_ = 0;  // the scans the running upload sends
    std::uint32_t sent_ = 0;

    QComboBox* uin_;
    QComboBox* validity_;
    QLineEdit* currency_;
    QLineEdit* nominal_;
    QLineEdit* year_;
    QLineEdit* version_;
    QComboBox* rotation_;
    QComboBox* orientation_;
    QLineEdit* comment_;
    QPushButton* start_;
    QPushButton* stop_;
    QPushButton* lastData_;
    QProgressBar* animation_;
    QLabel* scanCountText_;
    QPushButton* send_;
    QProgressBar* sendProgress_;
    QLabel* sendProgressText_;
    QLabel* errorLink_;
    QLabel* success_;
};

}  // namespace NvxUpdate
