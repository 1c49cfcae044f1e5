// The USB-disk update of another vendor's counters: asks the counter web
// server which model a serial number belongs to, waits for a flash disk to be
// plugged in (or, for the model flashed by the vendor's own program, finds
// that program), then downloads the model's package, unpacks it there and,
// for that model, starts the program. The HTTP exchange and the unpacking run
// off the UI thread while the buttons are disabled; results come back to the
// UI thread as queued calls. Closing the dialog during a request abandons it
// at once. Closing it during the unpacking tells the unpacking to stop and
// keeps the dialog until it has: it ends then when the run took back what it
// wrote, and otherwise stays to say what the disk holds, so that a disk is
// never pulled out while files are still being written to it or taken back.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/BackgroundJob.h"
#include "desktop/DiskWatch.h"
#include "desktop/UtilityProfile.h"
#include "desktop/ZipReader.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace NvxUpdate {

class IUserPrompts;

// The blocking or outside steps of the dialog, replaced in tests.
class IFlashingProgramHost {
public:
    virtual ~IFlashingProgramHost() = default;
    // A folder chosen by the user, starting in `folder`; empty when cancelled.
    virtual QString ChooseFolder(QWidget* parent, const QString& folder, const QString& title) = 0;
    // Starts the program detached; false when it could not be started.
    virtual bool StartProgram(const std::filesystem::path& program) = 0;
};

class CFlashingProgramHost : public IFlashingProgramHost {
public:
    QString ChooseFolder(QWidget* parent, const QString& folder, const QString& title) override;
    bool StartProgram(const std::filesystem::path& program) override;
};

struct usb_disk_settings {
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
    std::chrono::milliseconds diskPoll{1000};
    // Called on the unpacking's thread once the package is written aside,
    // before it is moved into place (tests cancel there).
    std::function<void()> writtenAside;
};

class CPrepareUsbDisk : public QDialog {
public:
    CPrepareUsbDisk(const CUtilityProfile& profile, IUserPrompts& prompts,
                    IFlashingProgramHost& host, usb_disk_settings settings, QWidget* parent);

    void OnOK();
    void OnConnectionParams();
    // Ends the dialog as Cancel does, and once an unpacking under way has
    // ended, whatever it left (the utility is being left).
    void Leave();
    int State() const { return state_; }
    int Model() const { return model_; }

protected:
    // Every way the dialog ends (Cancel, "Выход", the close box, Escape).
    void done(int result) override;

private:
    void OnModelAnswer(const std::wstring& error, int model);
    void WaitForDisk();
    void OnTimer();
    void OnDownload();
    // `failure` is the status to show, empty when the package is in place;
    // `destinationChanged` when the run left any of its files there.
    void OnDownloaded(QString failure, bool startProgram, bool destinationChanged);
    // True when the running download has reached its unpacking, which must
    // be let end; a download not yet there is abandoned.
    bool UnpackingGoesOn();
    bool LocateFlashingProgram();
    std::filesystem::path FlashingProgramFolder() const;
    std::filesystem::path FlashingProgramPath() const;
    void SetBusy(bool busy);
    void SetStatus(const QString& text);

    const CUtilityProfile& profile_;
    IUserPrompts& prompts_;
    IFlashingProgramHost& host_;
    usb_disk_settings settings_;
    int state_ = 0;
    int model_ = 0;
    CDiskWatch watch_;
    mounted_disk disk_;
    std::wstring serial_;
    QLabel* prompt_;
    QLabel* status_;
    QComboBox* serialField_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QPushButton* params_;
    QTimer* timer_;
    // Where the running download stands, shared with its step.
    enum class download_phase { downloading, unpacking, abandoned };
    std::shared_ptr<std::atomic<download_phase>> download_;
    // Cancel was chosen during the unpacking: the dialog ends with it.
    bool closing_ = false;
    bool leaving_ = false;
    CBackgroundJob job_{this};
};

// The server address and port of the counter web server.
class CServerParams : public QDialog {
public:
    CServerParams(const CUtilityProfile& profile, QWidget* parent);
    void OnOK();

private:
    const CUtilityProfile& profile_;
    QLineEdit* server_;
    QLineEdit* port_;
};

}  // namespace NvxUpdate
