/*
 * Builds the error dialog once, in its constructor, from a single error report. The controls are
 * first made with their fixed Russian texts and laid out, then translated, and only then filled
 * with the report's values, so the translation pass meets the fixed texts and not the agent's
 * description. The description is broken into lines by WrapDescription before it enters its box,
 * and FitLongestLine then measures the box's text, so these steps must stay in that order. Number,
 * category and time are turned into text separately, each with a defined result for a report that
 * holds no error.
 */
#include "desktop/ErrorReportingDlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "desktop/TitleBar.h"
#include "desktop/Translation.h"

namespace NvxUpdate {

namespace {

// A threshold, not a maximum: a line runs on past it until the next blank.
constexpr size_t kWrapColumn = 70;

// The dialog is the label's parent and deletes it; callers keep plain pointers.
QLabel* AddLabel(QDialog* dialog, const char* id, const QString& text) {
    auto* label = new QLabel(text, dialog);
    label->setObjectName(id);
    return label;
}

// The size is in pixels, so the text height does not follow the screen's dots per inch as a point
// size would.
QFont ArialOf(int pixelSize) {
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(pixelSize);
    return font;
}

void MakeBlue(QLabel* label) { label->setStyleSheet(QStringLiteral("color: rgb(0, 0, 255);")); }

// The description comes broken into lines (WrapDescription): the box is made
// as wide as its longest line, as far as the screen allows, so that it does
// not break them once more and leave a word or two alone on a line.
void FitLongestLine(QPlainTextEdit* box) {
    int widest = 0;
    for (QString line : box->toPlainText().split(QLatin1Char('\n'))) {
        // A carriage return left from a CR LF pair must not add to the measured width.
        line.remove(QLatin1Char('\r'));
        widest = std::max(widest, box->fontMetrics().horizontalAdvance(line));
    }
    // Everything in the box's width that is not text: the frame and document margin on both sides,
    // the scroll bar, the cursor and one spare pixel. Leaving one out would make the longest line
    // wrap again.
    const int margins = 2 * box->frameWidth() +
                        2 * static_cast<int>(std::ceil(box->document()->documentMargin())) +
                        box->verticalScrollBar()->sizeHint().width() + box->cursorWidth() + 1;
    int width = widest + margins;
    // At most nine tenths of the usable screen width, so 1728 of 1920 pixels; longer lines are
    // then wrapped by the box itself.
    if (const QScreen* screen = box->screen())
        width = std::min(width, screen->availableGeometry().width() * 9 / 10);
    // Set as a minimum, so the layout widens the dialog with the box; a larger minimum already set
    // is kept.
    box->setMinimumWidth(std::max(box->minimumWidth(), width));
}

}  // namespace

// Breaks come only after a blank, so words stay whole, however long. With 70 letters followed by a
// blank, count is 70 at the blank: the blank is kept and CR LF follows it.
std::wstring WrapDescription(const std::wstring& description) {
    std::wstring wrapped;
    size_t count = 0;
    for (wchar_t c : description) {
        wrapped += c;
        if (c == L'\n') {
            count = 0;
        } else if (c == L' ' && count >= kWrapColumn) {
            wrapped += L"\r\n";
            count = 0;
        }
        ++count;
    }
    return wrapped;
}

QString ErrorCategoryText(int category) {
    switch (category) {
        case 0:
            return Tr(L"Коммуникация с сервером");
        case 1:
            return Tr(L"Коммуникация с устройством");
        default:
            return Tr(L"Неизвестно");
    }
}

// The braces turn each field into the unsigned int that %u expects and refuse a conversion that
// could lose a value. An all-zero time gives "00/00/0000 00:00:00".
QString FormatReportTime(const platform::SystemTime& time) {
    return QString::asprintf("%02u/%02u/%04u %02u:%02u:%02u", unsigned{time.wDay},
                             unsigned{time.wMonth}, unsigned{time.wYear}, unsigned{time.wHour},
                             unsigned{time.wMinute}, unsigned{time.wSecond});
}

CErrorReportingDlg::CErrorReportingDlg(const error_report& report, QWidget* parent)
    : QDialog(parent) {
    setObjectName("151");
    setWindowTitle(QStringLiteral("Error Reporting"));
    auto* picture = AddLabel(this, "1023", {});
    picture->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
    auto* title = AddLabel(this, "1029", QStringLiteral("ERROR!"));
    auto* number = AddLabel(this, "1028", {});
    auto* descriptionLabel = AddLabel(this, "1032", QStringLiteral("Описание:"));
    auto* description = new QPlainTextEdit(this);
    description->setObjectName("1025");
    description->setReadOnly(true);
    // FitLongestLine always reckons with the scroll bar's width, which matches a bar that is
    // always shown.
    description->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* categoryLabel = AddLabel(this, "1026", QStringLiteral("Категория:"));
    auto* category = AddLabel(this, "1027", QStringLiteral("Неизвестно"));
    auto* timeLabel = AddLabel(this, "1030", QStringLiteral("Дата, время:"));
    auto* when = AddLabel(this, "1031", QStringLiteral("dd/mm/yyyy hh:mm:ss"));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName("1");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QGridLayout(this);
    layout->addWidget(picture, 0, 0);
    layout->addWidget(title, 0, 1);
    layout->addWidget(number, 0, 2);
    layout->addWidget(descriptionLabel, 1, 0, 1, 3);
    layout->addWidget(description, 2, 0, 1, 3);
    layout->addWidget(categoryLabel, 3, 0);
    layout->addWidget(category, 3, 1, 1, 2);
    layout->addWidget(timeLabel, 4, 0);
    layout->addWidget(when, 4, 1, 1, 2);
    layout->addWidget(ok, 5, 2);
    // Only a starting size: the box's minimum width, set further down, can make the dialog wider.
    resize(476, 314);

    TranslateWindow(this);
    title->setFont(ArialOf(30));
    number->setFont(ArialOf(20));
    // A copy of the plain label's font, so the captions differ from their values in weight alone.
    QFont bold = category->font();
    bold.setBold(true);
    categoryLabel->setFont(bold);
    timeLabel->setFont(bold);
    MakeBlue(title);
    MakeBlue(number);
    // Error number 0 stands for no error and leaves the label empty; 12 shows as "[12]".
    if (report.error_id != 0) number->setText(QStringLiteral("[%1]").arg(report.error_id));
    description->setPlainText(QString::fromStdWString(WrapDescription(report.description)));
    // Needs the text in place, as it measures what the box holds.
    FitLongestLine(description);
    category->setText(ErrorCategoryText(report.category));
    when->setText(FormatReportTime(report.time));
    WidenToTitle(this);
}

}  // namespace NvxUpdate
