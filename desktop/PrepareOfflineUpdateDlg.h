// The offline-update dialog: asks the agent to fetch a device's firmware
// ahead of time (the device given by its UIN) and shows the agent's progress.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "desktop/ErrorReport.h"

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

class CPrepareOfflineUpdateDlg : public QDialog {
public:
    using ReportSource = std::function<error_report()>;

    CPrepareOfflineUpdateDlg(const CAgentLink& link, IUserPrompts& prompts, ReportSource report,
                             QWidget* parent);

    void OnPrepareUpdate();
    // The agent's "offline_update" progress; nothing while the dialog is closed.
    void OnProgress(int number, int total, bool error);

private:
    const CAgentLink& link_;
    IUserPrompts& prompts_;
    ReportSource report_;
    QLineEdit* uin_;
    QPushButton* start_;
    QProgressBar* progress_;
    QLabel* progressText_;
    QLabel* errorLink_;
};

}  // namespace NvxUpdate
