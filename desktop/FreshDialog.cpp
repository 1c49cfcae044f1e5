/*
 * Ties the life of the controls to setVisible and acts only when visibility really changes, so a
 * repeated show or hide neither rebuilds the controls nor calls OnClose again.
 */
#include "desktop/FreshDialog.h"

#include <QLayout>

#include "desktop/TitleBar.h"
#include "desktop/Translation.h"

namespace NvxUpdate {

CFreshDialog::CFreshDialog(QWidget* parent) : QDialog(parent) {}

void CFreshDialog::MakeControls() {
    // The old layout must go first, as a widget that has a layout does not take another.
    delete layout();
    // Each direct child takes its own children with it.
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    BuildControls();
}

void CFreshDialog::setVisible(bool visible) {
    const bool opening = visible && !isVisible();
    const bool closing = !visible && isVisible();
    if (opening) {
        MakeControls();
        TranslateWindow(this);
        OnOpen();
        adjustSize();
        WidenToTitle(this);
        // New texts may need more room than the last size gave, so that size is only a lower
        // bound.
        if (lastGeometry_.isValid()) {
            resize(lastGeometry_.size().expandedTo(minimumSizeHint()));
            move(lastGeometry_.topLeft());
        }
    }
    if (closing) lastGeometry_ = QRect(pos(), size());
    QDialog::setVisible(visible);
    if (closing) OnClose();
}

}  // namespace NvxUpdate
