/*
 * Edits the agent's options in a modal dialog working on its own copy, options_. DoModal() stores
 * the caller's values, LoadControls() puts them into the controls on opening, and accept() writes
 * the controls back before closing, so GetOptions() gives edited values only after OK and the
 * values passed in after any other way out. OnAutoCheck() ties the time and the firmware switch to
 * the daily check, and SaveControls() relies on that enabled state.
 */
#include "desktop/OptionDialog.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimeEdit>

namespace NvxUpdate {

namespace {

// Lets a widget be created, given its object name and assigned in one expression, with its own
// type kept for the assignment.
template <typename T>
T* Named(T* widget, const char* id) {
    widget->setObjectName(id);
    return widget;
}

}  // namespace

COptionDialog::COptionDialog(QDialog* offlineDialog, QDialog* otherDevicesDialog, QWidget* parent)
    : CFreshDialog(parent), offlineDialog_(offlineDialog), otherDevicesDialog_(otherDevicesDialog) {
    setObjectName("138");
    setWindowIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    MakeControls();
}

void COptionDialog::BuildControls() {
    setWindowTitle(QStringLiteral("Настройки системы"));
    auto* checkLabel = Named(new QLabel(QStringLiteral("Проверка обновлений:"), this), "1069");
    autoCheck_ = Named(new QCheckBox(this), "1068");
    checkTime_ = Named(new QTimeEdit(this), "1067");
    checkTime_->setDisplayFormat(QStringLiteral("HH:mm"));
    timeHint_ = Named(new QLabel(QStringLiteral("HH:mm"), this), "1070");
    autoUpdateLabel_ =
        Named(new QLabel(QStringLiteral("Автоматическое обновление прошивки:"), this), "1071");
    autoUpdate_ = Named(new QCheckBox(this), "1019");
    auto* serverLabel = Named(new QLabel(QStringLiteral("Имя сервера обновлений:"), this), "1072");
    serverName_ = Named(new QLineEdit(this), "1018");
    auto* offline =
        Named(new QPushButton(QStringLiteral("Подготовка offline обновления"), this), "1060");
    offline->setIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
    auto* others = Named(new QPushButton(QStringLiteral("Другие устройства"), this), "1065");
    others->setIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* ok = Named(new QPushButton(QStringLiteral("OK"), this), "1");
    // Enter must go to OK wherever the focus is; a push button in a QDialog is otherwise
    // autoDefault and would take Enter once focused.
    for (QPushButton* button : {offline, others}) button->setAutoDefault(false);
    ok->setDefault(true);

    auto* layout = new QGridLayout(this);
    layout->addWidget(checkLabel, 0, 0);
    layout->addWidget(autoCheck_, 0, 1);
    layout->addWidget(checkTime_, 0, 2);
    layout->addWidget(timeHint_, 0, 3);
    layout->addWidget(autoUpdateLabel_, 1, 0);
    layout->addWidget(autoUpdate_, 1, 1);
    layout->addWidget(serverLabel, 2, 0);
    layout->addWidget(serverName_, 2, 1, 1, 3);
    layout->addWidget(offline, 3, 0, 1, 2);
    layout->addWidget(others, 3, 2, 1, 2);
    layout->addWidget(line, 4, 0, 1, 4);
    layout->addWidget(ok, 5, 3);

    connect(ok, &QPushButton::clicked, this, &COptionDialog::accept);
    // clicked() comes only from the user, not from setChecked(), which is why LoadControls() has
    // to call OnAutoCheck() itself.
    connect(autoCheck_, &QCheckBox::clicked, this, [this] { OnAutoCheck(); });
    connect(offline, &QPushButton::clicked, this, [this] {
        if (offlineDialog_) offlineDialog_->exec();
    });
    connect(others, &QPushButton::clicked, this, [this] {
        if (otherDevicesDialog_) otherDevicesDialog_->exec();
    });
    others->setVisible(otherDevicesDialog_ != nullptr);
}

int COptionDialog::DoModal(const Zuv::Service::agent_options& options) {
    // Stored before exec(), since the controls are filled from options_ when the dialog opens.
    options_ = options;
    return exec();
}

void COptionDialog::OnOpen() { LoadControls(); }

void COptionDialog::LoadControls() {
    serverName_->setText(QString::fromStdWString(options_.server_name));
    autoUpdate_->setChecked(options_.autoupdate);
    // Hour 24 or minute 60, which the options accept, have no time of day:
    // the picker shows the nearest one it can, 23:59.
    const int hour = std::min(options_.check_firmware_updates_time.hour, 23);
    // The hour is tested before it is clamped: 24:00 becomes 23:59 and not 23:00, while 7:60
    // becomes 7:59.
    const int minute = options_.check_firmware_updates_time.hour > 23
                           ? 59
                           : std::min(options_.check_firmware_updates_time.minute, 59);
    checkTime_->setTime(QTime(hour, minute));
    autoCheck_->setChecked(options_.check_firmware_updates_enabled);
    // Brings the enabled state in line with the box just set; without it the controls would keep
    // the state they had before.
    OnAutoCheck();
}

void COptionDialog::OnAutoCheck() {
    const bool on = autoCheck_->isChecked();
    for (QWidget* control :
         {static_cast<QWidget*>(checkTime_), static_cast<QWidget*>(timeHint_),
          static_cast<QWidget*>(autoUpdate_), static_cast<QWidget*>(autoUpdateLabel_)})
        control->setEnabled(on);
}

void COptionDialog::SaveControls() {
    options_.server_name = serverName_->text().toStdWString();
    // A greyed-out box may still carry its tick. With the daily check off it counts as off, so
    // automatic updating is not stored without the check it depends on.
    options_.autoupdate = autoUpdate_->isEnabled() && autoUpdate_->isChecked();
    const QTime time = checkTime_->time();
    const int hour = time.isValid() ? time.hour() : -1;
    const int minute = time.isValid() ? time.minute() : -1;
    // A time that is not valid arrives as -1 and -1 and is stored as 3:00; 07:30 passes through as
    // 7 and 30.
    options_.check_firmware_updates_time.hour = (hour < 0 || hour > 24) ? 3 : hour;
    options_.check_firmware_updates_time.minute = (minute < 0 || minute > 60) ? 0 : minute;
    options_.check_firmware_updates_enabled = autoCheck_->isChecked();
}

// Overridden so that the controls are read on each path that accepts the dialog, and before the
// base class closes it and exec() returns to the caller.
void COptionDialog::accept() {
    SaveControls();
    QDialog::accept();
}

}  // namespace NvxUpdate
