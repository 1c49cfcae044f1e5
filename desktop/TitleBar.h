// A title bar shows the window's icon, its title and its buttons; on a window
// narrower than they need the title is cut. Each dialog widens itself to what
// its title needs in the language shown.
#pragma once

class QWidget;

namespace NvxUpdate {

// The width `window`'s title bar needs to show its title whole. Window
// managers draw the title in a bold face about the size of the window's own;
// the icon and the three buttons take about a square of the bar's height
// each, with margins around them.
int TitleBarWidth(const QWidget* window);

// Widens `window` to its title bar's need, keeping its height; a window that
// is wide enough stays as it is. Called once the window has its size and its
// title in the language shown.
void WidenToTitle(QWidget* window);

}  // namespace NvxUpdate
