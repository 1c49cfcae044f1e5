// The blocking questions the utility puts to the user (message boxes, a file
// to open), behind an interface so that tests answer them instead of a person.
#pragma once

#include <QMessageBox>
#include <QString>

namespace NvxUpdate {

class IUserPrompts {
public:
    virtual ~IUserPrompts() = default;
    // Shows a message box with the utility's title and returns the button pressed.
    virtual QMessageBox::StandardButton ShowMessage(QWidget* parent, const QString& text,
                                                    QMessageBox::Icon icon,
                                                    QMessageBox::StandardButtons buttons) = 0;
    // The path of a file to open, chosen starting in `folder`; empty when cancelled.
    // `filter` as "Name (*.ext);;All Files (*.*)", the first one's extension the default.
    virtual QString ChooseOpenFile(QWidget* parent, const QString& folder,
                                   const QString& filter) = 0;
};

// Real message boxes.
class CMessageBoxPrompts : public IUserPrompts {
public:
    QMessageBox::StandardButton ShowMessage(QWidget* parent, const QString& text,
                                            QMessageBox::Icon icon,
                                            QMessageBox::StandardButtons buttons) override;
    QString ChooseOpenFile(QWidget* parent, const QString& folder, const QString& filter) override;
};

}  // namespace NvxUpdate
