#include "desktop/BarcodeReader.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <cctype>

namespace NvxUpdate {

namespace {

constexpr unsigned kReaderLogLevel = 99;
constexpr unsigned kCodeLogLevel = 0;

// Qt's codes of printable keys are their ASCII codes, letters in upper case.
bool IsPrintableKey(int key) { return key >= 0x20 && key <= 0x7E; }

}  // namespace

CBcrHidKeyboard::CBcrHidKeyboard(Callback callback, ZR480::Greyfin::ILogClient* log)
    : callback_(std::move(callback)), log_(log) {}

CBcrHidKeyboard::~CBcrHidKeyboard() { DeactivateRead(); }

void CBcrHidKeyboard::ActivateRead() {
    if (log_) log_->Trace(kReaderLogLevel, "CBcrHidKeyboard::ActivateRead()");
    buffer_.clear();
    if (active_) return;
    QCoreApplication::instance()->installEventFilter(this);
    active_ = true;
}

void CBcrHidKeyboard::DeactivateRead() {
    if (log_) log_->Trace(kReaderLogLevel, "CBcrHidKeyboard::DeactivateRead()");
    if (!active_) return;
    QCoreApplication::instance()->removeEventFilter(this);
    active_ = false;
}

bool CBcrHidKeyboard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        OnPressKey(static_cast<QKeyEvent*>(event)->key());
        return true;
    }
    // No shortcut may take a key while the reader has it.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyRelease)
        return true;
    return QObject::eventFilter(watched, event);
}

void CBcrHidKeyboard::OnPressKey(int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (!callback_) return;
        if (log_)
            log_->Trace(kCodeLogLevel, "CBcrHidKeyboard::OnPressKey() - Barcode data: %s",
                        buffer_.c_str());
        const std::string code = std::move(buffer_);
        buffer_.clear();
        callback_(code);
        return;
    }
    if (key == Qt::Key_Shift) {
        shift_ = true;
        return;
    }
    if (shift_) {
        shift_ = false;
        if (IsPrintableKey(key)) key = std::toupper(key);
    }
    // Only printable characters: a control key's code would corrupt the text.
    if (IsPrintableKey(key)) buffer_ += static_cast<char>(key);
}

}  // namespace NvxUpdate
