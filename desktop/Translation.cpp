/*
 * Turns the utility's Russian source texts into the selected interface language and brings Qt's
 * own texts and default locale in line with it. Every look-up ends in Tr, which asks the one
 * CLingbox instance; TranslateQ adds the handling of links for texts taken from widgets. The
 * window and menu functions use a widget's present text as the look-up key and write the result
 * back, so they count on the source texts still being there. ApplyInterfaceLanguage keeps the
 * installed translators in two static pointers, which lets a later call take the earlier ones down
 * first.
 */
#include "desktop/Translation.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTranslator>
#include <QWidget>
#include <algorithm>

#include "foundation/language/LanguageSelection.h"
#include "lingbox/Lingbox.h"

namespace NvxUpdate {

namespace {

// The language the texts are written in, shown while no other is selected.
constexpr char kSourceLanguageId[] = "RUS";

// A link's target, which the dictionary's "<a>text</a>" leaves out; without
// one the label shows no link to click.
const QString kLinkStart = QStringLiteral("<a href=\"#\">");
const QString kDictionaryLinkStart = QStringLiteral("<a>");

// The link's target is taken out to form the dictionary key and put back into the translation; a
// text without a link goes straight to Tr.
QString TranslateQ(const QString& text) {
    if (!text.contains(kLinkStart)) return Tr(text.toStdWString());
    QString key = text;
    key.replace(kLinkStart, kDictionaryLinkStart);
    return Tr(key.toStdWString()).replace(kDictionaryLinkStart, kLinkStart);
}

// Separators and actions without a text are skipped, or they would end up with a lone "&".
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

// A group box hands the work on to its direct children, so a group within a group is reached too.
// Other containers are not entered.
void TranslateControl(QWidget* control) {
    if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setText(TranslateQ(label->text()));
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(TranslateQ(button->text()));
    } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
        group->setTitle(TranslateQ(group->title()));
        for (QWidget* child : group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            TranslateControl(child);
    }
}

// An empty id means that no language is selected, and each caller decides for itself what that
// stands for.
std::string CurrentLanguageId() {
    std::pair<std::string, std::string> language;
    Localization::CLingbox::Instance().GetCurrentLanguage(language);
    return language.first;
}

// The language ids are the three-letter ISO 639-2 codes.
QLocale LocaleOf(const std::string& id) {
    // The id is lowered first, so "RUS" is looked up as "rus". Both callers compare the result's
    // language with AnyLanguage before they use it.
    return QLocale(
        QLocale::codeToLanguage(QString::fromStdString(id).toLower(), QLocale::ISO639Part2));
}

// Qt's texts that its Russian translation lacks, in the file dialogs' list.
class CQtTextsOfOurs : public QTranslator {
public:
    using QTranslator::QTranslator;
    // No file is loaded into this translator, so the base class would report it as empty; its
    // texts are in the code below.
    bool isEmpty() const override { return false; }
    // A null string tells Qt that this translator has no answer, and the search goes on to the
    // next one installed.
    QString translate(const char* context, const char* source, const char*, int) const override {
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
        if (qstrcmp(source, "Folder") == 0) return QStringLiteral("Папка");
        if (qstrcmp(source, "Drive") == 0) return QStringLiteral("Диск");
        return {};
    }
};

}  // namespace

QString Tr(const wchar_t* text) {
    return QString::fromWCharArray(Localization::CLingbox::Instance().TranslateString(text));
}

QString Tr(const std::wstring& text) { return Tr(text.c_str()); }

// A carriage return before the line feed is kept out of the key and added after the translation:
// "A\r\nB" is looked up as "A" and "B", with "\r\n" between the results.
QString TrLines(const std::wstring& text) {
    QString translated;
    std::size_t start = 0;
    for (;;) {
        // Without a further line feed find() gives npos, which the minimum turns into the text's
        // end; that value ends the loop.
        const std::size_t end = std::min(text.find(L'\n', start), text.size());
        std::size_t lineEnd = end;
        if (lineEnd > start && text[lineEnd - 1] == L'\r') --lineEnd;
        translated += Tr(text.substr(start, lineEnd - start));
        translated += QString::fromStdWString(text.substr(lineEnd, end - lineEnd));
        if (end == text.size()) return translated;
        translated += QLatin1Char('\n');
        start = end + 1;
    }
}

void ApplyInterfaceLanguage() {
    // The application object owns both translators; a QPointer goes null by itself when its
    // translator is deleted.
    static QPointer<QTranslator> loaded;
    static QPointer<QTranslator> ours;
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    // An earlier call's translators go first, or its language would go on answering beside the new
    // one.
    for (QPointer<QTranslator>* translator : {&loaded, &ours}) {
        if (!*translator) continue;
        QCoreApplication::removeTranslator(*translator);
        delete translator->data();
    }
    std::string id = CurrentLanguageId();
    if (id.empty()) {
        // The source language's own table: the texts kept in English.
        Localization::CLingbox::Instance().SetTranslateOn(true);
        Localization::SelectLanguageById(kSourceLanguageId);
        // If the table could not be selected, translation is switched off again and the source
        // texts show as written. Qt's texts and formats follow Russian either way.
        if (CurrentLanguageId().empty()) Localization::CLingbox::Instance().SetTranslateOn(false);
        id = kSourceLanguageId;
    }
    const QLocale locale = LocaleOf(id);
    if (locale.language() == QLocale::AnyLanguage) return;
    if (locale.language() == QLocale::Russian) {
        // Looked at after the one installed next.
        ours = new CQtTextsOfOurs(application);
        QCoreApplication::installTranslator(ours);
    }
    // Sizes, dates and numbers (Qt's file dialogs among them) as the language writes them.
    QLocale::setDefault(locale);
    auto* translator = new QTranslator(application);
    if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
        QCoreApplication::installTranslator(translator)) {
        // Remembered only after both loading and installing succeeded, so a later call has just
        // the installed one to remove.
        loaded = translator;
    } else {
        delete translator;
    }
}

// Runs before there is a QApplication, so nothing in here may depend on one.
QByteArray InterfaceLocaleName() {
    Localization::ApplyCurrentLanguage();
    std::string id = CurrentLanguageId();
    if (id.empty()) id = kSourceLanguageId;
    const QLocale locale = LocaleOf(id);
    if (locale.language() == QLocale::AnyLanguage) return {};
    return locale.name().toLatin1() + ".UTF-8";
}

void TranslateMenu(QMenu* menu) {
    if (!menu) return;
    for (QAction* action : menu->actions()) {
        TranslateAction(action);
        if (QMenu* sub = action->menu()) {
            for (QAction* item : sub->actions()) TranslateAction(item);
        }
    }
}

// The present texts serve as keys, so this is for a window that still shows its source texts; a
// second run would look up texts already translated.
bool TranslateWindow(QWidget* window, QMenu* extraMenu) {
    if (!window) return false;
    if (CurrentLanguageId().empty()) return true;
    window->setWindowTitle(TranslateQ(window->windowTitle()));
    if (auto* bar = window->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly))
        TranslateMenuBar(bar);
    TranslateMenu(extraMenu);
    // Child dialogs are found here as well, but they match none of the kinds TranslateControl
    // handles and keep their texts.
    for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        TranslateControl(child);
    return true;
}

}  // namespace NvxUpdate
