// The utility's texts through the translation library: single texts as they
// are set, and a whole window's title, menus and control texts as it opens.
#pragma once

#include <QString>
#include <string>

class QMenu;
class QWidget;

namespace NvxUpdate {

// The translation of a Russian source text (itself while translation is off).
QString Tr(const wchar_t* text);
QString Tr(const std::wstring& text);

// Translates every item of `menu` and of its sub-menus one level deep: the
// "&" marks are taken out before the look-up and one is put back in front.
void TranslateMenu(QMenu* menu);

// Translates the window's title, its menu bar and `extraMenu` (either may be
// missing) and the text of each direct child control, while a language is
// selected; with none selected nothing changes. False only for a null window.
bool TranslateWindow(QWidget* window, QMenu* extraMenu = nullptr);

}  // namespace NvxUpdate
