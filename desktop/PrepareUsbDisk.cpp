// The USB-disk update dialog and the server settings dialog.
#include "desktop/PrepareUsbDisk.h"

#include <stdlib.h>
#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <utility>

#include "desktop/CounterServer.h"
#include "desktop/TitleBar.h"
#include "desktop/Translation.h"
#include "desktop/UserPrompts.h"
#include "desktop/ZipReader.h"
#include "foundation/TextUtils.h"

namespace NvxUpdate {
namespace {

namespace fs = std::filesystem;

constexpr char kFlashingProgram[] = "NewUpgrade.exe";
constexpr int kStatusLines = 4;

template <typename T>
T* Named(T* widget, const char* id) {
    widget->setObjectName(id);
    return widget;
}

QString Q(const std::wstring& text) { return QString::fromStdWString(text); }

// The problems of an unpacking as the status shows them, one a line, each
// reason in the language shown.
QString DescribeProblems(const std::vector<zip_problem>& problems) {
    QString text = Tr(L"Ошибка при распаковке архива:");
    for (const zip_problem& problem : problems) {
        const std::string reason =
            Tr(ZR480::Utilities::FromUtf8(problem.reason)).toUtf8().toStdString();
        text += QLatin1Char('\n') + QString::fromStdString(problem.Line(reason));
    }
    return text;
}

// Writes the package to a private temporary file, unpacks it under
// `destination` and removes the file; what went wrong, nothing on success.
// Unpacking stops as soon as `cancelled` turns true.
std::vector<zip_problem> UnpackPackage(const std::string& package, const fs::path& destination,
                                       const fs::path& program,
                                       const std::atomic<bool>& cancelled) {
    std::string name = (fs::path(QDir::tempPath().toStdString()) / "pud-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return {{{}, "Не удалось создать временный файл", {}}};
    ::close(fd);
    std::vector<zip_problem> problems;
    {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(package.data(), static_cast<std::streamsize>(package.size()));
        if (!out.flush()) problems.push_back({{}, "Не удалось записать временный файл", {}});
    }
    if (problems.empty()) {
        ZipReader reader;
        reader.Open(name);
        problems = reader.ExtractTo(destination, program, {}, &cancelled).problems;
    }
    ::unlink(name.c_str());
    return problems;
}

}  // namespace

QString CFlashingProgramHost::ChooseFolder(QWidget* parent, const QString& folder,
                                           const QString& title) {
    return QFileDialog::getExistingDirectory(parent, title, folder);
}

bool CFlashingProgramHost::StartProgram(const fs::path& program) {
    return QProcess::startDetached(QString::fromStdString(program.string()), {});
}

CPrepareUsbDisk::CPrepareUsbDisk(const CUtilityProfile& profile, IUserPrompts& prompts,
                                 IFlashingProgramHost& host, usb_disk_settings settings,
                                 QWidget* parent)
    : QDialog(parent),
      profile_(profile),
      prompts_(prompts),
      host_(host),
      settings_(std::move(settings)),
      watch_(settings_.mountInfo,
             MediaRoots(profile.GetString(kSectionPlatforms, "MediaRoots", L""))) {
    setObjectName("CPrepareUsbDisk");
    setWindowTitle(QStringLiteral("Обновление прошивки"));
    prompt_ = Named(
        new QLabel(QStringLiteral("Пожалуйста, введите серийный номер устройства:"), this), "1105");
    status_ = Named(new QLabel(this), "1100");
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    // Room for the longest status of the steps (four lines) from the start,
    // so that the dialog keeps its size as they follow one another.
    status_->setMinimumHeight(kStatusLines * status_->fontMetrics().lineSpacing() +
                              2 * status_->margin());
    serialField_ = Named(new QComboBox(this), "1104");
    serialField_->setEditable(true);
    serialField_->setInsertPolicy(QComboBox::InsertAlphabetically);
    ok_ = Named(new QPushButton(QStringLiteral("OK"), this), "1");
    cancel_ = Named(new QPushButton(QStringLiteral("Cancel"), this), "2");
    params_ = Named(new QPushButton(QStringLiteral("Параметры подключения"), this), "1101");
    timer_ = new QTimer(this);
    timer_->setInterval(static_cast<int>(settings_.diskPoll.count()));

    auto* layout = new QGridLayout(this);
    layout->addWidget(prompt_, 0, 0, 1, 3);
    layout->addWidget(serialField_, 1, 0, 1, 3);
    layout->addWidget(status_, 2, 0, 1, 3);
    layout->addWidget(params_, 3, 0);
    layout->addWidget(ok_, 3, 1);
    layout->addWidget(cancel_, 3, 2);

    QStringList history;
    for (const std::wstring& serial : LoadSerialHistory(profile_)) history << Q(serial);
    history.sort();
    serialField_->addItems(history);
    serialField_->setCurrentText({});

    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(params_, &QPushButton::clicked, this, [this] { OnConnectionParams(); });
    connect(timer_, &QTimer::timeout, this, [this] { OnTimer(); });
    TranslateWindow(this);
    adjustSize();
    WidenToTitle(this);
}

void CPrepareUsbDisk::done(int result) {
    job_.Cancel();
    timer_->stop();
    QDialog::done(result);
}

void CPrepareUsbDisk::SetBusy(bool busy) {
    ok_->setEnabled(!busy);
    params_->setEnabled(!busy);
}

void CPrepareUsbDisk::SetStatus(const QString& text) {
    status_->setText(text);
    if (!isVisible()) return;  // the first showing sizes the dialog to its texts
    // A window does not follow the height its wrapped lines need: a status
    // longer than the room kept for it (a server's long explanation) makes
    // the dialog as tall as it needs.
    layout()->activate();
    const int needed = layout()->totalHeightForWidth(width());
    if (needed > height()) resize(width(), needed);
}

void CPrepareUsbDisk::OnOK() {
    if (!ok_->isEnabled()) return;
    SetBusy(true);
    if (state_ == 1) {
        OnDownload();
        return;
    }
    serial_ = serialField_->currentText().trimmed().toStdWString();
    SetStatus(Tr(L"Осуществляется проверка введённого серийного номера..."));
    job_.Start([this, host = profile_.ServerName(), port = profile_.ServerPort(),
                serial = serial_](const std::atomic<bool>& cancelled) -> CBackgroundJob::Outcome {
        std::wstring error;
        int model = 0;
        try {
            error = CCounterServer(host, port, &cancelled).GetModel(serial, model);
        } catch (const std::exception& e) {
            error = ZR480::Utilities::FromUtf8(e.what());
        }
        return [this, error, model] { OnModelAnswer(error, model); };
    });
}

void CPrepareUsbDisk::OnModelAnswer(const std::wstring& error, int model) {
    model_ = model;
    if (!error.empty()) {
        SetStatus(TrLines(error));
        SetBusy(false);
        return;
    }
    RememberSerial(profile_, serial_);
    WaitForDisk();
}

void CPrepareUsbDisk::WaitForDisk() {
    prompt_->hide();
    serialField_->setEnabled(false);
    const QString model = Q(CounterModelText(model_));
    if (model_ == kModelWithFlashingProgram) {
        SetStatus(Tr(L"Модель устройства: \"%s\"").replace("%s", model));
        if (LocateFlashingProgram()) {
            OnDownload();
            return;
        }
        prompt_->show();
        serialField_->setEnabled(true);
        SetBusy(false);
        SetStatus(Tr(L"Программа для прошивки счётчика не была найдена"));
        return;
    }
    SetStatus(Tr(L"Модель устройства: \"%s\"\nПожалуйста, подключите USB-диск (флешку)")
                  .replace("%s", model));
    watch_.Start();
    state_ = 1;
    timer_->start();
}

void CPrepareUsbDisk::OnTimer() {
    mounted_disk disk;
    switch (watch_.Poll(disk)) {
        case CDiskWatch::change::none:
            return;
        case CDiskWatch::change::removed:
            SetStatus(Tr(L"Флеш-диск был отключен. Пожалуйста, подключите другую флешку"));
            return;
        case CDiskWatch::change::added:
            timer_->stop();
            disk_ = disk;
            SetStatus(Tr(L"Подключен диск %c\nФайловая система: %s")
                          .replace("%c", QString::fromStdString(disk.mountPoint.string()))
                          .replace("%s", QString::fromStdString(disk.fileSystem)) +
                      Tr(L"\nДля загрузки файлов и их копирования на\nфлеш-диск, нажмите кнопку "
                         L"\"OK\""));
            SetBusy(false);
            return;
    }
}

void CPrepareUsbDisk::OnDownload() {
    SetBusy(true);
    SetStatus(Tr(L"Загрузка данных с сервера"));
    const bool flashing = model_ == kModelWithFlashingProgram;
    const fs::path destination = flashing ? FlashingProgramFolder() : disk_.mountPoint;
    const fs::path program = flashing ? FlashingProgramPath() : fs::path();
    job_.Start([this, host = profile_.ServerName(), port = profile_.ServerPort(), model = model_,
                destination, program,
                flashing](const std::atomic<bool>& cancelled) -> CBackgroundJob::Outcome {
        std::wstring error;
        std::vector<zip_problem> problems;
        try {
            std::string package;
            error = CCounterServer(host, port, &cancelled).GetUpdate(model, package);
            if (error.empty() && !cancelled)
                problems = UnpackPackage(package, destination, program, cancelled);
        } catch (const std::exception& e) {
            error = ZR480::Utilities::FromUtf8(e.what());
        }
        return [this, error, problems, flashing] { OnDownloaded(error, problems, flashing); };
    });
}

void CPrepareUsbDisk::OnDownloaded(const std::wstring& error,
                                   const std::vector<zip_problem>& problems, bool startProgram) {
    QString failure = error.empty() ? QString() : TrLines(error);
    if (failure.isEmpty() && !problems.empty()) failure = DescribeProblems(problems);
    if (failure.isEmpty() && startProgram && !host_.StartProgram(FlashingProgramPath()))
        failure = Tr(L"Не удалось запустить программу для прошивки счётчика");
    if (!failure.isEmpty()) {
        SetStatus(failure);
        SetBusy(false);
        return;
    }
    SetStatus(Tr(L"Операция выполнена!"));
    cancel_->setText(Tr(L"Выход"));
}

fs::path CPrepareUsbDisk::FlashingProgramFolder() const {
    const std::wstring stored = profile_.NewUpgradePath();
    if (stored.empty()) return fs::current_path();
    return fs::absolute(ZR480::Utilities::ToUtf8(stored));
}

fs::path CPrepareUsbDisk::FlashingProgramPath() const {
    return FlashingProgramFolder() / kFlashingProgram;
}

bool CPrepareUsbDisk::LocateFlashingProgram() {
    if (fs::is_regular_file(FlashingProgramPath())) return true;
    const QString chosen =
        host_.ChooseFolder(this, QString::fromStdString(FlashingProgramFolder().string()),
                           Tr(L"Выберите папку с файлом NewUpgrade.exe"));
    if (chosen.isEmpty()) return false;
    profile_.WriteString(kSectionPlatforms, "NewUpgradePath", chosen.toStdWString());
    if (fs::is_regular_file(FlashingProgramPath())) return true;
    prompts_.ShowMessage(this, Tr(L"Файл не найден"), QMessageBox::Warning,
                         QMessageBox::Ok | QMessageBox::Cancel);
    return false;
}

void CPrepareUsbDisk::OnConnectionParams() { CServerParams(profile_, this).exec(); }

CServerParams::CServerParams(const CUtilityProfile& profile, QWidget* parent)
    : QDialog(parent), profile_(profile) {
    setObjectName("CServerParams");
    setWindowTitle(QStringLiteral("Параметры подключения..."));
    auto* serverLabel = new QLabel(QStringLiteral("Адрес сервера:"), this);
    auto* portLabel = new QLabel(QStringLiteral("Порт:"), this);
    server_ = Named(new QLineEdit(Q(profile.ServerName()), this), "1102");
    port_ = Named(new QLineEdit(QString::number(profile.ServerPort()), this), "1103");
    auto* ok = Named(new QPushButton(QStringLiteral("OK"), this), "1");
    auto* cancel = Named(new QPushButton(QStringLiteral("Cancel"), this), "2");
    auto* layout = new QGridLayout(this);
    layout->addWidget(serverLabel, 0, 0);
    layout->addWidget(server_, 0, 1, 1, 2);
    layout->addWidget(portLabel, 1, 0);
    layout->addWidget(port_, 1, 1, 1, 2);
    layout->addWidget(ok, 2, 1);
    layout->addWidget(cancel, 2, 2);
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    TranslateWindow(this);
    adjustSize();
    WidenToTitle(this);
}

void CServerParams::OnOK() {
    profile_.WriteString(kSectionPlatforms, "ServerName", server_->text().toStdWString());
    // Like the C library's conversion: leading digits count, anything else is 0.
    const int port = std::atoi(port_->text().trimmed().toStdString().c_str());
    profile_.WriteInt(kSectionPlatforms, "ServerPort", static_cast<std::uint32_t>(port));
    accept();
}

}  // namespace NvxUpdate
