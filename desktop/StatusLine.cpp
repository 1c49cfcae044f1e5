/*
 * Shows a status text in a label of fixed height, shortening it with an ellipsis when it needs
 * more room. A new text, font or width leads to Fit, which always starts from the full `text_`, so
 * a widened label regains words cut earlier.
 */
#include "desktop/StatusLine.h"

#include <QFontMetrics>
#include <QStringList>
#include <climits>

namespace NvxUpdate {

namespace {

constexpr QChar kEllipsis(0x2026);

}  // namespace

CStatusLine::CStatusLine(QWidget* parent) : QLabel(parent) {
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    setTextFormat(Qt::PlainText);
    // The ignored width keeps a long text from widening the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    SetLineFont(font());
}

void CStatusLine::SetLineFont(const QFont& font) {
    setFont(font);
    // Measured as the texts are, so that two lines always fit.
    QStringList lines;
    for (int line = 0; line < kLines; ++line) lines.push_back(QStringLiteral("Xg"));
    const int height = fontMetrics()
                           .boundingRect(QRect(0, 0, INT_MAX, INT_MAX), Qt::TextWordWrap,
                                         lines.join(QLatin1Char('\n')))
                           .height();
    const QMargins margins = contentsMargins();
    setFixedHeight(height + margins.top() + margins.bottom());
    Fit();
}

void CStatusLine::SetStatusText(const QString& text) {
    text_ = text;
    Fit();
}

void CStatusLine::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Fit();
}

// The longest beginning of the text that fits the two lines, cut at a word
// where it can be.
void CStatusLine::Fit() {
    const QRect room = contentsRect();
    auto fits = [&](const QString& candidate) {
        const QRect needed = fontMetrics().boundingRect(
            QRect(0, 0, room.width(), INT_MAX), Qt::AlignCenter | Qt::TextWordWrap, candidate);
        return needed.height() <= room.height() && needed.width() <= room.width();
    };
    // Without any width there is nothing to measure against, so the full text is set until a
    // resize.
    if (room.width() <= 0 || fits(text_)) {
        setText(text_);
        setToolTip(QString());
        return;
    }
    qsizetype low = 0;
    qsizetype high = text_.size();
    while (low < high) {
        // Rounding up is needed for the loop to end: with low 4 and high 5 it tries 5, while
        // rounding down would try 4 forever.
        const qsizetype middle = (low + high + 1) / 2;
        if (fits(text_.left(middle).trimmed() + kEllipsis)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    QString shown = text_.left(low);
    const qsizetype space = shown.lastIndexOf(QLatin1Char(' '));
    // With 40 characters fitting, a space at 35 is used, but one at 12 would lose too much, so the
    // word is cut.
    if (space > low / 2) shown.truncate(space);
    setText(shown.trimmed() + kEllipsis);
    setToolTip(text_);
}

}  // namespace NvxUpdate
