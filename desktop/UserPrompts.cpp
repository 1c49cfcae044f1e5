/*
 * Asks the user through modal Qt dialogs, each built on the stack and run by exec(), which blocks
 * the caller in a nested event loop, so timers and queued events still get handled before the
 * answer returns.
 */
#include "desktop/UserPrompts.h"

#include <QApplication>
#include <QFileDialog>
#include <QRegularExpression>

namespace NvxUpdate {

QMessageBox::StandardButton CMessageBoxPrompts::ShowMessage(QWidget* parent, const QString& text,
                                                            QMessageBox::Icon icon,
                                                            QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QApplication::applicationDisplayName(), text, buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString CMessageBoxPrompts::ChooseOpenFile(QWidget* parent, const QString& folder,
                                           const QString& filter) {
    QFileDialog dialog(parent, QString(), folder, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Takes the first extension in the filter: "Data (*.bin);;All Files (*.*)" gives "bin". "*.*"
    // can't match, so alone it sets no default.
    const auto suffix = QRegularExpression(QStringLiteral("\\*\\.(\\w+)")).match(filter);
    if (suffix.hasMatch()) dialog.setDefaultSuffix(suffix.captured(1));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

}  // namespace NvxUpdate
