// The options dialog: the update server, the daily update check and its time,
// and automatic firmware updates, as the agent holds them.
#pragma once

#include "desktop/FreshDialog.h"
#include "shared_messages/AgentOptions.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimeEdit;

namespace NvxUpdate {

class COptionDialog : public CFreshDialog {
public:
    // `offlineDialog` opens from button 1060; `otherDevicesDialog` (may be
    // null, then button 1065 stays hidden) from button 1065.
    COptionDialog(QDialog* offlineDialog, QDialog* otherDevicesDialog, QWidget* parent);

    // Runs the dialog modally with its controls filled from `options`.
    int DoModal(const Zuv::Service::agent_options& options);
    // The options as the controls give them (taken when OK is pressed).
    Zuv::Service::agent_options GetOptions() const { return options_; }

    void accept() override;

protected:
    void BuildControls() override;
    void OnOpen() override;

private:
    void LoadControls();
    void OnAutoCheck();
    void SaveControls();

    Zuv::Service::agent_options options_;
    QDialog* offlineDialog_;
    QDialog* otherDevicesDialog_;
    QCheckBox* autoCheck_;
    QTimeEdit* checkTime_;
    QLabel* timeHint_;
    QLabel* autoUpdateLabel_;
    QCheckBox* autoUpdate_;
    QLineEdit* serverName_;
};

}  // namespace NvxUpdate
