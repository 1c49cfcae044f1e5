// The offline-update dialog: asks the agent to fetch a device's firmware
// ahead of time (the device given by its UIN) and shows the agent's progress.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/ErrorReport.h"
#include "desktop/FreshDialog.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace NvxUpdate {

class CAgentLink;
class IUserPrompts;

// Whether the text is a UIN: word characters, "-", three digits, "-", eight digits.
bool IsValidUin(const std::wstring& text);

// number x 100 / total; 0 for a total of 0; -1 (no position) above 100.
int ProgressPercent(unsigned number, unsigned total);

class CPrepareOfflineUpdateDlg : public CFreshDialog {
public:
    using ReportSource = std::function<error_report()>;

    CPrepareOfflineUpdateDlg(const CAgentLink& link, IUserPrompts& prompts, ReportSource report,
                             QWidget* parent);

    void OnPrepareUpdate();
    // The agent's "offline_update" progress: followed whether the dialog is
    // open or not, shown while it is.
    void OnProgress(int number, int total, bool error);

protected:
    void BuildControls() override;
    // A preparation still running shows its UIN, its progress and a disabled start.
    void OnOpen() override;

private:
    void ShowProgress(std::uint16_t number, std::uint16_t total);

    const CAgentLink& link_;
    IUserPrompts& prompts_;
    ReportSource report_;
    // The preparation the agent runs: from an accepted request until the
    // agent reports it complete or failed.
    bool preparing_ = false;
    std::wstring preparingUin_;
    bool progressSeen_ = false;
    std::uint16_t number_ = 0;
    std::uint16_t total_ = 0;
    QLineEdit* uin_;
    QPushButton* start_;
    QProgressBar* progress_;
    QLabel* progressText_;
    QLabel* errorLink_;
};

}  // namespace NvxUpdate
