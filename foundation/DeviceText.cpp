#include "foundation/DeviceText.h"

#include "foundation/TextUtils.h"

namespace ZR480::Utilities {

std::wstring DeviceTextToWide(const std::string& text) {
    std::wstring wide = ToWide(text, kCodePageThreadActive);
    if (!wide.empty() || text.empty()) return wide;
    for (std::size_t start = 0;;) {
        const std::size_t undefined = text.find('\x98', start);
        wide += ToWide(text.substr(start, undefined - start), kCodePageCyrillic);
        if (undefined == std::string::npos) return wide;
        wide += L'\x98';
        start = undefined + 1;
    }
}

}  // namespace ZR480::Utilities
