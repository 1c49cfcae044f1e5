/*
 * Asks the agent to prepare an offline update for one device and follows its progress.
 * OnPrepareUpdate() checks the UIN and sends the request; OnProgress() then brings the counts
 * until they are equal or an error ends the run. The state of the run is kept in members apart
 * from the controls, so it goes on being tracked while the dialog is closed, and OnOpen() can show
 * it again.
 */
#include "desktop/PrepareOfflineUpdateDlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <cstdint>

#include "desktop/AgentLink.h"
#include "desktop/ErrorReportingDlg.h"
#include "desktop/Translation.h"
#include "desktop/UserPrompts.h"
#include "shared_messages/AgentRequests.h"

namespace NvxUpdate {

// "AB1-123-12345678" passes; "-123-12345678" fails for want of a leading part, and
// "AB1-123-1234567" for its seven last digits. The anchored pattern also refuses text with
// anything before or after the UIN, spaces included.
bool IsValidUin(const std::wstring& text) {
    // \\w and \\d of ASCII only, the whole text matched.
    static const QRegularExpression kUin(
        QRegularExpression::anchoredPattern(QStringLiteral("\\w+-\\d{3}-\\d{8}")));
    return kUin.match(QString::fromStdWString(text)).hasMatch();
}

int ProgressPercent(unsigned number, unsigned total) {
    if (total == 0) return 0;
    // Whole percents, rounded down: 3 of 7 gives 300 / 7 = 42. The counts ShowProgress() passes
    // are 16-bit, so the product is at most 6553500 and cannot overflow.
    const unsigned percent = number * 100u / total;
    return percent > 100 ? -1 : static_cast<int>(percent);
}

CPrepareOfflineUpdateDlg::CPrepareOfflineUpdateDlg(const CAgentLink& link, IUserPrompts& prompts,
                                                   ReportSource report, QWidget* parent)
    : CFreshDialog(parent), link_(link), prompts_(prompts), report_(std::move(report)) {
    setObjectName("156");
    setWindowIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
    MakeControls();
}

void CPrepareOfflineUpdateDlg::BuildControls() {
    setWindowTitle(QStringLiteral("Подготовка offline обновления"));
    auto* label = new QLabel(QStringLiteral("УИН устройства:"), this);
    uin_ = new QLineEdit(this);
    uin_->setObjectName("1061");
    auto* hint = new QLabel(QStringLiteral("A..A-BBB-CCCCCCCC"), this);
    start_ = new QPushButton(QStringLiteral("Подготовить обновление"), this);
    start_->setObjectName("1062");
    start_->setAutoDefault(false);
    progress_ = new QProgressBar(this);
    progress_->setObjectName("1063");
    // Matches the range of ProgressPercent(), whose result is set as the position directly.
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progressText_ = new QLabel(this);
    progressText_->setObjectName("1064");
    errorLink_ = new QLabel(QStringLiteral("<a href=\"#\">Ошибка загрузки!</a>"), this);
    errorLink_->setObjectName("1066");
    errorLink_->hide();
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName("1");

    auto* layout = new QGridLayout(this);
    layout->addWidget(label, 0, 0);
    layout->addWidget(uin_, 0, 1);
    layout->addWidget(hint, 1, 1);
    layout->addWidget(start_, 2, 0);
    layout->addWidget(progress_, 2, 1);
    layout->addWidget(progressText_, 3, 1);
    layout->addWidget(errorLink_, 3, 0);
    layout->addWidget(ok, 4, 1, Qt::AlignRight);

    connect(start_, &QPushButton::clicked, this, [this] { OnPrepareUpdate(); });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(errorLink_, &QLabel::linkActivated, this,
            [this] { CErrorReportingDlg(report_(), this).exec(); });
}

void CPrepareOfflineUpdateDlg::OnOpen() {
    if (!preparing_) return;
    uin_->setText(QString::fromStdWString(preparingUin_));
    start_->setEnabled(false);
    // Until the first report of this run, number_ and total_ may still hold the counts of an
    // earlier one.
    if (progressSeen_) ShowProgress(number_, total_);
}

void CPrepareOfflineUpdateDlg::OnPrepareUpdate() {
    // The traces of the previous run go first, so that they do not stand beside a refusal of the
    // new UIN either.
    progress_->setValue(0);
    progressText_->clear();
    errorLink_->hide();
    const std::wstring uin = uin_->text().toStdWString();
    if (!IsValidUin(uin)) {
        prompts_.ShowMessage(this, Tr(L"Некорректно задан УИН устройства!"), QMessageBox::Warning,
                             QMessageBox::Ok);
        return;
    }
    std::string reply;
    if (link_.SendAgentCommand(Zuv::Service::BuildPrepareOfflineUpdateRequest(uin), reply)) {
        // The agent has only taken the request. The start button stays disabled until OnProgress()
        // reports the end or an error, which keeps a second request from being sent meanwhile.
        preparing_ = true;
        // Kept apart from the field, which stays editable during the run; OnOpen() has to show the
        // UIN that was sent.
        preparingUin_ = uin;
        progressSeen_ = false;
        start_->setEnabled(false);
    } else {
        prompts_.ShowMessage(
            this, Tr(L"Ошибка подготовки offline обновления. Системный сервис не доступен!"),
            QMessageBox::Warning, QMessageBox::Ok);
    }
}

void CPrepareOfflineUpdateDlg::OnProgress(int number, int total, bool error) {
    const auto done = static_cast<std::uint16_t>(number);
    const auto all = static_cast<std::uint16_t>(total);
    // The state is updated before the visibility check below, so a run that ends while the dialog
    // is closed does not leave the start button disabled at the next opening. Counts of 5 and 5
    // end the run; 4 and 5 are remembered for OnOpen().
    if (error || done == all) {
        preparing_ = false;
    } else {
        progressSeen_ = true;
        number_ = done;
        total_ = all;
    }
    if (!isVisible()) return;
    // On an error the bar and the counts stay where the last report left them.
    if (error) {
        start_->setEnabled(true);
        errorLink_->show();
        return;
    }
    ShowProgress(done, all);
    if (done == all) start_->setEnabled(true);
}

void CPrepareOfflineUpdateDlg::ShowProgress(std::uint16_t number, std::uint16_t total) {
    const int percent = ProgressPercent(number, total);
    // For 150 of 100 the percent is -1: the bar keeps its position while the text still shows
    // "150/100".
    if (percent >= 0) progress_->setValue(percent);
    progressText_->setText(QStringLiteral("%1/%2").arg(number).arg(total));
}

}  // namespace NvxUpdate
