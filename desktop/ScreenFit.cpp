/*
 * Shrinks a window first and moves it second, since the right place depends on the size it really
 * took. Both steps count the frame, so `extra` is added to the window's own size.
 */
#include "desktop/ScreenFit.h"

#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace NvxUpdate {

void KeepOnScreen(QWidget* window) {
    const QScreen* screen = window->screen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    const QSize extra = frame.size() - window->size();
    const QSize fitting(std::min(window->width(), area.width() - extra.width()),
                        std::min(window->height(), area.height() - extra.height()));
    if (fitting != window->size()) window->resize(fitting);
    // Measured again: a minimum size may have kept the window larger.
    const QSize whole = window->size() + extra;
    // The outer max wins for a window still too large, which keeps its top left corner inside.
    const QPoint place(
        std::max(area.left(), std::min(frame.x(), area.right() + 1 - whole.width())),
        std::max(area.top(), std::min(frame.y(), area.bottom() + 1 - whole.height())));
    if (place != frame.topLeft()) window->move(place);
}

}  // namespace NvxUpdate
