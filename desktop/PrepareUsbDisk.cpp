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
#include "desktop/ScreenFit.h"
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

// Sets the object name and hands the widget back with its type, so creation and naming fit into
// one expression.
template <typename T>
T* Named(T* widget, const char* id) {
    widget->setObjectName(id);
    return widget;
}

QString Q(const std::wstring& text) { return QString::fromStdWString(text); }

// The problems shown of an unpacking: enough to tell what went wrong, few
// enough that the status fits on the screen however many entries failed.
constexpr std::size_t kShownProblems = 5;
// An entry's name may be as long as the archive allows.
constexpr int kShownNameChars = 48;

// The limit counts UTF-16 units, not bytes, so a Cyrillic letter counts once although it takes two
// bytes in UTF-8. A name of 48 passes unchanged; one of 60 becomes its first 47 and an ellipsis,
// 48 in all.
std::string Elided(const std::string& name) {
    const QString text = QString::fromStdString(name);
    if (text.size() <= kShownNameChars) return name;
    return (text.left(kShownNameChars - 1) + QChar(0x2026)).toStdString();
}

// The status after a failed unpacking: the first problems, one a line, each
// reason in the language shown, how many more there were, and whether the
// destination was left as it was.
QString DescribeProblems(const zip_extraction& extraction) {
    QString text = Tr(L"Ошибка при распаковке архива:");
    const std::size_t shown = std::min(extraction.problems.size(), kShownProblems);
    for (std::size_t i = 0; i < shown; ++i) {
        // A copy, so that shortening the texts for display leaves the extraction's own record
        // whole.
        zip_problem problem = extraction.problems[i];
        // Names and paths cannot be wrapped: a long one would widen the dialog.
        problem.entry = Elided(problem.entry);
        // Translated before it is shortened, since a cut text would no longer match its
        // translation.
        problem.detail =
            Elided(Tr(ZR480::Utilities::FromUtf8(problem.detail)).toUtf8().toStdString());
        const std::string reason =
            Tr(ZR480::Utilities::FromUtf8(problem.reason)).toUtf8().toStdString();
        text += QLatin1Char('\n') + QString::fromStdString(problem.Line(reason));
    }
    // With 8 problems, 5 are listed and this line says 3 more.
    if (extraction.problems.size() > shown)
        text += QLatin1Char('\n') +
                Tr(L"и ещё %d").replace("%d", QString::number(extraction.problems.size() - shown));
    text +=
        QLatin1Char('\n') +
        (extraction.incomplete
             ? Tr(L"Файлы пакета записаны не полностью! Не используйте их для обновления счётчика.")
             : Tr(L"Файлы пакета не записаны, прежние файлы не изменены."));
    return text;
}

// Writes the package to a private temporary file, unpacks it under
// `destination` and removes the file.
zip_extraction UnpackPackage(const std::string& package, const fs::path& destination,
                             const zip_extract_options& options) {
    zip_extraction result;
    // mkstemp() writes the generated name over the X characters, so it needs this modifiable
    // buffer. The same string then names the file for writing, reading and removal.
    std::string name = (fs::path(QDir::tempPath().toStdString()) / "pud-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        result.problems.push_back({{}, "Не удалось создать временный файл", {}});
        return result;
    }
    ::close(fd);
    {
        // The inner block closes the stream before the archive is opened below by name.
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(package.data(), static_cast<std::streamsize>(package.size()));
        // The flush brings out a write error, such as a full disk, here; otherwise a truncated
        // package would go on to be unpacked.
        if (!out.flush()) result.problems.push_back({{}, "Не удалось записать временный файл", {}});
    }
    if (result.problems.empty()) {
        ZipReader reader;
        reader.Open(name);
        result = reader.ExtractTo(destination, options);
    }
    ::unlink(name.c_str());
    return result;
}

}  // namespace

// Returns an empty string when the user cancels, which LocateFlashingProgram() takes as giving up.
QString CFlashingProgramHost::ChooseFolder(QWidget* parent, const QString& folder,
                                           const QString& title) {
    return QFileDialog::getExistingDirectory(parent, title, folder);
}

// The program runs detached and outlives this process. The result tells only whether it could be
// started, not how it ended.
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
    // What is sent is what the user typed or picked, never a completion of it.
    serialField_->setCompleter(nullptr);
    // Items go in at their alphabetical place, in keeping with the sorted history added below.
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
    // Adding items to an empty list puts the first into the edit field. It is cleared so that OK
    // does not send an old serial the user never chose.
    serialField_->setCurrentText({});

    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(params_, &QPushButton::clicked, this, [this] { OnConnectionParams(); });
    connect(timer_, &QTimer::timeout, this, [this] { OnTimer(); });
    TranslateWindow(this);
    // Measured only after the translation, since the width depends on the texts finally shown.
    adjustSize();
    WidenToTitle(this);
}

// QDialog's accept() and reject() both end here, so Cancel and Escape pass through this check too.
// While a package is being unpacked the dialog only asks the job to stop and stays open;
// OnDownloaded() sees closing_ and completes the closing. In any other phase the job is cancelled
// and the dialog closes at once.
void CPrepareUsbDisk::done(int result) {
    if (UnpackingGoesOn()) {
        closing_ = true;
        cancel_->setEnabled(false);
        job_.Stop();
        return;
    }
    job_.Cancel();
    timer_->stop();
    QDialog::done(result);
}

void CPrepareUsbDisk::Leave() {
    // Tells OnDownloaded() to close even if files were changed, where an ordinary closing would
    // stay open to show the result.
    leaving_ = true;
    reject();
}

// More than a query: a download not yet unpacking is marked abandoned here. The job moves the same
// atomic from downloading to unpacking, and only one of the two exchanges can succeed. Either the
// dialog wins and the job writes nothing, or the job wins and closing has to wait.
bool CPrepareUsbDisk::UnpackingGoesOn() {
    if (!download_) return false;
    download_phase phase = download_phase::downloading;
    // A failed exchange puts the actual value into phase, and the comparison after it relies on
    // that.
    return !download_->compare_exchange_strong(phase, download_phase::abandoned) &&
           phase == download_phase::unpacking;
}

void CPrepareUsbDisk::SetBusy(bool busy) {
    ok_->setEnabled(!busy);
    params_->setEnabled(!busy);
    // Cancel is left alone here, so a running check or download can be broken off.
    if (busy) return;
    // OK, disabled meanwhile, handed the focus on to Cancel: Enter, which
    // now means "go on", would close the dialog. It goes back to OK, or to
    // the serial field while a serial is being entered (Enter there is OK).
    ok_->setDefault(true);
    if (serialField_->isEnabled())
        serialField_->setFocus();
    else
        ok_->setFocus();
}

void CPrepareUsbDisk::SetStatus(const QString& text) {
    status_->setText(text);
    if (!isVisible()) return;  // the first showing sizes the dialog to its texts
    // A window does not follow the height its wrapped lines need: a status
    // longer than the room kept for it (a server's long explanation) makes
    // the dialog as tall as it needs, as far as the screen allows.
    layout()->activate();
    // The dialog grows but does not shrink: at a height of 200, a need of 240 resizes it to 240,
    // and a need of 150 leaves it at 200.
    const int needed = layout()->totalHeightForWidth(width());
    if (needed > height()) resize(width(), needed);
    KeepOnScreen(this);
}

// One button serves two stages. Before state_ is 1 it sends the serial for checking; once it is 1,
// it starts the download to the connected disk, provided that disk is still mounted.
void CPrepareUsbDisk::OnOK() {
    // Guards against a call that does not come from the button, which could start a second job
    // while one is running.
    if (!ok_->isEnabled()) return;
    SetBusy(true);
    if (state_ == 1) {
        if (watch_.IsMounted(disk_)) {
            OnDownload();
        } else {
            // Its folder may stay behind, bare: a disk is waited for anew.
            SetStatus(Tr(L"Флеш-диск был отключен. Пожалуйста, подключите другую флешку"));
            // The dialog stays busy on this path: OK is enabled again by OnTimer() once a disk has
            // been found.
            watch_.Start();
            timer_->start();
        }
        return;
    }
    serial_ = serialField_->currentText().trimmed().toStdWString();
    SetStatus(Tr(L"Осуществляется проверка введённого серийного номера..."));
    // The job works on copies of the host, port and serial. The dialog's members and widgets are
    // touched only by the function it returns.
    job_.Start([this, host = profile_.ServerName(), port = profile_.ServerPort(),
                serial = serial_](const std::atomic<bool>& cancelled) -> CBackgroundJob::Outcome {
        std::wstring error;
        int model = 0;
        // An exception becomes an error text like one given by the server, so OnModelAnswer() has
        // a single failure path.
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
        // The serial field is still enabled here, so the focus returns to it for a correction.
        SetBusy(false);
        return;
    }
    // Stored only after the query succeeded, which keeps mistyped serials out of the history
    // offered next time.
    RememberSerial(profile_, serial_);
    WaitForDisk();
}

void CPrepareUsbDisk::WaitForDisk() {
    prompt_->hide();
    serialField_->setEnabled(false);
    const QString model = Q(CounterModelText(model_));
    // This model's package goes into the folder of the flashing program, so no disk is waited for
    // and state_ is not set to 1.
    if (model_ == kModelWithFlashingProgram) {
        SetStatus(Tr(L"Модель устройства: \"%s\"").replace("%s", model));
        if (LocateFlashingProgram()) {
            OnDownload();
            return;
        }
        prompt_->show();
        // The field has to be enabled before SetBusy(false), which looks at it to decide where the
        // focus goes. The user is back at the serial stage, and OK checks the serial again.
        serialField_->setEnabled(true);
        SetBusy(false);
        SetStatus(Tr(L"Программа для прошивки счётчика не была найдена"));
        return;
    }
    SetStatus(Tr(L"Модель устройства: \"%s\"\nПожалуйста, подключите USB-диск (флешку)")
                  .replace("%s", model));
    watch_.Start();
    // From here on OK means download. It stays disabled, as OnOK() left it, until OnTimer()
    // reports a disk.
    state_ = 1;
    timer_->start();
}

void CPrepareUsbDisk::OnTimer() {
    mounted_disk disk;
    switch (watch_.Poll(disk)) {
        case CDiskWatch::change::none:
            return;
        // The timer keeps running, so the next disk is noticed without any action by the user.
        case CDiskWatch::change::removed:
            SetStatus(Tr(L"Флеш-диск был отключен. Пожалуйста, подключите другую флешку"));
            return;
        case CDiskWatch::change::added:
            // Polling ends with the first disk found. A later removal is noticed by OnOK() through
            // IsMounted(), or during unpacking through destinationPresent.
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
    // Needed here as well as in OnOK(), because a direct call need not come from there with the
    // dialog already busy.
    SetBusy(true);
    SetStatus(Tr(L"Загрузка данных с сервера"));
    const bool flashing = model_ == kModelWithFlashingProgram;
    const fs::path destination = flashing ? FlashingProgramFolder() : disk_.mountPoint;
    zip_extract_options options;
    options.writtenAside = settings_.writtenAside;
    if (flashing) {
        options.protectedFile = FlashingProgramPath();
    } else {
        // Lets the unpacking ask whether the disk is still there; the mount folder can remain
        // after removal, and files would then land in it instead of on the disk. The watch and the
        // disk are copied, so the check does not reach into the dialog.
        options.destinationPresent = [watch = watch_, disk = disk_] {
            return watch.IsMounted(disk);
        };
    }
    // Each download gets a phase of its own, shared with the job. The job's copy stays valid after
    // the dialog has reset its pointer.
    download_ = std::make_shared<std::atomic<download_phase>>(download_phase::downloading);
    job_.Start([this, host = profile_.ServerName(), port = profile_.ServerPort(), model = model_,
                destination, options, flashing,
                phase = download_](const std::atomic<bool>& cancelled) -> CBackgroundJob::Outcome {
        QString failure;
        bool changed = false;
        try {
            std::string package;
            const std::wstring error =
                CCounterServer(host, port, &cancelled).GetUpdate(model, package);
            download_phase downloading = download_phase::downloading;
            if (!error.empty()) {
                // The point of no return for closing. If the dialog has already marked the
                // download abandoned, the exchange fails, the package is dropped, and failure
                // stays empty with changed false.
                failure = TrLines(error);
            } else if (phase->compare_exchange_strong(downloading, download_phase::unpacking)) {
                zip_extract_options unpacking = options;
                unpacking.cancelled = &cancelled;
                const zip_extraction result = UnpackPackage(package, destination, unpacking);
                if (!result.Succeeded()) failure = DescribeProblems(result);
                // An incomplete extraction counts as a change too: some files may have been
                // written, and the user must hear of it even when closing.
                changed = result.Succeeded() || result.incomplete;
            }
        } catch (const std::exception& e) {
            failure = TrLines(ZR480::Utilities::FromUtf8(e.what()));
        }
        return [this, failure, flashing, changed] { OnDownloaded(failure, flashing, changed); };
    });
}

void CPrepareUsbDisk::OnDownloaded(QString failure, bool startProgram, bool destinationChanged) {
    // Must come before done() below: with the pointer gone, UnpackingGoesOn() is false and the
    // dialog really closes instead of waiting again.
    download_.reset();
    if (closing_) {
        closing_ = false;
        cancel_->setEnabled(true);
        // With nothing changed at the destination there is nothing to tell, so the pending closing
        // is carried out. With changes the dialog stays open to show the result, unless Leave()
        // asked for it to go.
        if (!destinationChanged || leaving_) return done(QDialog::Rejected);
        // The package got into place before the stop was seen (or could not
        // all be taken back): that is said, and nothing is started.
        startProgram = false;
    }
    // The program is started only after an extraction without failure. A failed start becomes the
    // failure text and takes the same path as the others.
    if (failure.isEmpty() && startProgram && !host_.StartProgram(FlashingProgramPath()))
        failure = Tr(L"Не удалось запустить программу для прошивки счётчика");
    if (!failure.isEmpty()) {
        SetStatus(failure);
        SetBusy(false);
        return;
    }
    // OK stays disabled after success, as SetBusy(false) is not called, and the remaining button
    // now reads as the way out.
    SetStatus(Tr(L"Операция выполнена!"));
    cancel_->setText(Tr(L"Выход"));
}

// Reads the profile on each call, so a folder just written by LocateFlashingProgram() takes effect
// at once. An empty setting means the working directory, and a relative one is resolved against
// it.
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
    // Stored before it is checked, because FlashingProgramPath() gets the folder from the profile.
    // A folder without the program is thus remembered too, and the chooser opens there next time.
    profile_.WriteString(kSectionPlatforms, "NewUpgradePath", chosen.toStdWString());
    if (fs::is_regular_file(FlashingProgramPath())) return true;
    prompts_.ShowMessage(this, Tr(L"Файл не найден"), QMessageBox::Warning,
                         QMessageBox::Ok | QMessageBox::Cancel);
    return false;
}

// The new values go into the profile, and the next job reads the host and port from there when it
// starts.
void CPrepareUsbDisk::OnConnectionParams() { CServerParams(profile_, this).exec(); }

// Shows the server and port in force now. They are written back only by OnOK(), so Cancel leaves
// the profile untouched.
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

// The server name is stored as typed, while the port text is trimmed first: " 8080x" gives 8080
// and "x8080" gives 0.
void CServerParams::OnOK() {
    profile_.WriteString(kSectionPlatforms, "ServerName", server_->text().toStdWString());
    // Like the C library's conversion: leading digits count, anything else is 0.
    const int port = std::atoi(port_->text().trimmed().toStdString().c_str());
    profile_.WriteInt(kSectionPlatforms, "ServerPort", static_cast<std::uint32_t>(port));
    accept();
}

}  // namespace NvxUpdate
