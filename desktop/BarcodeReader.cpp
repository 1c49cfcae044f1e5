#include "desktop/BarcodeReader.h"

#include <QApplication>
#include <QKeyEvent>
#include <cctype>
#include <cstring>

namespace NvxUpdate {

namespace {

constexpr unsigned kReaderLogLevel = 99;
constexpr unsigned kCodeLogLevel = 0;

bool IsPrintableKey(int key) { return key >= 0x20 && key <= 0x7E; }

// The printable keys of the main block by their places, with what they give
// on the US layout the reader's codes are written in: Linux gives a key's
// native scan code as its XKB key code (the kernel's key code + 8), under X11
// and Wayland alike, whatever the layout.
struct KeyRow {
    quint32 firstScanCode;
    const char* keys;
};
constexpr KeyRow kKeyRows[] = {
    {10, "1234567890-="},
    {24, "QWERTYUIOP[]"},
    {38, "ASDFGHJKL;'`"},
    {51, "\\ZXCVBNM,./"},
    {65, " "},
};
constexpr quint32 kScanCodeReturn = 36;
constexpr quint32 kScanCodeKeypadEnter = 104;
constexpr quint32 kScanCodeLeftShift = 50;
constexpr quint32 kScanCodeRightShift = 62;
int VirtualKeyOfPlace(quint32 scanCode) {
    if (scanCode == kScanCodeReturn || scanCode == kScanCodeKeypadEnter) return kVirtualKeyReturn;
    if (scanCode == kScanCodeLeftShift || scanCode == kScanCodeRightShift) return kVirtualKeyShift;
    for (const KeyRow& row : kKeyRows) {
        const quint32 length = static_cast<quint32>(std::strlen(row.keys));
        if (scanCode >= row.firstScanCode && scanCode < row.firstScanCode + length)
            return row.keys[scanCode - row.firstScanCode];
    }
    return 0;
}

}  // namespace

int VirtualKeyOf(const QKeyEvent& event) {
    if (const int key = VirtualKeyOfPlace(event.nativeScanCode())) return key;
    // An event made without its place (a key outside the block has none that
    // prints): Qt's own code, whose printable keys are their ASCII codes
    // (letters upper-case).
    const int key = event.key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return kVirtualKeyReturn;
    if (key == Qt::Key_Shift) return kVirtualKeyShift;
    return IsPrintableKey(key) ? key : 0;
}

CBcrHidKeyboard::CBcrHidKeyboard(Callback callback, ZR480::Greyfin::ILogClient* log,
                                 const QWidget* window)
    : callback_(std::move(callback)), log_(log), window_(window) {}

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
    // A message box or another dialog opened over the reader's window keeps
    // its keys: Enter and Escape must close it.
    if (const QWidget* modal = QApplication::activeModalWidget(); modal && modal != window_)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress) {
        OnPressKey(VirtualKeyOf(*static_cast<QKeyEvent*>(event)));
        return true;
    }
    // No shortcut may take a key while the reader has it.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyRelease)
        return true;
    return QObject::eventFilter(watched, event);
}

void CBcrHidKeyboard::OnPressKey(int key) {
    if (key == kVirtualKeyReturn) {
        if (!callback_) return;
        if (log_)
            log_->Trace(kCodeLogLevel, "CBcrHidKeyboard::OnPressKey() - Barcode data: %s",
                        buffer_.c_str());
        const std::string code = std::move(buffer_);
        buffer_.clear();
        callback_(code);
        return;
    }
    if (key == kVirtualKeyShift) {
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
