// The barcode reader that works as a keyboard: while reading, every key press
// of the utility goes to the reader instead of the focused control; Enter
// ends one code and hands it to the callback.
#pragma once

#include <QObject>
#include <functional>
#include <string>

#include "foundation/Logger.h"

class QKeyEvent;

namespace NvxUpdate {

class CBcrHidKeyboard : public QObject {
public:
    using Callback = std::function<void(const std::string& code)>;

    CBcrHidKeyboard(Callback callback, ZR480::Greyfin::ILogClient* log);
    ~CBcrHidKeyboard() override;

    // Starts taking every key press of the application (an empty code first).
    void ActivateRead();
    void DeactivateRead();
    bool IsActive() const { return active_; }

    // One key: Enter ends the code, Shift is remembered, a letter or digit (or
    // another printable character) is added; other keys add nothing.
    void OnPressKey(int key);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Callback callback_;
    ZR480::Greyfin::ILogClient* log_;
    std::string buffer_;
    bool shift_ = false;
    bool active_ = false;
};

}  // namespace NvxUpdate
