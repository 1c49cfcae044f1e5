// Helpers for the utility's tests: one offscreen QApplication per test
// program, waits that run the event loop until a condition holds (bounded),
// and message boxes answered by the test.
#pragma once

#include <QApplication>
#include <QThread>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "desktop/UserPrompts.h"

namespace NvxUpdate::test_support {

// The program's QApplication, made on first use on the calling (main) thread.
QApplication& TestApplication();

// A base for test fixtures whose members are widgets: the application comes first.
struct WithApplication {
    WithApplication() { TestApplication(); }
};

// Runs the event loop until `condition` holds; false when `timeout` passes first.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs every event already posted (queued calls included).
void DrainEvents();

class RecordingPrompts : public IUserPrompts {
public:
    struct Shown {
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        bool onUiThread;
    };

    QMessageBox::StandardButton ShowMessage(QWidget* parent, const QString& text,
                                            QMessageBox::Icon icon,
                                            QMessageBox::StandardButtons buttons) override;
    QString ChooseOpenFile(QWidget* parent, const QString& folder, const QString& filter) override;

    std::vector<Shown> shown;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    // What ChooseOpenFile answers, and the folders it was asked to start in.
    QString chosenFile;
    std::vector<QString> startFolders;
};

}  // namespace NvxUpdate::test_support
