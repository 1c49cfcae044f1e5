// The other-devices dialog: registers a counting machine of another make with
// the update server through the agent. A barcode reader fills it: the first
// code scanned is the product code (vendor and model from the vendor
// dictionary), the next one the serial number, and so on in turn.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/BarcodeReader.h"
#include "desktop/ErrorReport.h"
#include "desktop/FreshDialog.h"
#include "desktop/VendorsDictionary.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace NvxUpdate {

class CAgentLink;
class IUserPrompts;

class COtherDevicesDlg : public CFreshDialog {
public:
    using ReportSource = std::function<error_report()>;

    // The dictionary is read from "config/vendors_dictionary.xml" in `dataFolder`.
    COtherDevicesDlg(const CAgentLink& link, IUserPrompts& prompts, ReportSource report,
                     const std::filesystem::path& dataFolder, ZR480::Greyfin::ILogClient* log,
                     QWidget* parent);
    ~COtherDevicesDlg() override;

    void OnStartScan();
    void OnStopScan();
    void OnAddToServer();
    // The agent's answer to the add request; nothing while the dialog is closed.
    void OnAddResult(bool success);
    void OnBarcode(const std::string& code);

    int ScanStep() const { return scanStep_; }
    CBcrHidKeyboard& Reader() { return reader_; }
    const Zuv::bc_vendors_dictionary& Dictionary() const { return *dictionary_; }

protected:
    void BuildControls() override;
    void OnOpen() override;
    // However the dialog closes, the reader lets the keyboard go.
    void OnClose() override;

private:
    void FillVendors();
    void FillModels(const std::string& vendor);
    void OnSelChangeVendor();
    void OnSelChangeModel();

    const CAgentLink& link_;
    IUserPrompts& prompts_;
    ReportSource report_;
    ZR480::Greyfin::ILogClient* log_;
    std::unique_ptr<Zuv::bc_vendors_dictionary> dictionary_;
    int scanStep_ = 0;
    CBcrHidKeyboard reader_;
    QComboBox* vendors_;
    QComboBox* models_;
    QLineEdit* serial_;
    QPushButton* scan_;
    QPushButton* stopScan_;
    QLabel* success_;
    QLabel* errorLink_;
};

// Selects the first item whose text is `name` (unchanged when none is); an
// empty name clears the selection.
void SelectByName(QComboBox* list, const std::string& name);

}  // namespace NvxUpdate
