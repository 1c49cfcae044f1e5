/*
 * Turns the inputs into a checked session, sends it to the agent as a request, and follows the
 * agent's collecting and uploading through numbered notices. An accepted request sets a running
 * flag, and a closing notice clears it. Notices update the members first and touch the widgets
 * only while the dialog is visible, so OnOpen can restore the display from those members after a
 * close. The stored scans are counted from the disk, and EnableSend relies on that count, so
 * CountLastScans has to run before it.
 */
#include "desktop/SessionScanDataDlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "desktop/AgentLink.h"
#include "desktop/ErrorReportingDlg.h"
#include "desktop/PrepareOfflineUpdateDlg.h"
#include "desktop/Translation.h"
#include "desktop/UserPrompts.h"
#include "foundation/FileUtils.h"
#include "shared_messages/AgentRequests.h"

namespace NvxUpdate {

namespace {

using Zuv::Service::session_data;

// Hands the widget back in its own type, so that one expression can create it, name it and assign
// it to a typed member.
template <typename T>
T* Named(T* widget, const char* id) {
    widget->setObjectName(id);
    return widget;
}

}  // namespace

// Reading ends at the first character that is not a digit: "12a" gives 12, while "a12" and an
// empty text give 0. A caller therefore cannot tell a typed 0 from a missing or too large number.
std::uint32_t LeadingNumber(const std::wstring& text, std::uint32_t limit) {
    std::uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') break;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
        // Checked after each digit, so the 64-bit value cannot wrap however long the text is. With
        // a limit of 65535, "65535" is kept, and "65536" gives 0 rather than a cut value.
        if (value > limit) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

int CountStoredScans(const std::filesystem::path& dataFolder) {
    const std::filesystem::path scanData = dataFolder / Zuv::Service::kScanDataFolderName;
    std::vector<ZR480::Utilities::FindRecord> sessions;
    // A folder that cannot be listed counts as holding no scans; no error reaches the caller.
    if (!ZR480::Utilities::ListFiles(scanData / "*", sessions)) return 0;
    int count = 0;
    for (const auto& entry : sessions) {
        const std::filesystem::path folder = scanData / entry.name;
        const session_data session(folder / Zuv::Service::kSessionDataFileName);
        // Validate returns the problems found, so a text that is not empty drops the whole folder,
        // with every scan in it, from the count.
        if (!session.Validate().empty()) continue;
        std::vector<ZR480::Utilities::FindRecord> scans;
        // A session folder whose listing fails adds nothing, and the other folders are still
        // counted.
        if (ZR480::Utilities::ListFiles(
                folder / (std::string("*") + Zuv::Service::kScanFileExtension), scans))
            count += static_cast<int>(scans.size());
    }
    return count;
}

// The link and the prompts are kept as references and must outlive the dialog.
CSessionScanDataDlg::CSessionScanDataDlg(const CAgentLink& link, IUserPrompts& prompts,
                                         ReportSource report, std::filesystem::path dataFolder,
                                         QWidget* parent)
    : CFreshDialog(parent),
      link_(link),
      prompts_(prompts),
      report_(std::move(report)),
      dataFolder_(std::move(dataFolder)) {
    setObjectName("1034");
    MakeControls();
}

void CSessionScanDataDlg::BuildControls() {
    setWindowTitle(QStringLiteral("Сканирование банкнот"));
    auto* group = new QGroupBox(QStringLiteral("Данные сессии сканирования"), this);
    uin_ = Named(new QComboBox(group), "1041");
    validity_ = Named(new QComboBox(group), "1043");
    currency_ = Named(new QLineEdit(group), "1044");
    nominal_ = Named(new QLineEdit(group), "1045");
    year_ = Named(new QLineEdit(group), "1046");
    version_ = Named(new QLineEdit(group), "1047");
    rotation_ = Named(new QComboBox(group), "1048");
    orientation_ = Named(new QComboBox(group), "1049");
    comment_ = Named(new QLineEdit(group), "1042");
    auto* inputs = new QGridLayout(group);
    const std::pair<const char*, QWidget*> rows[] = {
        {"УИН устройства:", uin_},
        {"Подлинность:", validity_},
        {"Валюта:", currency_},
        {"Номинал:", nominal_},
        {"Год:", year_},
        {"Версия:", version_},
        {"Ориентация(разворот):", rotation_},
        {"Ориентация(сторона):", orientation_},
        {"Комментарий:", comment_},
    };
    int row = 0;
    for (const auto& [label, input] : rows) {
        // `row` moves on only in the second call, so that a label and its input share a row.
        inputs->addWidget(new QLabel(QString::fromUtf8(label), group), row, 0);
        inputs->addWidget(input, row++, 1);
    }

    start_ = Named(new QPushButton(QStringLiteral("Начать сканирование"), this), "1024");
    stop_ = Named(new QPushButton(QStringLiteral("Остановить сканирование"), this), "1036");
    stop_->hide();
    lastData_ =
        Named(new QPushButton(QStringLiteral("Установить данные последней сессии"), this), "1059");
    // The busy indicator stands in for the animated picture.
    animation_ = Named(new QProgressBar(this), "1056");
    // An equal minimum and maximum make Qt draw a moving bar without a percentage.
    animation_->setRange(0, 0);
    animation_->setTextVisible(false);
    animation_->hide();
    scanCountText_ = Named(new QLabel(this), "1055");
    send_ = Named(new QPushButton(QStringLiteral("Отправить сканы на сервер"), this), "1050");
    // Stays off until OnOpen has counted the stored scans.
    send_->setEnabled(false);
    sendProgress_ = Named(new QProgressBar(this), "1051");
    sendProgress_->setRange(0, 100);
    sendProgress_->setValue(0);
    sendProgressText_ = Named(new QLabel(this), "1052");
    errorLink_ = Named(
        new QLabel(QStringLiteral("<a href=\"#\">Ошибка отправки данных!</a>"), this), "1053");
    errorLink_->hide();
    success_ =
        Named(new QLabel(QStringLiteral("Отправка сканов успешно завершена."), this), "1054");
    success_->hide();
    auto* close = Named(new QPushButton(QStringLiteral("Закрыть"), this), "1");
    // Inside a dialog a push button is an auto-default one, and Enter in a text field would press
    // it. Switching this off keeps Enter from starting a scan or closing the dialog.
    for (QPushButton* button : {start_, stop_, lastData_, send_, close})
        button->setAutoDefault(false);

    auto* layout = new QGridLayout(this);
    layout->addWidget(group, 0, 0, 1, 3);
    // The start and stop buttons share one cell, so one has to be hidden whenever the other is
    // shown. ShowCollecting and the final notice in OnCollectProgress swap them.
    layout->addWidget(start_, 1, 0);
    layout->addWidget(stop_, 1, 0);
    layout->addWidget(lastData_, 1, 1);
    layout->addWidget(animation_, 1, 2);
    layout->addWidget(scanCountText_, 2, 0, 1, 3);
    layout->addWidget(send_, 3, 0);
    layout->addWidget(sendProgress_, 3, 1);
    layout->addWidget(sendProgressText_, 3, 2);
    layout->addWidget(errorLink_, 4, 0);
    layout->addWidget(success_, 4, 1);
    layout->addWidget(close, 5, 2);

    // Texts that come and go never resize the window: room is kept for what
    // is hidden, and the counts take the width the window has.
    for (QWidget* appearing : {static_cast<QWidget*>(animation_), static_cast<QWidget*>(errorLink_),
                               static_cast<QWidget*>(success_)}) {
        QSizePolicy policy = appearing->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        appearing->setSizePolicy(policy);
    }
    for (QLabel* count : {scanCountText_, sendProgressText_})
        count->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    connect(start_, &QPushButton::clicked, this, [this] { OnStartScan(); });
    connect(stop_, &QPushButton::clicked, this, [this] { OnStopScan(); });
    connect(send_, &QPushButton::clicked, this, [this] { OnSendScans(); });
    connect(lastData_, &QPushButton::clicked, this, [this] { OnLastSessionData(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // The report is requested at the click, not when the dialog is built, so it is made from the
    // state at that moment.
    connect(errorLink_, &QLabel::linkActivated, this,
            [this] { CErrorReportingDlg(report_(), this).exec(); });
}

int CSessionScanDataDlg::DoModal(const std::vector<std::wstring>& deviceNames) {
    SetDeviceNames(deviceNames);
    return exec();
}

// Only the stored names change here; a list that is already filled keeps its entries until OnOpen
// runs again.
void CSessionScanDataDlg::SetDeviceNames(const std::vector<std::wstring>& deviceNames) {
    deviceNames_ = deviceNames;
}

// Adds to the choice lists without clearing them, so it relies on finding them empty.
void CSessionScanDataDlg::OnOpen() {
    for (const std::wstring& name : deviceNames_) uin_->addItem(QString::fromStdWString(name));
    // With no devices, index -1 leaves nothing chosen, and ReadControls then gets an empty device
    // name.
    uin_->setCurrentIndex(deviceNames_.empty() ? -1 : 0);
    // The order of the choices matters here and in the two lists below: ReadControls stores the
    // index itself, so the first entry becomes 0 and the second 1. Reordering them would change
    // the meaning of the session sent.
    validity_->addItems({Tr(L"Подлинная"), Tr(L"Фальшивая")});
    validity_->setCurrentIndex(0);
    version_->setText(QStringLiteral("A"));
    rotation_->addItems({QStringLiteral("0deg"), QStringLiteral("180deg")});
    rotation_->setCurrentIndex(0);
    orientation_->addItems({QStringLiteral("Face"), QStringLiteral("Back")});
    orientation_->setCurrentIndex(0);
    CountLastScans();
    EnableSend();
    // A collection still running replaces the defaults set above: the inputs show the session
    // being collected and are locked, and the last reported count is shown until the next notice.
    if (collecting_) {
        ShowLastSession();
        ShowCollecting();
        ShowCollectedCount(L"Всего сканов:", collected_);
    }
    if (sending_) SetSendProgress(sent_);
}

session_data CSessionScanDataDlg::ReadControls() const {
    session_data session;
    session.uin = uin_->currentText().toStdWString();
    session.timestamp = platform::LocalSystemTime();
    session.validity = validity_->currentIndex();
    session.currency = currency_->text().toStdWString();
    // Text after the number is ignored, so "100 units" gives 100; a number above the 32-bit range
    // gives 0.
    session.nominal = LeadingNumber(nominal_->text().toStdWString(), UINT32_MAX);
    // A year too large for the field reads as none, which the check refuses.
    session.release =
        static_cast<std::uint16_t>(LeadingNumber(year_->text().toStdWString(), UINT16_MAX));
    session.release_version = version_->text().toStdWString();
    session.rotation_angle = rotation_->currentIndex();
    session.orientation = orientation_->currentIndex();
    session.description = comment_->text().toStdWString();
    return session;
}

void CSessionScanDataDlg::SetInputsEnabled(bool enabled) {
    for (QWidget* input :
         std::initializer_list<QWidget*>{uin_, validity_, currency_, nominal_, year_, version_,
                                         rotation_, orientation_, comment_})
        input->setEnabled(enabled);
}

// Nothing is remembered or sent until the session passes its check. The running state is set only
// after the agent has taken the request, so a failed send leaves the inputs open for another try.
void CSessionScanDataDlg::OnStartScan() {
    const session_data session = ReadControls();
    const std::wstring problems = session.Validate();
    if (!problems.empty()) {
        prompts_.ShowMessage(this, TrLines(problems), QMessageBox::Warning, QMessageBox::Ok);
        return;
    }
    // Kept before the send, so the entered data can be restored with the last-session button even
    // when the agent could not be reached.
    lastSession_ = session;
    lastRequest_ = session.ToXml(true);
    std::string reply;
    if (!link_.SendAgentCommand(lastRequest_, reply)) {
        prompts_.ShowMessage(this, Tr(L"Ошибка сканирования. Системный сервис не доступен!"),
                             QMessageBox::Warning, QMessageBox::Ok);
        return;
    }
    // Clears what the previous collection left; otherwise a reopened dialog could show its old
    // count or a disabled stop button.
    collecting_ = true;
    stopRequested_ = false;
    collected_ = 0;
    ShowCollecting();
    scanCountText_->setText(Tr(L"Всего сканов: 0"));
}

// Serves both a new start and a reopening during a collection. The stop button's state comes from
// `stopRequested_`, so a stop already accepted cannot be requested again after reopening.
void CSessionScanDataDlg::ShowCollecting() {
    SetInputsEnabled(false);
    stop_->show();
    stop_->setEnabled(!stopRequested_);
    start_->hide();
    animation_->show();
    // Restoring the last session would overwrite the locked inputs.
    lastData_->setEnabled(false);
}

void CSessionScanDataDlg::ShowCollectedCount(const wchar_t* text, std::uint32_t number) {
    scanCountText_->setText(Tr(text) + QStringLiteral(" %1").arg(number));
}

// An accepted stop is only a request: `collecting_` stays set and the dialog stays locked until
// the agent's final notice arrives in OnCollectProgress. When the send fails, the button stays
// enabled for another try.
void CSessionScanDataDlg::OnStopScan() {
    std::string reply;
    if (link_.SendAgentCommand(Zuv::Service::kStopLoadScanDataRequest, reply)) {
        stopRequested_ = true;
        stop_->setEnabled(false);
    } else {
        prompts_.ShowMessage(this, Tr(L"Ошибка. Системный сервис не доступен!"),
                             QMessageBox::Warning, QMessageBox::Ok);
    }
}

// Result 0 reports the count so far and 1 ends the collection; other values change nothing.
void CSessionScanDataDlg::OnCollectProgress(std::uint32_t number, int result) {
    if (result == 0) {
        collected_ = number;
    } else if (result == 1) {
        collecting_ = false;
        stopRequested_ = false;
    }
    // The members are already up to date here, so a notice that arrives while the dialog is closed
    // is not lost.
    if (!isVisible()) return;
    if (result == 0) {
        ShowCollectedCount(L"Всего сканов:", number);
    } else if (result == 1) {
        ShowCollectedCount(L"Сканирование завершено.Всего сканов:", number);
        start_->show();
        start_->setEnabled(true);
        stop_->hide();
        animation_->hide();
        lastData_->setEnabled(true);
        SetInputsEnabled(true);
        // The collection may have added files, so they are counted again before the send button is
        // set.
        CountLastScans();
        EnableSend();
    }
}

void CSessionScanDataDlg::OnSendScans() {
    CountLastScans();
    std::string reply;
    // The upload state changes only when the agent accepts the request; after a failure the
    // earlier result and progress stay on show.
    if (link_.SendAgentCommand(Zuv::Service::kSendScanDataRequest, reply)) {
        sending_ = true;
        sent_ = 0;
        // The upload deletes each file it sent: its total is the count now.
        uploadTotal_ = scanCount_ > 0 ? static_cast<std::uint32_t>(scanCount_) : 0;
        SetSendProgress(0);
        errorLink_->hide();
        success_->hide();
        send_->setEnabled(false);
    } else {
        prompts_.ShowMessage(this, Tr(L"Ошибка отправки сканов. Системный сервис не доступен!"),
                             QMessageBox::Warning, QMessageBox::Ok);
    }
}

// Result 0 carries the number sent so far, 1 means success and 2 failure. Both endings clear
// `sending_` even while the dialog is closed, so the next opening does not treat the upload as
// running.
void CSessionScanDataDlg::OnUploadProgress(std::uint32_t number, int result) {
    if (result == 0) {
        sent_ = number;
    } else if (result == 1 || result == 2) {
        sending_ = false;
    }
    if (!isVisible()) return;
    if (result == 0) {
        SetSendProgress(number);
    } else if (result == 1) {
        success_->show();
    } else if (result == 2) {
        // Files sent before the failure are gone, so the rest is counted anew. EnableSend can
        // allow another try because `sending_` was cleared above.
        CountLastScans();
        EnableSend();
        errorLink_->show();
    }
}

void CSessionScanDataDlg::SetSendProgress(std::uint32_t number) {
    const int percent = ProgressPercent(number, uploadTotal_);
    // A negative percentage leaves the bar where it was, while the text beside it still changes.
    if (percent >= 0) sendProgress_->setValue(percent);
    sendProgressText_->setText(QStringLiteral("%1/%2").arg(number).arg(uploadTotal_));
}

void CSessionScanDataDlg::CountLastScans() { scanCount_ = CountStoredScans(dataFolder_); }

// An upload the agent still runs keeps the button off: a second one would
// send the same scans again.
void CSessionScanDataDlg::EnableSend() { send_->setEnabled(scanCount_ > 0 && !sending_); }

void CSessionScanDataDlg::OnLastSessionData() {
    // `lastSession_` is filled only by a start that passed the check; before that its device name
    // is empty and the inputs are left alone.
    if (!lastSession_.uin.empty()) ShowLastSession();
}

void CSessionScanDataDlg::ShowLastSession() {
    const session_data& session = lastSession_;
    // The list is reduced to the session's own device, so the right one is shown even if it is no
    // longer among those offered.
    uin_->clear();
    uin_->addItem(QString::fromStdWString(session.uin));
    uin_->setCurrentIndex(0);
    // Reverses ReadControls: the stored numbers are positions in the lists filled by OnOpen, which
    // must run first.
    validity_->setCurrentIndex(session.validity);
    rotation_->setCurrentIndex(session.rotation_angle);
    orientation_->setCurrentIndex(session.orientation);
    currency_->setText(QString::fromStdWString(session.currency));
    version_->setText(QString::fromStdWString(session.release_version));
    comment_->setText(QString::fromStdWString(session.description));
    nominal_->setText(QString::number(session.nominal));
    year_->setText(QString::number(session.release));
}

}  // namespace NvxUpdate
