// The barcode reader that works as a keyboard: while reading, every key press
// of the utility goes to the reader instead of the focused control; Enter
// ends one code and hands it to the callback.
#pragma once

#include <QObject>
#include <functional>
#include <string>

#include "foundation/Logger.h"

class QKeyEvent;
class QWidget;

namespace NvxUpdate {

// Virtual-key codes of the keys the reader treats apart.
constexpr int kVirtualKeyReturn = 13;
constexpr int kVirtualKeyShift = 16;

// The virtual-key code of a key press: the code of the key itself, never the
// character that Shift or the keyboard layout makes of it (the key 1 held
// with Shift is 1, not "!"; the key P is P and the key "." is "." under a
// Cyrillic layout too), as the reader's codes come from a keyboard of the US
// layout. Letters and digits are their upper-case ASCII codes, Enter 13 and
// Shift 16, other printable keys their unshifted US character; 0 for a key
// without one.
int VirtualKeyOf(const QKeyEvent& event);

class CBcrHidKeyboard : public QObject {
public:
    using Callback = std::function<void(const std::string& code)>;

    // `window`: the window the reader reads for; keys meant for a modal
    // window other than it are left alone.
    CBcrHidKeyboard(Callback callback, ZR480::Greyfin::ILogClient* log,
                    const QWidget* window = nullptr);
    ~CBcrHidKeyboard() override;

    // Starts taking every key press of the application (an empty code first).
    void ActivateRead();
    void DeactivateRead();
    bool IsActive() const { return active_; }

    // One key by its virtual-key code: Enter ends the code, Shift upper-cases
    // the next key, a printable key is added; other keys add nothing.
    void OnPressKey(int virtualKey);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Callback callback_;
    ZR480::Greyfin::ILogClient* log_;
    std::string buffer_;
    const QWidget* window_;
    bool shift_ = false;
    bool active_ = false;
};

}  // namespace NvxUpdate
