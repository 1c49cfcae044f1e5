// The utility's texts through the translation library: single texts as they
// are set, and a whole window's title, menus and control texts as it opens.
#pragma once

#include <QByteArray>
#include <QString>
#include <string>

class QMenu;
class QWidget;

namespace NvxUpdate {

// The translation of a Russian source text (itself while translation is off).
QString Tr(const wchar_t* text);
QString Tr(const std::wstring& text);
// The translation of a text put together from source texts one a line (a
// list of problems): each line is looked up on its own, the line ends stay.
QString TrLines(const std::wstring& text);

// Follows the interface language chosen at start-up everywhere else: Qt's
// own texts (file dialogs, standard buttons) and its formats of sizes, dates
// and numbers; with no language chosen, the built-in Russian, and the few
// texts the utility keeps in English shown in Russian too. Each call replaces
// what an earlier one loaded.
void ApplyInterfaceLanguage();

// The locale (as "ru_RU.UTF-8") of the interface language the agent's
// settings name, the built-in Russian when none; empty when Qt knows no
// locale for it. Selects that language for the translation library.
QByteArray InterfaceLocaleName();

// Translates every item of `menu` and of its sub-menus one level deep: the
// "&" marks are taken out before the look-up and one is put back in front.
void TranslateMenu(QMenu* menu);

// Translates the window's title, its menu bar and `extraMenu` (either may be
// missing) and the text of each direct child control (a group box's controls
// count as the window's own), while a language is selected; with none
// selected nothing changes. False only for a null window.
bool TranslateWindow(QWidget* window, QMenu* extraMenu = nullptr);

}  // namespace NvxUpdate
