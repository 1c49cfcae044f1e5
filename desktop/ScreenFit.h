// Keeps a window wholly on its screen, whatever its texts asked for.
#pragma once

class QWidget;

namespace NvxUpdate {

// Shrinks `window` to the screen's free area (the frame counted) when it is
// larger, and moves it inside when part of it lies outside.
void KeepOnScreen(QWidget* window);

}  // namespace NvxUpdate
