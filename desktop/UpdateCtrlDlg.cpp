/*
 * Runs the main window: it turns the agent's XML notifications into device rows, a status line,
 * progress and balloons, and the user's clicks into requests to the agent. Notifications and the
 * report of a missing agent reach the window as queued calls on the UI thread. The busy flag and
 * the selected row together decide which commands are on offer, and _judge_buttons works that out
 * afresh. Initialize follows the constructor and starts the listener before the agent. Closing the
 * window only hides it; the utility ends through OnExit, which sets exiting_ and so lets reject()
 * run to its end.
 */
#include "desktop/UpdateCtrlDlg.h"

#include <tinyxml.h>

#include <QAction>
#include <QCursor>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <ctime>

#include "desktop/DevicesListCtrl.h"
#include "desktop/ErrorReportingDlg.h"
#include "desktop/OptionDialog.h"
#include "desktop/OtherDevicesDlg.h"
#include "desktop/PrepareOfflineUpdateDlg.h"
#include "desktop/PrepareUsbDisk.h"
#include "desktop/SessionScanDataDlg.h"
#include "desktop/StatusLine.h"
#include "desktop/TitleBar.h"
#include "desktop/Translation.h"
#include "desktop/UserPrompts.h"
#include "foundation/DataFolder.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/RegistryUtils.h"
#include "foundation/TextUtils.h"
#include "foundation/VersionUtils.h"
#include "foundation/XmlDocument.h"
#include "foundation/language/LanguageSelection.h"
#include "lingbox/Lingbox.h"
#include "platform/ExecutablePath.h"
#include "shared_messages/AgentOptions.h"
#include "shared_messages/AgentRequests.h"
#include "shared_messages/Notifications.h"

namespace NvxUpdate {

namespace {

using Zuv::Service::device_record;

// The msgtype that marks a failed check or task; _on_check_result and _on_task_process branch on
// it.
constexpr int kMessageError = 2;
// The one device type whose trace can be switched on and off.
constexpr wchar_t kTraceDeviceType[] = L"V615K1";
// Limits in characters; what goes beyond them is cut off at the end.
constexpr int kBalloonTitleLimit = 63;
constexpr int kBalloonTextLimit = 255;
constexpr int kBalloonMilliseconds = 2000;
constexpr int kStatusIconSize = 16;
// The window's size in its template (408 x 247 dialog units of an 8-point face).
constexpr int kTemplateWidth = 612;
constexpr int kTemplateHeight = 400;

// Hands back the widget it was given with its own type, so a control is created, named and stored
// in one expression.
template <typename T>
T* Named(T* widget, const char* id) {
    widget->setObjectName(id);
    return widget;
}

// A position that is a whole number in 0..100, truncated toward zero.
int BarPosition(double value) {
    // Written as a negated range test so that NaN, for which both comparisons are false, gives -1
    // as well. The test also keeps the cast within the range of int. The bound is 101 so that
    // 100.7 still passes and is cut to 100, while -0.5 is refused and not cut to 0.
    if (!(value >= 0.0 && value < 101.0)) return -1;
    const int position = static_cast<int>(value);
    return position <= 100 ? position : -1;
}

// Room for a check time in `label`'s font, whichever digits it shows.
int CheckTimeWidth(const QLabel& label) {
    int width = 0;
    // In a font whose digits differ in width one sample would not do: ten are measured, from all
    // zeros to all nines, and the widest counts.
    for (char digit = '0'; digit <= '9'; ++digit) {
        QString sample = QStringLiteral("00:00 00.00.0000");
        sample.replace(QLatin1Char('0'), QLatin1Char(digit));
        width = std::max(width, label.fontMetrics().horizontalAdvance(sample));
    }
    return width;
}

}  // namespace

// The time is in seconds since the epoch and is shown in the machine's local zone, hours and
// minutes before day, month and year. That is the shape CheckTimeWidth makes room for. A time that
// cannot be broken down gives an empty text.
QString FormatCheckTime(std::int64_t time) {
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return {};
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%H:%M %d.%m.%Y", &local);
    return QString::fromLatin1(text, static_cast<qsizetype>(length));
}

// Joins the lines meant for people into one, leaving out blank lines and log lines, which begin
// with a number in parentheses and a space. "(12) read\nГотово" gives "Готово". A message made of
// log lines alone gives an empty text, which _on_task_process tells apart from a message that was
// empty from the start.
QString PeopleText(const std::wstring& message) {
    static const QRegularExpression kLogLine(QStringLiteral("^\\(\\d+\\)\\s"));
    QStringList lines;
    for (const QString& line : QString::fromStdWString(message).split(QLatin1Char('\n'))) {
        // Trimmed before the match, so an indented log line is still recognised and a carriage
        // return at the line's end is dropped.
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !kLogLine.match(trimmed).hasMatch()) lines.push_back(trimmed);
    }
    return lines.join(QLatin1Char(' '));
}

// The download fills the first half of the bar: a progress of 0.5 gives 25 and 1.0 gives 50. A
// negative progress or NaN gives -1, which the caller takes as no news and leaves the bar where it
// is.
int DownloadBarPosition(double progress) { return BarPosition(progress * 100 * 0.5); }

// The write fills the second half: a progress of 0.0 gives 50, 0.5 gives 75 and 1.0 gives 100. A
// progress of 1.1 would be 105, which BarPosition refuses with -1.
int WriteBarPosition(double progress) { return BarPosition(progress * 100 * 0.5 + 50); }

CUpdateCtrlDlg::CUpdateCtrlDlg(const CAgentLink& link, IUserPrompts& prompts, bool othersEnabled,
                               ZR480::Greyfin::ILogClient* log, DialogSettings settings)
    : link_(link),
      prompts_(prompts),
      othersEnabled_(othersEnabled),
      log_(log),
      settings_(std::move(settings)),
      profile_(),
      dataFolder_(ZR480::Greyfin::DataFolder()) {
    if (log_) log_->Trace(89, "CUpdateCtrlDlg::CUpdateCtrlDlg()");
    // The keeper's own questions while it starts the agent are no news.
    link_.OnNoAgent([this] {
        // keeper_ is made only a few lines below, so no request may go out through link_ before
        // then.
        if (keeper_->IsStarting()) return;
        // Queued, so that the command which found no agent returns to its caller before the window
        // clears its list and starts the keeper.
        QMetaObject::invokeMethod(
            this, [this] { _on_no_agent(); }, Qt::QueuedConnection);
    });
    // The keeper drives the agent's start through these callbacks: one starts it, one asks for its
    // devices, one checks that it answers, and the last reports how the round ended.
    keeper_ = std::make_unique<CAgentKeeper>(
        settings_.startAgent, [this] { return _get_all_devices(); },
        // A link of its own, which tells no window of an agent found gone:
        // it is asked off the UI thread.
        [link = CAgentLink(link_.Settings())] { return link.AgentAnswers(); },
        [this](AgentCall last) { _on_agent_round_end(last); }, settings_.keeper);
    // An agent that ends sends no more notices: without this look the
    // window would go on showing what it said last (a write under way, its
    // devices as it saw them while it ended) with no agent behind it.
    agentWatch_ = new QTimer(this);
    agentWatch_->setInterval(settings_.agentWatchInterval);
    // The answer is dropped here; a missing agent is reported through the OnNoAgent callback set
    // above.
    connect(agentWatch_, &QTimer::timeout, this, [this] { link_.AgentIsThere(); });
    // Comes before the dialogs below, two of which are handed this path.
    ZR480::Utilities::CreateDirectoryTree(dataFolder_);
    setObjectName("102");
    setWindowTitle(QStringLiteral("NVX Update"));
    setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
    const QStyle* look = style();

    list_ = new CDevicesListCtrl(this);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    status_ = Named(new CStatusLine(this), "1006");
    statusPicture_ = Named(new QLabel(this), "1010");
    // The texts of the controls are set in the source language, since TranslateWindow takes them
    // as look-up keys later, in Initialize.
    lastCheckLabel_ = Named(new QLabel(QStringLiteral("Последняя проверка:"), this), "1008");
    lastCheckLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lastCheckLabel_->hide();
    lastCheck_ = Named(new QLabel(this), "1015");
    nextCheckLabel_ = Named(new QLabel(QStringLiteral("Следующая проверка:"), this), "1011");
    nextCheckLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    nextCheckLabel_->hide();
    nextCheck_ = Named(new QLabel(this), "1016");
    errorLink_ =
        Named(new QLabel(QStringLiteral("<a href=\"#\">Описание ошибки</a>"), this), "1022");
    errorLink_->hide();
    settingsButton_ = Named(new QPushButton(QStringLiteral("Настройки..."), this), "1005");
    checkButton_ = Named(new QPushButton(this), "1017");
    updateAll_ = Named(new QPushButton(QStringLiteral("Обновить все"), this), "1001");
    // Stays off until a row with an update arrives; from then on the rows and the busy flag
    // decide.
    updateAll_->setEnabled(false);
    updateOne_ = Named(new QPushButton(QStringLiteral("Обновить прошивку уст-ва"), this), "1002");
    updateOne_->setEnabled(false);
    scanButton_ = Named(new QPushButton(QStringLiteral("Сканирование банкнот..."), this), "1003");
    scanButton_->hide();
    othersButton_ =
        Named(new QPushButton(QStringLiteral("Обновить другие уст-ва..."), this), "1097");
    othersButton_->hide();
    // In a dialog Enter presses an auto-default button. With the property off on all six, Enter
    // cannot start a command from a button that merely has the focus.
    for (QPushButton* button :
         {settingsButton_, checkButton_, updateAll_, updateOne_, scanButton_, othersButton_})
        button->setAutoDefault(false);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* picture = new QLabel(this);
    picture->setPixmap(look->standardIcon(QStyle::SP_DriveHDIcon).pixmap(32, 32));

    // Controls that come and go keep their place while hidden, and the check
    // times have room for a time from the start: nothing moves and the window
    // keeps its size as the states change.
    for (QWidget* coming : std::initializer_list<QWidget*>{
             errorLink_, lastCheckLabel_, nextCheckLabel_, checkButton_, scanButton_}) {
        // sizePolicy() returns a copy, so the changed policy has to be set back.
        QSizePolicy policy = coming->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        coming->setSizePolicy(policy);
    }
    statusPicture_->setFixedSize(kStatusIconSize, kStatusIconSize);
    for (QLabel* time : {lastCheck_, nextCheck_}) time->setMinimumWidth(CheckTimeWidth(*time));

    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(statusPicture_);
    statusRow->addWidget(status_, 1);
    statusRow->addWidget(errorLink_);
    auto* checkRow = new QHBoxLayout;
    checkRow->addWidget(lastCheckLabel_);
    checkRow->addWidget(lastCheck_);
    checkRow->addStretch(1);
    checkRow->addWidget(nextCheckLabel_);
    checkRow->addWidget(nextCheck_);
    // The scan button, hidden most of the time, sits beside the stretch, so
    // that its empty place reads as part of the gap.
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(settingsButton_);
    buttonRow->addWidget(checkButton_);
    buttonRow->addStretch(1);
    buttonRow->addWidget(scanButton_);
    buttonRow->addWidget(othersButton_);
    buttonRow->addWidget(updateAll_);
    buttonRow->addWidget(updateOne_);
    buttonRow->addWidget(picture);
    auto* layout = new QVBoxLayout(this);
    // The list alone has a stretch factor here, so it takes the height gained when the window
    // grows.
    layout->addWidget(list_, 1);
    layout->addLayout(statusRow);
    layout->addLayout(checkRow);
    layout->addWidget(line);
    layout->addLayout(buttonRow);
    // Only the starting size: Initialize enlarges the window where the translated texts need more.
    resize(kTemplateWidth, kTemplateHeight);

    tray_ = new QSystemTrayIcon(this);
    // Has no parent widget, so the unique_ptr is its only owner; the destructor depends on that.
    trayMenu_ = std::make_unique<QMenu>();
    showHide_ = trayMenu_->addAction(QStringLiteral("Показать/Скрыть"));
    showHide_->setObjectName("103");
    trayMenu_->addSeparator();
    QAction* exit = trayMenu_->addAction(QStringLiteral("Exit"));
    exit->setObjectName("32772");
    tray_->setContextMenu(trayMenu_.get());

    // Passed as a function, so that a dialog gets the report as it stands when it asks and not as
    // it was when the dialog was made.
    auto report = [this] { return report_; };
    offlineDialog_ = new CPrepareOfflineUpdateDlg(link_, prompts_, report, this);
    otherDialog_ = new COtherDevicesDlg(link_, prompts_, report, dataFolder_, log_, this);
    // The other makes' functions are offered only where they are enabled.
    optionDialog_ =
        new COptionDialog(offlineDialog_, othersEnabled_ ? otherDialog_ : nullptr, this);
    scanDialog_ = new CSessionScanDataDlg(link_, prompts_, report, dataFolder_, this);

    connect(updateAll_, &QPushButton::clicked, this, [this] { OnUpdateAll(); });
    connect(updateOne_, &QPushButton::clicked, this, [this] { OnUpdateFirmware(); });
    connect(settingsButton_, &QPushButton::clicked, this, [this] { OnSettings(); });
    connect(checkButton_, &QPushButton::clicked, this, [this] { OnCheckUpdates(); });
    connect(scanButton_, &QPushButton::clicked, this, [this] { OnScanBanknotes(); });
    connect(othersButton_, &QPushButton::clicked, this, [this] { OnUpdateOtherCounters(); });
    connect(errorLink_, &QLabel::linkActivated, this, [this] { OnErrorLinkClick(); });
    connect(list_, &QTableWidget::itemSelectionChanged, this, [this] { _judge_buttons(); });
    // A row can change under a standing selection, for example when its check ends, so the
    // selection signal alone would leave the buttons out of date.
    list_->OnRowsChanged([this] { _judge_buttons(); });
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this] { _on_double_click(); });
    connect(list_, &QWidget::customContextMenuRequested, this, [this] {
        // Without a selected row there is no menu to show. exec() returns once the menu is closed,
        // so the menu lives just as long as it is needed.
        if (auto menu = BuildContextMenu()) menu->exec(QCursor::pos());
    });
    connect(showHide_, &QAction::triggered, this, [this] { OnShowHide(); });
    connect(exit, &QAction::triggered, this, [this] { OnExit(); });
    // The text is chosen each time the menu opens, because the window may have been shown or
    // hidden by other means since.
    connect(trayMenu_.get(), &QMenu::aboutToShow, this,
            [this] { showHide_->setText(isVisible() ? Tr(L"Скрыть") : Tr(L"Показать")); });
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A plain click on the icon brings the window back. Other reasons are ignored
                // here; the context menu is shown by the icon itself.
                if (reason == QSystemTrayIcon::Trigger) RestoreFromTray();
            });
    // ApplyInterfaceLanguage reads the current language, so the user's choice has to be applied
    // first. Both come before Initialize translates the window.
    Localization::ApplyCurrentLanguage();
    ApplyInterfaceLanguage();
}

CUpdateCtrlDlg::~CUpdateCtrlDlg() {
    // The tray icon is a child object and is deleted only after the members, so it has to let go
    // of the menu before trayMenu_ is destroyed.
    tray_->setContextMenu(nullptr);
    // The listener's callbacks refer to this window, so it goes while the window is still whole.
    listener_.reset();
    Localization::CLingbox::Instance().CleanUp();
}

// The second half of the set-up, called once after the constructor. Texts, fonts and columns come
// first because they decide the window's size; the listener, the keeper and the watch follow in
// that order.
void CUpdateCtrlDlg::Initialize() {
    // Unlike the controls that keep their place while hidden, this button takes no room until it
    // is shown, so it must be shown before the size is worked out below.
    if (othersEnabled_) othersButton_->show();
    const QStyle* look = style();
    checkButton_->setIcon(look->standardIcon(QStyle::SP_BrowserReload));
    settingsButton_->setIcon(look->standardIcon(QStyle::SP_FileDialogDetailedView));
    // Runs while the controls still hold their source texts. _update_title comes after it and
    // replaces the translated title with the one that carries the version.
    TranslateWindow(this, trayMenu_.get());
    updateAll_->setToolTip(Tr(L"Применить доступные обновления к подключенным устройствам"));
    updateOne_->setToolTip(Tr(L"Обновить прошивку устройства"));
    _update_title();
    QFont statusFont(QStringLiteral("Arial"));
    statusFont.setPixelSize(16);
    statusFont.setBold(true);
    // This settles the status line's height, so it has to come before the window is measured.
    status_->SetLineFont(statusFont);
    list_->SetRowIcons({look->standardIcon(QStyle::SP_DialogApplyButton),
                        look->standardIcon(QStyle::SP_ArrowUp),
                        look->standardIcon(QStyle::SP_DialogCancelButton),
                        look->standardIcon(QStyle::SP_MessageBoxWarning)});
    // The column headers are not among the texts TranslateWindow reaches, so they are translated
    // one by one here.
    list_->InsertColumns({Tr(L"Модель"), Tr(L"Имя прибора"), Tr(L"Подключено"), Tr(L"Обновление"),
                          Tr(L"Исполнение")});
    // Everything the window will ever show has its room now: it opens at
    // the size that holds it all, which it keeps.
    resize(size().expandedTo(minimumSizeHint()));
    WidenToTitle(this);
    // The listener only reads; each text is handled here, on the UI thread,
    // in the order the notifications came.
    listener_ = std::make_unique<CNotificationListener>(
        [this](std::string notice) {
            // The text moves into the queued call, which owns it until the UI thread takes it up.
            QMetaObject::invokeMethod(
                this, [this, notice = std::move(notice)] { ProcessAgentMessage(notice); },
                Qt::QueuedConnection);
        },
        [this] {
            QMetaObject::invokeMethod(
                this, [this] { _on_listener_failure(); }, Qt::QueuedConnection);
        },
        settings_.noticePipe);
    listener_->Start();
    // The agent drops the notifications nobody takes: it is started, and
    // asked for its devices, only once they are taken.
    keeper_->Start();
    // A look that finds no agent while the keeper is still starting one has no effect, since both
    // the OnNoAgent callback and _on_no_agent check IsStarting.
    agentWatch_->start();
    // A window that the window manager placed at its first showing comes
    // back shifted by the manager's frame each time it is shown again; one
    // placed by the program stays where it is.
    if (const QScreen* shown = screen())
        move(shown->availableGeometry().center() - rect().center());
    // What the devices are is said once the agent has answered.
    _add_tray_icon();
}

// The same title goes to the window and to the current user's settings, so the two agree. If the
// version cannot be read, the text ends right after the "v".
void CUpdateCtrlDlg::_update_title() {
    std::wstring version;
    try {
        ZR480::Utilities::GetFileVersionString(platform::ExecutablePath(), version);
    } catch (const std::system_error&) {
        // No version to show: the title still names the program.
    }
    const std::wstring title = L"NVX Update v" + version;
    setWindowTitle(QString::fromStdWString(title));
    ZR480::Utilities::RegWriteStringW(L"Software\\Kelm\\ZUV\\AgentZUV", L"MainWindowTitle", title,
                                      ZR480::Utilities::RootKey::CurrentUser);
}

void CUpdateCtrlDlg::_on_listener_failure() {
    prompts_.ShowMessage(this, Tr(L"Не удалось создать канал с ЖМТК"), QMessageBox::Warning,
                         QMessageBox::Ok);
}

// --- the device list -------------------------------------------------------

AgentCall CUpdateCtrlDlg::_get_all_devices() {
    std::string reply;
    const AgentCall call = link_.SendDeviceListRequest(reply);
    if (call == AgentCall::Failed) {
        // An agent that is there but silent tells nothing about the devices:
        // it is asked again as one that is gone would be started again.
        _show_status(kStatusError,
                     Tr(L"Системный сервис не отвечает. Выполняется повторное подключение..."));
        // _show_status offers the link for an error whenever an earlier report is held. That
        // report does not describe this failure, so the link is hidden again.
        errorLink_->hide();
    }
    TiXmlDocument document;
    // The call's result goes back to the keeper even when the reply does not parse: the agent has
    // answered, and the rows simply stay as they are.
    if (call != AgentCall::Answered || !ZR480::Utilities::ParseXmlDocument(document, reply))
        return call;
    std::vector<device_record> records;
    Zuv::Service::ReadDeviceRecords(document, records);
    // The records only add or refresh rows. A device missing from the reply keeps its row until a
    // "devremove" notice removes it or _on_no_agent clears the list.
    for (const device_record& record : records) _update_device_row(record);
    return call;
}

// A command found no agent: what the window shows of it is no longer known.
void CUpdateCtrlDlg::_on_no_agent() {
    // Looked at again when the queued call runs: Exit may have been chosen, or a start may have
    // begun, since the call was queued.
    if (exiting_ || keeper_->IsStarting()) return;
    // An agent that is gone sends no "end" for its operation, so the busy state and the bar are
    // taken back here.
    _on_operation_end();
    list_->Clear();
    _show_status(kStatusError, Tr(L"Системный сервис не доступен. Выполняется его перезапуск..."));
    errorLink_->hide();
    // Begins a new round, whose outcome comes back through _on_agent_round_end.
    keeper_->Start();
}

// After an answer the rows already hold the devices' states and the status is drawn from them. Of
// the failures, Failed means an agent that is there but silent; the other text is for one that
// cannot be reached.
void CUpdateCtrlDlg::_on_agent_round_end(AgentCall last) {
    if (last == AgentCall::Answered) {
        _show_update_balloon();
        return;
    }
    _show_status(kStatusError, last == AgentCall::Failed
                                   ? Tr(L"Ошибка. Системный сервис не отвечает!")
                                   : Tr(L"Ошибка. Системный сервис не доступен!"));
    errorLink_->hide();
}

void CUpdateCtrlDlg::_update_device_row(const device_record& record) {
    device_row row;
    // The row is read as it stands before the record is laid over it, so that what the record does
    // not carry, such as check_failed and allow_scanning, survives the SetRow below.
    list_->GetRowById(record.id, row);
    row.id = record.id;
    row.type = record.type;
    row.name = record.name;
    row.connect_state = record.connect;
    // The agent keeps "nothing to update" for a device whose check failed as
    // well: that is no news about a device known to have failed its check.
    if (!row.check_failed || record.updates != kUpdateNotNeeded) row.update_state = record.updates;
    list_->SetRow(row);
    _enable_update_all();
}

void CUpdateCtrlDlg::_enable_update_all() {
    // While busy the button is left alone; _set_busy has it judged again once the operation ends.
    if (!busy_) updateAll_->setEnabled(list_->HasUpdates());
}

int CUpdateCtrlDlg::_selected_id() const { return list_->SelectedId(); }

// The buttons that act on the selected device, judged afresh from that
// device's row whenever the selection, the rows or the busy state change.
void CUpdateCtrlDlg::_judge_buttons() {
    device_row row;
    const bool selected = list_->GetSelectedRow(row);
    // An update needs connect_state 2 and update_state 0. OnUpdateFirmware makes the same test
    // itself, because a double click reaches it without passing this button.
    updateOne_->setEnabled(!busy_ && selected && row.connect_state == 2 && row.update_state == 0);
    // Visibility says whether the selected device allows scanning at all, so a running operation
    // only greys the button and does not hide it.
    scanButton_->setVisible(selected && row.allow_scanning);
    scanButton_->setEnabled(!busy_);
    updateAll_->setEnabled(!busy_ && list_->HasUpdates());
}

void CUpdateCtrlDlg::_on_double_click() {
    // A double click goes past the buttons, so the busy flag has to be checked here. If the device
    // has nothing to update, OnUpdateFirmware says so in the status line.
    if (!busy_ && list_->SelectedId() >= 0) OnUpdateFirmware();
}

// --- buttons and commands --------------------------------------------------

// A command that could not be carried out leaves the buttons as they were
// before it: judged from the selected device.
void CUpdateCtrlDlg::_restore_idle_buttons() {
    checkButton_->setVisible(!busy_);
    _judge_buttons();
}

void CUpdateCtrlDlg::OnUpdateFirmware() {
    device_row row;
    if (!list_->GetSelectedRow(row)) return;
    if (row.connect_state != 2 || row.update_state != 0) {
        status_->SetStatusText(
            Tr(L"Для данного устройства обновление отсутствует, либо устройство отключено!"));
        errorLink_->hide();
        statusPicture_->setPixmap(style()
                                      ->standardIcon(QStyle::SP_MessageBoxWarning)
                                      .pixmap(kStatusIconSize, kStatusIconSize));
        // This branch does not go through _show_status, so the kept icon type is set by hand to
        // match the picture.
        statusIcon_ = kStatusWarning;
        return;
    }
    std::string reply;
    // Success changes nothing here: the window turns busy only when the agent's "begin" notice for
    // the task arrives. A request that failed brings no such notice, so the buttons are judged at
    // once.
    if (!link_.SendAgentCommand(Zuv::Service::BuildUpdateFwRequest(row.id), reply))
        _restore_idle_buttons();
}

void CUpdateCtrlDlg::OnUpdateAll() {
    std::string reply;
    // The reply is not looked at; the progress of each device arrives through the notifications.
    link_.SendAgentCommand(Zuv::Service::kUpdateAllRequest, reply);
}

void CUpdateCtrlDlg::OnCheckUpdates() {
    std::string reply;
    link_.SendAgentCommand(Zuv::Service::kCheckUpdateRequest, reply);
}

// The dialog opens on the options the agent holds at this moment. If the agent does not supply
// them, it does not open at all, so the user never edits values that are not the agent's.
void CUpdateCtrlDlg::OnSettings() {
    std::string reply;
    if (!link_.SendAgentCommand(Zuv::Service::kGetOptionsRequest, reply)) return;
    const auto options = Zuv::Service::agent_options::FromXml(reply);
    if (optionDialog_->DoModal(options) != QDialog::Accepted) return;
    const auto chosen = optionDialog_->GetOptions();
    // With checking switched off the times shown would no longer hold. A later "check_update_time"
    // notice with a time other than zero brings them back.
    if (!chosen.check_firmware_updates_enabled) _hide_check_times();
    std::string answer;
    link_.SendAgentCommand(chosen.ToXml(), answer);
    // The agent's answer goes through the same handler as its notifications, so an error in it is
    // kept and shown the same way. A text that does not parse is ignored there.
    ProcessAgentMessage(answer);
}

void CUpdateCtrlDlg::OnScanBanknotes() { scanDialog_->DoModal(list_->GetScanDeviceNames()); }

void CUpdateCtrlDlg::OnUpdateOtherCounters() {
    CFlashingProgramHost host;
    CPrepareUsbDisk usb(profile_, prompts_, host, usb_disk_settings{}, this);
    // Modal to this window only: the tray menu stays in reach.
    usb.setWindowModality(Qt::WindowModal);
    // OnExit reaches the open dialog through this pointer. It is valid only while exec() runs and
    // is cleared before usb goes out of scope.
    usbDialog_ = &usb;
    usb.exec();
    usbDialog_ = nullptr;
    // Exit was chosen while it was open: the utility ends now that it has.
    if (exiting_) reject();
}

void CUpdateCtrlDlg::OnErrorLinkClick() { CErrorReportingDlg(report_, this).exec(); }

// Gives null when no row is selected. The row read here only decides which entries appear: each
// command asks for the selected id again when it is chosen.
std::unique_ptr<QMenu> CUpdateCtrlDlg::BuildContextMenu() {
    device_row row;
    if (!list_->GetSelectedRow(row)) return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    auto add = [&](const wchar_t* text, const char* id, std::function<void()> command) {
        QAction* action = menu->addAction(Tr(text));
        action->setObjectName(id);
        // During an operation the entries are still listed, but greyed.
        action->setEnabled(!busy_);
        connect(action, &QAction::triggered, this, std::move(command));
    };
    add(L"Принудительно обновить", "1085", [this] { OnForceUpdateFirmware(); });
    add(L"Установить Дату/Время", "1096", [this] { OnSetDateTime(); });
    if (row.type == kTraceDeviceType) {
        add(L"Включить трассировку", "1106", [this] { OnLogCtl(true); });
        add(L"Выключить трассировку", "1107", [this] { OnLogCtl(false); });
    }
    menu->addSeparator();
    add(L"Загрузить черный список", "1108", [this] { OnLoadBlacklist(); });
    return menu;
}

// Unlike OnUpdateFirmware, this looks at neither the connection nor the update state; a selected
// device is enough.
void CUpdateCtrlDlg::OnForceUpdateFirmware() {
    const int id = _selected_id();
    if (id < 0) return;
    std::string reply;
    if (!link_.SendAgentCommand(Zuv::Service::BuildForceUpdateFwRequest(id), reply))
        _restore_idle_buttons();
}

void CUpdateCtrlDlg::OnLogCtl(bool on) {
    const int id = _selected_id();
    if (id < 0) return;
    std::string reply;
    if (!link_.SendAgentCommand(Zuv::Service::BuildLogCtlRequest(id, on), reply))
        _restore_idle_buttons();
}

void CUpdateCtrlDlg::OnSetDateTime() {
    const int id = _selected_id();
    if (id < 0) return;
    std::string reply;
    link_.SendAgentCommand(Zuv::Service::BuildSetDeviceDateTimeRequest(id), reply);
}

// The request is built from the chosen path; the file itself is not opened here.
void CUpdateCtrlDlg::OnLoadBlacklist() {
    const int id = _selected_id();
    if (id < 0) return;
    const QString path =
        prompts_.ChooseOpenFile(this, QString::fromStdWString(profile_.BlackListPath()),
                                Tr(L"BlackList Files (*.blist)") + ";;" + Tr(L"All Files (*.*)"));
    if (path.isEmpty()) {
        prompts_.ShowMessage(this, Tr(L"Файл не был выбран"), QMessageBox::Warning,
                             QMessageBox::Ok | QMessageBox::Cancel);
        return;
    }
    const std::wstring chosen = path.toStdWString();
    // The path may use either separator. If it has a backslash anywhere, the folder ends at the
    // last backslash, otherwise at the last slash: "/data/lists/a.blist" gives "/data/lists".
    const size_t separator =
        chosen.find_last_of(chosen.rfind(L'\\') != std::wstring::npos ? L'\\' : L'/');
    // The folder is stored before the request goes out, so the next choice starts there even when
    // the agent does not carry the command out.
    if (separator != std::wstring::npos)
        profile_.WriteString(kSectionPlatforms, "BlackListPath", chosen.substr(0, separator));
    std::string reply;
    if (!link_.SendAgentCommand(Zuv::Service::BuildBlacklistRequest(id, chosen), reply)) {
        prompts_.ShowMessage(this, Tr(L"Операция не была выполнена"), QMessageBox::Warning,
                             QMessageBox::Ok | QMessageBox::Cancel);
    }
}

// --- window, tray and exit -------------------------------------------------

void CUpdateCtrlDlg::_add_tray_icon() {
    tray_->setIcon(
        style()->standardIcon(busy_ ? QStyle::SP_BrowserReload : QStyle::SP_ComputerIcon));
    if (!busy_) tray_->setToolTip(QStringLiteral("ZUV"));
    tray_->show();
    // Without a notification area the window is the only way in: it stays shown.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        // With a tray icon at hand the utility starts out of sight; the icon and its menu bring
        // the window up.
        hide();
    } else {
        show();
    }
}

// The cut text is kept in lastBalloon_ even where no balloon can be shown, so that member tells
// what was last announced and not what was last seen.
void CUpdateCtrlDlg::_show_balloon(const QString& text) {
    lastBalloon_ = text.left(kBalloonTextLimit);
    if (tray_->isVisible() && QSystemTrayIcon::supportsMessages())
        tray_->showMessage(QStringLiteral("ZUV").left(kBalloonTitleLimit), lastBalloon_,
                           QSystemTrayIcon::Information, kBalloonMilliseconds);
}

void CUpdateCtrlDlg::OnShowHide() { setVisible(!isVisible()); }

// showNormal() also brings back a minimised window; the two calls after it put the window in front
// and ask for the focus.
void CUpdateCtrlDlg::RestoreFromTray() {
    showNormal();
    raise();
    activateWindow();
}

// exiting_ is set before anything else, since it is what makes reject() end the utility and not
// just hide the window, whether it is called here or at the end of OnUpdateOtherCounters.
void CUpdateCtrlDlg::OnExit() {
    exiting_ = true;
    // The USB-disk dialog ends first, as its Cancel would, once an unpacking
    // under way has ended; the utility ends when it has.
    if (usbDialog_) {
        usbDialog_->Leave();
        return;
    }
    reject();
}

// Escape and the window's close button arrive here as well as Exit. Without exiting_ they only
// hide the window, and the utility goes on in the tray.
void CUpdateCtrlDlg::reject() {
    if (!exiting_) {
        hide();
        return;
    }
    // The keeper and the watch stop before the agent is told to quit; otherwise they could take
    // the leaving agent for a lost one and start it again.
    keeper_->Stop();
    agentWatch_->stop();
    std::string reply;
    // Neither result nor reply is looked at: the utility ends whether or not the agent took the
    // request.
    link_.SendAgentCommand(Zuv::Service::kQuitRequest, reply);
    tray_->hide();
    // Dialogs still open are rejected too, so that a call waiting for one of them returns. The
    // offline dialog comes before the option dialog, which was given it.
    for (QDialog* child :
         {static_cast<QDialog*>(offlineDialog_), static_cast<QDialog*>(optionDialog_),
          static_cast<QDialog*>(scanDialog_), static_cast<QDialog*>(otherDialog_)})
        if (child->isVisible()) child->reject();
    // The base class ends the dialog and emits finished, which RunUtility has connected to the
    // application's quit().
    QDialog::reject();
}

void CUpdateCtrlDlg::keyPressEvent(QKeyEvent* event) {
    // Enter would end the dialog without telling the agent: it does nothing.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    // Other keys go to QDialog, where Escape leads to reject() above and so hides the window.
    QDialog::keyPressEvent(event);
}

// --- status line and balloons ----------------------------------------------

const QString& CUpdateCtrlDlg::StatusText() const { return status_->StatusText(); }

void CUpdateCtrlDlg::_show_status(int type, const QString& text) {
    status_->SetStatusText(text);
    // SP_CustomBase serves as the mark for no icon. A type outside the three cases leaves it in
    // place, which clears the picture and records kStatusNone, so the cast below is made only for
    // known types.
    QStyle::StandardPixmap icon = QStyle::SP_CustomBase;
    switch (type) {
        case kStatusInformation:
            errorLink_->hide();
            icon = QStyle::SP_MessageBoxInformation;
            break;
        case kStatusWarning:
            errorLink_->hide();
            icon = QStyle::SP_MessageBoxWarning;
            break;
        case kStatusError:
            // An error offers the link only when a report with a description has been kept; the
            // other types take the link away.
            if (!report_.description.empty()) errorLink_->show();
            icon = QStyle::SP_MessageBoxCritical;
            break;
        default:
            errorLink_->hide();
            break;
    }
    statusIcon_ = icon == QStyle::SP_CustomBase ? kStatusNone : static_cast<StatusType>(type);
    if (icon == QStyle::SP_CustomBase) {
        statusPicture_->clear();
    } else {
        statusPicture_->setPixmap(
            style()->standardIcon(icon).pixmap(kStatusIconSize, kStatusIconSize));
    }
}

// Sums up the whole list in one status, by rank: a waiting update comes before a failed check, and
// only then is there nothing to do, with a text of its own for an empty list. With one device to
// update and another whose check failed, the update is what shows. Only that first case raises a
// balloon.
void CUpdateCtrlDlg::_show_update_balloon() {
    if (list_->HasUpdates()) {
        _show_status(kStatusWarning, Tr(L"ВНИМАНИЕ! Доступно обновление прошивок устройств. "
                                        L"Рекомендуем провести обновление!"));
        _show_balloon(Tr(L"Доступно обновление прошивок!\nДля обновления кликните на иконку."));
    } else if (list_->HasFailedChecks()) {
        // Whether an update is needed is not known.
        _show_status(kStatusError, Tr(L"Ошибка проверки наличия обновления."));
    } else {
        _show_status(kStatusInformation, list_->rowCount() > 0
                                             ? Tr(L"Обновление не требуется!")
                                             : Tr(L"Подключите устройство для обновления."));
    }
}

void CUpdateCtrlDlg::_show_message(int type, const QString& text) {
    _show_status(type, text);
    _show_balloon(text);
}

// --- notifications ---------------------------------------------------------

void CUpdateCtrlDlg::ProcessAgentMessage(const std::string& text) {
    using namespace Zuv::Service;
    // The root element's name picks the handler. A text that does not parse is dropped, and a name
    // without a branch below has no effect beyond the error report.
    TiXmlDocument document;
    if (!ZR480::Utilities::ParseXmlDocument(document, text)) return;
    const std::string description = GetRootAttribute(document, "error_description");
    // Done for every kind of notice and before the branches, so that report_ is already up to date
    // when _show_status decides about the link. A notice without a description leaves the earlier
    // report in place.
    if (!description.empty()) {
        report_.category = GetRootIntAttribute(document, "category");
        report_.error_id = GetRootIntAttribute(document, "error_id");
        report_.description =
            ZR480::Utilities::ToWide(description, ZR480::Utilities::kCodePageThreadActive);
        // The time of receipt on this machine, not one read from the notice.
        report_.time = platform::LocalSystemTime();
    }
    const std::string name = GetRootName(document);
    if (name == "devarrival" || name == "deviceinfo") {
        // Both notices carry a full device record, but only "devarrival" announces the device with
        // a balloon.
        _on_device_arrival(ReadDeviceRecord(document), name == "devarrival");
    } else if (name == "devremove") {
        _on_device_removed(GetRootIntAttribute(document, "id"));
    } else if (name == "message") {
        _show_message(GetRootIntAttribute(document, "msgtype"),
                      QString::fromStdWString(GetRootAttributeW(document, "message")));
    } else if (name == "hasfwupdate") {
        const std::string phase = GetRootAttribute(document, "phase");
        const int id = GetRootIntAttribute(document, "id");
        if (phase == "begin") {
            // State 1 stands in the row from the beginning of the check until its result comes. As
            // an update needs state 0, the device cannot be updated with the button meanwhile.
            list_->SetUpdateState(id, 1);
        } else if (phase == "end") {
            _on_check_result(id, GetRootIntAttribute(document, "state"),
                             GetRootBoolAttribute(document, "allowScanning"),
                             GetRootIntAttribute(document, "msgtype"),
                             GetRootAttributeW(document, "message"),
                             GetRootAttributeW(document, "attributeName"));
        }
    } else if (name == "taskprocess") {
        _on_task_process(
            GetRootIntAttribute(document, "id"), GetRootAttribute(document, "taskname"),
            GetRootAttribute(document, "phase"), GetRootIntAttribute(document, "msgtype"),
            GetRootAttributeW(document, "message"), GetRootDoubleAttribute(document, "progress"));
    } else if (name == "upload_scan_to_server" || name == "get_scan_from_device") {
        // Read as 64 bits and cut to the lower 32, so that the upper half of the unsigned range
        // survives: 4294967295 comes through whole, where a signed int could not hold it.
        const auto number =
            static_cast<std::uint32_t>(GetRootInt64Attribute(document, "number") & 0xFFFFFFFF);
        const int result = GetRootIntAttribute(document, "result");
        if (name == "upload_scan_to_server") {
            scanDialog_->OnUploadProgress(number, result);
        } else {
            scanDialog_->OnCollectProgress(number, result);
        }
    } else if (name == "offline_update") {
        // The last argument tells the dialog whether this notice carried an error description.
        offlineDialog_->OnProgress(GetRootIntAttribute(document, "number"),
                                   GetRootIntAttribute(document, "total"), !description.empty());
    } else if (name == "add_other_device") {
        otherDialog_->OnAddResult(GetRootBoolAttribute(document, "result"));
    } else if (name == "check_update_time") {
        _set_last_check_time(GetRootInt64Attribute(document, "last"));
        _set_next_check_time(GetRootInt64Attribute(document, "next"));
    }
}

void CUpdateCtrlDlg::_on_device_arrival(const device_record& record, bool balloon) {
    _update_device_row(record);
    // A record without a message leaves the status as it is; only the row changes.
    if (!record.message.empty())
        _show_status(record.msgtype, QString::fromStdWString(record.message));
    if (balloon)
        _show_balloon(Tr(L"Подключено устройство") + QStringLiteral(": ") +
                      QString::fromStdWString(record.name));
}

void CUpdateCtrlDlg::_on_device_removed(int id) {
    list_->RemoveRow(id);
    // The summary may raise a balloon of its own, so it goes first and the news of the removal is
    // the last one announced.
    _show_update_balloon();
    _show_balloon(Tr(L"Устройство извлечено"));
}

void CUpdateCtrlDlg::_on_check_result(int id, int state, bool allowScanning, int msgtype,
                                      const std::wstring& message,
                                      const std::wstring& attributeText) {
    // A failed check tells nothing about the device: the agent reports it with
    // the state of "nothing to update", told apart only by the error.
    if (msgtype == kMessageError) {
        list_->SetCheckFailed(id);
    } else {
        list_->SetCheckResult(id, state, allowScanning, attributeText);
    }
    // The agent's own message takes the place of the summary; without one the status is drawn from
    // the rows just changed.
    if (!message.empty()) {
        _show_message(msgtype, QString::fromStdWString(message));
    } else {
        _show_update_balloon();
    }
}

void CUpdateCtrlDlg::_on_task_process(int id, const std::string& taskName, const std::string& phase,
                                      int msgtype, const std::wstring& message, double progress) {
    // An error ends the operation whatever its task and phase: the bar goes and the commands come
    // back without waiting for an "end".
    if (msgtype == kMessageError) {
        _on_operation_end();
    } else if (taskName == "downloadfw") {
        _on_download_progress(progress, id, phase);
    } else if (taskName == "updatefw") {
        _on_update_progress(progress, id, phase);
    }
    // A message that is all log lines leaves the status as it is.
    const QString text = PeopleText(message);
    // An empty message is passed on and empties the status line; a message is skipped only if it
    // had text and PeopleText left nothing of it.
    if (!text.isEmpty() || message.empty()) _show_message(msgtype, text);
}

void CUpdateCtrlDlg::_on_download_progress(double progress, int id, const std::string& phase) {
    if (phase == "begin") {
        _set_busy(true);
        // The bar shown here stays through the write that follows, until _on_operation_end hides
        // it.
        list_->ShowProgress(id);
    } else if (phase == "end") {
        _set_busy(false);
        // The writing follows at once: no second update may start before it.
        updateOne_->setEnabled(false);
        // Puts the bar at the end of the download's half, even if the last "inprogress" notice
        // fell short of it.
        if (list_->IsProgressVisible()) list_->SetProgressPosition(50);
    } else if (phase == "inprogress" && list_->IsProgressVisible()) {
        const int position = DownloadBarPosition(progress);
        if (position >= 0) list_->SetProgressPosition(position);
    }
}

void CUpdateCtrlDlg::_on_update_progress(double progress, int id, const std::string& phase) {
    if (phase == "begin") {
        // The download's end lifted the busy state, so the write sets it again on its own account.
        _set_busy(true);
        // A write that came without a download has no bar, and none is opened for it here.
        if (list_->IsProgressVisible()) list_->SetProgressPosition(50);
    } else if (phase == "end") {
        _on_operation_end();
        // Set before the summary, so that the status is drawn from the device's new state.
        // _on_operation_end has already lifted the busy flag, so the buttons can follow the row.
        list_->SetUpdateState(id, 2);
        _show_update_balloon();
    } else if (phase == "inprogress" && list_->IsProgressVisible()) {
        const int position = WriteBarPosition(progress);
        if (position >= 0) list_->SetProgressPosition(position);
    }
}

// Tells the agent nothing; it only returns the window to idle. It serves a finished write, a
// failed task and a lost agent alike.
void CUpdateCtrlDlg::_on_operation_end() {
    _set_busy(false);
    list_->HideProgress();
}

// While a download or an update runs, nothing else may be started.
void CUpdateCtrlDlg::_set_busy(bool busy) {
    // Stored first, because _judge_buttons reads it. The check button is hidden and not greyed,
    // but keeps its place in the row.
    busy_ = busy;
    checkButton_->setVisible(!busy);
    _judge_buttons();
}

void CUpdateCtrlDlg::_set_last_check_time(std::int64_t time) {
    // Zero stands for a time not known: whatever is shown stays, and a label still hidden remains
    // so.
    if (time == 0) return;
    lastCheckLabel_->show();
    lastCheck_->setText(FormatCheckTime(time));
}

void CUpdateCtrlDlg::_set_next_check_time(std::int64_t time) {
    // Judged apart from the last check, so a notice may bring one time without the other.
    if (time == 0) return;
    nextCheckLabel_->show();
    nextCheck_->setText(FormatCheckTime(time));
}

void CUpdateCtrlDlg::_hide_check_times() {
    lastCheck_->clear();
    nextCheck_->clear();
    // Hiding the labels leaves their places empty, so the row does not shift. Each label returns
    // by itself with its next time other than zero.
    lastCheckLabel_->hide();
    nextCheckLabel_->hide();
}

}  // namespace NvxUpdate
