#include "desktop/Translation.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include "lingbox/Lingbox.h"

namespace NvxUpdate {

namespace {

QString TranslateQ(const QString& text) {
    const std::wstring source = text.toStdWString();
    return Tr(source.c_str());
}

void TranslateAction(QAction* action) {
    if (action->isSeparator() || action->text().isEmpty()) return;
    QString text = action->text();
    text.remove(QLatin1Char('&'));
    action->setText(QLatin1Char('&') + TranslateQ(text));
}

void TranslateMenuBar(QMenuBar* bar) {
    for (QAction* action : bar->actions()) {
        TranslateAction(action);
        if (QMenu* menu = action->menu()) {
            for (QAction* item : menu->actions()) TranslateAction(item);
        }
    }
}

void TranslateControl(QWidget* control) {
    if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setText(TranslateQ(label->text()));
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(TranslateQ(button->text()));
    } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
        group->setTitle(TranslateQ(group->title()));
    }
}

}  // namespace

QString Tr(const wchar_t* text) {
    return QString::fromWCharArray(Localization::CLingbox::Instance().TranslateString(text));
}

QString Tr(const std::wstring& text) { return Tr(text.c_str()); }

void TranslateMenu(QMenu* menu) {
    if (!menu) return;
    for (QAction* action : menu->actions()) {
        TranslateAction(action);
        if (QMenu* sub = action->menu()) {
            for (QAction* item : sub->actions()) TranslateAction(item);
        }
    }
}

bool TranslateWindow(QWidget* window, QMenu* extraMenu) {
    if (!window) return false;
    std::pair<std::string, std::string> language;
    Localization::CLingbox::Instance().GetCurrentLanguage(language);
    if (language.first.empty()) return true;
    window->setWindowTitle(TranslateQ(window->windowTitle()));
    if (auto* bar = window->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly))
        TranslateMenuBar(bar);
    TranslateMenu(extraMenu);
    for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        TranslateControl(child);
    return true;
}

}  // namespace NvxUpdate
