/*
 * Registers a device with the server from a vendor, a model and a serial number, picked by hand or
 * scanned. The vendor dictionary fills both lists and turns a product code into a vendor and
 * model; scanStep_ decides whether the next code is a product code or a serial. OnAddToServer()
 * only hands the request to the agent, and the server's outcome arrives later through
 * OnAddResult(). The barcode reader is active from OnStartScan() until OnStopScan(), the closing
 * of the dialog or its destruction.
 */
#include "desktop/OtherDevicesDlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include "desktop/AgentLink.h"
#include "desktop/ErrorReportingDlg.h"
#include "desktop/Translation.h"
#include "desktop/UserPrompts.h"
#include "foundation/FileUtils.h"
#include "foundation/TextUtils.h"
#include "shared_messages/AgentRequests.h"

namespace NvxUpdate {

namespace {

constexpr unsigned kLogLevel = 89;

template <typename T>
T* Named(T* widget, const char* id) {
    widget->setObjectName(id);
    return widget;
}

void FillList(QComboBox* list, const std::vector<std::string>& names) {
    list->clear();
    for (const std::string& name : names) list->addItem(QString::fromStdString(name));
    list->model()->sort(0);  // the lists keep their items sorted
    // An empty QComboBox makes the first item added to it current. Clearing that keeps
    // OnAddToServer() from sending a vendor or model nobody picked.
    list->setCurrentIndex(-1);
}

// Strips spaces only, not tabs, and keeps the inner ones: "  AB 1 " has its first other character
// at 2 and its last at 5, so 5 - 2 + 1 = 4 characters, "AB 1", remain.
std::string TrimmedText(const QString& text) {
    std::string value = text.toStdString();
    const size_t first = value.find_first_not_of(' ');
    // Text that is empty or all spaces has no first character to start from, and substr() would
    // throw for npos.
    if (first == std::string::npos) return {};
    return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

}  // namespace

void SelectByName(QComboBox* list, const std::string& name) {
    if (name.empty()) {
        list->setCurrentIndex(-1);
        return;
    }
    const int index = list->findText(QString::fromStdString(name), Qt::MatchExactly);
    // findText() gives -1 for a name not in the list; passing that on would clear the selection
    // instead of keeping it.
    if (index >= 0) list->setCurrentIndex(index);
}

COtherDevicesDlg::COtherDevicesDlg(const CAgentLink& link, IUserPrompts& prompts,
                                   ReportSource report, const std::filesystem::path& dataFolder,
                                   ZR480::Greyfin::ILogClient* log, QWidget* parent)
    : CFreshDialog(parent),
      link_(link),
      prompts_(prompts),
      report_(std::move(report)),
      log_(log),
      reader_([this](const std::string& code) { OnBarcode(code); }, log, this) {
    const std::filesystem::path config = dataFolder / "config";
    // A failure here is only logged: the dictionary object and the controls are still made, and
    // the dialog can open.
    if (!ZR480::Utilities::CreateDirectoryTree(config) && log_)
        log_->Warning(kLogLevel,
                      "COtherDevicesDlg::COtherDevicesDlg() - failed to create directory: %s",
                      config.c_str());
    dictionary_ =
        std::make_unique<Zuv::bc_vendors_dictionary>(config / "vendors_dictionary.xml", log_);
    setObjectName("159");
    setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
    MakeControls();
}

void COtherDevicesDlg::BuildControls() {
    setWindowTitle(QStringLiteral("Другие устройства"));
    auto* vendorLabel = Named(new QLabel(QStringLiteral("Производитель:"), this), "1080");
    vendors_ = Named(new QComboBox(this), "1082");
    auto* modelLabel = Named(new QLabel(QStringLiteral("Модель:"), this), "1079");
    models_ = Named(new QComboBox(this), "1091");
    auto* serialLabel = Named(new QLabel(QStringLiteral("Серийный номер:"), this), "1081");
    serial_ = Named(new QLineEdit(this), "1083");
    auto* add = Named(new QPushButton(QStringLiteral("Добавить на сервер"), this), "3");
    scan_ = Named(new QPushButton(QStringLiteral("Сканировать\nштрих-код"), this), "4");
    stopScan_ = Named(new QPushButton(QStringLiteral("Завершить\nсканирование"), this), "5");
    stopScan_->hide();
    auto* close = Named(new QPushButton(QStringLiteral("Закрыть"), this), "1");
    success_ = Named(new QLabel(QStringLiteral("Успешно"), this), "1084");
    success_->hide();
    errorLink_ = Named(new QLabel(QStringLiteral("<a href=\"#\">Ошибка!</a>"), this), "1086");
    errorLink_->hide();
    add->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    scan_->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    close->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    // With no autoDefault button, Enter in the serial field neither sends the request nor closes
    // the dialog.
    for (QPushButton* button : {add, scan_, stopScan_, close}) button->setAutoDefault(false);

    auto* layout = new QGridLayout(this);
    layout->addWidget(vendorLabel, 0, 0);
    layout->addWidget(vendors_, 0, 1, 1, 2);
    layout->addWidget(modelLabel, 1, 0);
    layout->addWidget(models_, 1, 1, 1, 2);
    layout->addWidget(serialLabel, 2, 0);
    layout->addWidget(serial_, 2, 1, 1, 2);
    layout->addWidget(add, 3, 0);
    layout->addWidget(scan_, 3, 1);
    // Shares its cell with scan_, as the success label and the error link share theirs below. The
    // handlers must keep at most one of each pair visible.
    layout->addWidget(stopScan_, 3, 1);
    layout->addWidget(close, 3, 2);
    layout->addWidget(success_, 4, 0);
    layout->addWidget(errorLink_, 4, 0);

    connect(add, &QPushButton::clicked, this, [this] { OnAddToServer(); });
    connect(scan_, &QPushButton::clicked, this, [this] { OnStartScan(); });
    connect(stopScan_, &QPushButton::clicked, this, [this] { OnStopScan(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // activated() is sent for a choice by the user and not for setCurrentIndex(). So
    // SelectByName() can set the vendor without OnSelChangeVendor() refilling the models and
    // losing the model just selected.
    connect(vendors_, &QComboBox::activated, this, [this] { OnSelChangeVendor(); });
    connect(models_, &QComboBox::activated, this, [this] { OnSelChangeModel(); });
    // The report is gathered when the link is clicked, not when the error appears.
    connect(errorLink_, &QLabel::linkActivated, this,
            [this] { CErrorReportingDlg(report_(), this).exec(); });
}

// The reader's callback captures this dialog, so reading stops before the members go. reader_ is
// also declared after dictionary_ and therefore destroyed before the dictionary its callback uses.
COtherDevicesDlg::~COtherDevicesDlg() { reader_.DeactivateRead(); }

void COtherDevicesDlg::OnOpen() {
    FillVendors();
    // An empty vendor stands for the models of all vendors, so a user can start from the model and
    // have OnSelChangeModel() find the vendor.
    FillModels({});
}

void COtherDevicesDlg::OnClose() { reader_.DeactivateRead(); }

void COtherDevicesDlg::FillVendors() { FillList(vendors_, dictionary_->GetVendors()); }

void COtherDevicesDlg::FillModels(const std::string& vendor) {
    FillList(models_,
             vendor.empty() ? dictionary_->GetModels() : dictionary_->GetVendorModels(vendor));
}

void COtherDevicesDlg::OnStartScan() {
    FillVendors();
    // A vendor picked by hand narrows the model list. The full list is put back because
    // SelectByName() finds a scanned model only among the items present.
    FillModels({});
    // Scanning starts with a product code each time, even if the previous run was stopped while a
    // serial was due.
    scanStep_ = 1;
    vendors_->setFocus();
    reader_.ActivateRead();
    stopScan_->show();
    scan_->hide();
}

void COtherDevicesDlg::OnStopScan() {
    reader_.DeactivateRead();
    stopScan_->hide();
    scan_->show();
}

// Takes the codes in turn: the first sets vendor and model and moves to step 2, the second fills
// the serial and returns to step 1, the third begins the next device. In step 0, before scanning
// was ever started, a code is ignored.
void COtherDevicesDlg::OnBarcode(const std::string& code) {
    if (scanStep_ == 1) {
        // Both start empty, and empty is what counts as unknown below, in the log as in
        // SelectByName().
        std::string vendor, model;
        dictionary_->Identify(code, vendor, model);
        if (log_) {
            constexpr const char* kWho = "COtherDevicesDlg::_on_barcode_reading_process()";
            if (!vendor.empty()) {
                log_->Trace(kLogLevel, "%s - vendor: %s", kWho, vendor.c_str());
            } else {
                log_->Warning(kLogLevel, "%s - vendor: unknown", kWho);
            }
            if (!model.empty()) {
                log_->Trace(kLogLevel, "%s - model: %s", kWho, model.c_str());
            } else {
                log_->Warning(kLogLevel, "%s - model: unknown", kWho);
            }
        }
        // An unknown vendor or model clears its list, so the previous device's choice does not
        // stay beside the new serial.
        SelectByName(vendors_, vendor);
        SelectByName(models_, model);
        // The serial is awaited even when the product code was not recognised; the user can still
        // pick the vendor and model by hand.
        scanStep_ = 2;
        serial_->setFocus();
    } else if (scanStep_ == 2) {
        serial_->setText(QString::fromStdString(code));
        scanStep_ = 1;
        vendors_->setFocus();
    }
}

// Refilling the models also drops the selected one, which may belong to another vendor.
void COtherDevicesDlg::OnSelChangeVendor() { FillModels(vendors_->currentText().toStdString()); }

// Completes the vendor from the model chosen. The model list is left as it is, so models of other
// vendors stay on offer.
void COtherDevicesDlg::OnSelChangeModel() {
    SelectByName(vendors_, dictionary_->GetModelVendor(models_->currentText().toStdString()));
}

void COtherDevicesDlg::OnAddToServer() {
    const std::string vendor = TrimmedText(vendors_->currentText());
    const std::string model = TrimmedText(models_->currentText());
    const std::string serial = TrimmedText(serial_->text());
    // Only the first gap is reported, in the order of the fields on the dialog: with both model
    // and serial empty, the message names the model.
    const wchar_t* missing = vendor.empty() ? L"Не указан производитель устройства"
                             : model.empty() ? L"Не указана модель устройства"
                             : serial.empty() ? L"Не указан серийный номер устройства"
                                              : nullptr;
    if (missing) {
        prompts_.ShowMessage(this, Tr(missing), QMessageBox::NoIcon, QMessageBox::Ok);
        return;
    }
    std::string reply;
    // The request takes the model before the vendor, unlike the order of the fields. Both are
    // strings, so swapping them would still compile.
    if (link_.SendAgentCommand(Zuv::Service::BuildAddOtherDeviceRequest(model, vendor, serial),
                               reply)) {
        // Success here means only that the agent was reached. The previous result is hidden so
        // that it is not read as the answer to this request.
        success_->hide();
        errorLink_->hide();
    } else {
        prompts_.ShowMessage(this, Tr(L"Ошибка. Системный сервис не доступен!"),
                             QMessageBox::NoIcon, QMessageBox::Ok);
    }
}

void COtherDevicesDlg::OnAddResult(bool success) {
    // An answer that comes after closing is dropped, so it does not mark the next opening with an
    // old result.
    if (!isVisible()) return;
    success_->setVisible(success);
    errorLink_->setVisible(!success);
    // The lists keep their selection; the serial is done with.
    if (success) serial_->clear();
}

}  // namespace NvxUpdate
