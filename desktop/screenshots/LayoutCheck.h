// What a person notices first in a badly laid out window, for the screenshot
// driver to report: two visible controls on one place, a control cut by the
// window's edge, a text or picture larger than the control showing it, a
// title the title bar cannot show whole, and a title that is not the
// window's own (the platform appending something to it).
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace NvxUpdate::screenshots {

// One line per fault found in `window`, which is shown; none when it looks right.
std::vector<std::string> LayoutFaults(const QWidget& window);

}  // namespace NvxUpdate::screenshots
