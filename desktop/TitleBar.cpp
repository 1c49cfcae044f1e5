#include "desktop/TitleBar.h"

#include <QFontMetrics>
#include <QStyle>
#include <QWidget>

namespace NvxUpdate {

namespace {

// The icon, three buttons and the margins, in squares of the bar's height.
constexpr int kTitleBarSquares = 6;

}  // namespace

int TitleBarWidth(const QWidget* window) {
    QFont font = window->font();
    font.setBold(true);
    const int square = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    return QFontMetrics(font).horizontalAdvance(window->windowTitle()) + kTitleBarSquares * square;
}

void WidenToTitle(QWidget* window) {
    const int width = TitleBarWidth(window);
    if (window->width() < width) window->resize(width, window->height());
}

}  // namespace NvxUpdate
