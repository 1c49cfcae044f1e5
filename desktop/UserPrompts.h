// The blocking questions the utility puts to the user (message boxes), behind
// an interface so that tests answer them instead of a person.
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
};

// Real message boxes.
class CMessageBoxPrompts : public IUserPrompts {
public:
    QMessageBox::StandardButton ShowMessage(QWidget* parent, const QString& text,
                                            QMessageBox::Icon icon,
                                            QMessageBox::StandardButtons buttons) override;
};

}  // namespace NvxUpdate
