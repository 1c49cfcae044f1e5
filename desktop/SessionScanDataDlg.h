// The scan-session dialog: describes a banknote scan session, asks the agent
// to collect the scans from the device, stops the collection, and asks the
// agent to send every stored scan to the server, following both through the
// agent's notifications.
#pragma once

#include <QDialog>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/ErrorReport.h"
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

class CSessionScanDataDlg : public QDialog {
public:
    using ReportSource = std::function<error_report()>;

    CSessionScanDataDlg(const CAgentLink& link, IUserPrompts& prompts, ReportSource report,
                        std::filesystem::path dataFolder, QWidget* parent);

    // Prepare, then run modally.
    int DoModal(const std::vector<std::wstring>& deviceNames);
    // What the dialog does as it opens: the device names and the choices, the scan count.
    void Prepare(const std::vector<std::wstring>& deviceNames);

    void OnStartScan();
    void OnStopScan();
    void OnSendScans();
    void OnLastSessionData();
    // The agent's progress notifications; nothing while the dialog is closed.
    void OnCollectProgress(std::uint32_t number, int result);
    void OnUploadProgress(std::uint32_t number, int result);

    int ScanCount() const { return scanCount_; }
    const std::string& LastRequest() const { return lastRequest_; }

private:
    Zuv::Service::session_data ReadControls() const;
    void SetInputsEnabled(bool enabled);
    void CountLastScans();
    void SetSendProgress(std::uint32_t number);

    const CAgentLink& link_;
    IUserPrompts& prompts_;
    ReportSource report_;
    const std::filesystem::path dataFolder_;
    std::string lastRequest_;
    int scanCount_ = 0;
    Zuv::Service::session_data lastSession_;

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
