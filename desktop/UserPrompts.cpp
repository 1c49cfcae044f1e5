#include "desktop/UserPrompts.h"

#include <QApplication>

namespace NvxUpdate {

QMessageBox::StandardButton CMessageBoxPrompts::ShowMessage(QWidget* parent, const QString& text,
                                                            QMessageBox::Icon icon,
                                                            QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QApplication::applicationDisplayName(), text, buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace NvxUpdate
