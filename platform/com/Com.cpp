// Identities as text, counted strings and variants of the component layer.
#include "platform/com/Com.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace com {

// Compares the first three fields as numbers, then Data4 byte by byte, which decides only when
// those fields are equal. The order agrees with operator==, as ordered containers need.
bool GUID::operator<(const GUID& other) const {
    return std::tie(Data1, Data2, Data3) < std::tie(other.Data1, other.Data2, other.Data3) ||
           (std::tie(Data1, Data2, Data3) == std::tie(other.Data1, other.Data2, other.Data3) &&
            std::memcmp(Data4, other.Data4, sizeof Data4) < 0);
}

std::string GuidText(const GUID& g, bool lowerCase) {
    // The text takes 38 characters and a terminating zero, so 40 is enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    std::string result(text);
    if (lowerCase) {
        for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

namespace {

// Callers pass at most 8 digits, so `value` cannot overflow. "1F" gives 1 * 16 + 15 = 31. After a
// bad digit `value` holds a partial result and must not be used.
bool HexValue(std::string_view digits, std::uint64_t& value) {
    value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * 16 + static_cast<unsigned>(d);
    }
    return true;
}

}  // namespace

bool ParseGuid(std::string_view text, GUID& guid) {
    // {8-4-4-4-12}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-') {
        return false;
    }
    std::uint64_t v = 0;
    // Filled as a local first, so the caller's `guid` stays unchanged when a later group turns out
    // bad.
    GUID g;
    if (!HexValue(text.substr(1, 8), v)) return false;
    g.Data1 = static_cast<std::uint32_t>(v);
    if (!HexValue(text.substr(10, 4), v)) return false;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!HexValue(text.substr(15, 4), v)) return false;
    g.Data3 = static_cast<std::uint16_t>(v);
    for (int i = 0; i < 8; ++i) {
        // The first two bytes lie in the fourth group, the other six behind the dash at 24: i = 1
        // reads at 22, i = 2 at 25, and i = 7 at 35, just before the closing brace.
        const size_t at = i < 2 ? 20 + 2 * i : 25 + 2 * (i - 2);
        if (!HexValue(text.substr(at, 2), v)) return false;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    guid = g;
    return true;
}

// A counted string keeps its length in the word before its first character,
// so that it can hold zeros and its length is known without a scan.
BSTR SysAllocString(std::wstring_view text) {
    // Two words precede the characters, and the length sits in the second, directly before them.
    // SysFreeString must step back the same two words to reach the address malloc returned.
    auto* block = static_cast<std::uint32_t*>(
        std::malloc(sizeof(std::uint32_t) * 2 + (text.size() + 1) * sizeof(OLECHAR)));
    if (!block) return nullptr;
    block[1] = static_cast<std::uint32_t>(text.size());
    auto* chars = reinterpret_cast<OLECHAR*>(block + 2);
    std::wmemcpy(chars, text.data(), text.size());
    chars[text.size()] = L'\0';
    return chars;
}

void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<std::uint32_t*>(text) - 2);
}

UINT SysStringLen(BSTR text) { return text ? reinterpret_cast<std::uint32_t*>(text)[-1] : 0; }

// The length comes from the stored count, so zeros inside the text are kept; null gives an empty
// view.
std::wstring_view BstrView(BSTR text) { return {text ? text : L"", SysStringLen(text)}; }

void VariantInit(VARIANT* value) {
    value->vt = VT_EMPTY;
    value->lVal = 0;
}

HRESULT VariantClear(VARIANT* value) {
    if (!value) return E_INVALIDARG;
    switch (value->vt) {
        case VT_BSTR:
            SysFreeString(value->bstrVal);
            break;
        case VT_UNKNOWN:
            if (value->punkVal) value->punkVal->Release();
            break;
        case VT_DISPATCH:
            if (value->pdispVal) value->pdispVal->Release();
            break;
        default:
            break;
    }
    // Emptying the variant makes a second clear harmless, as it finds nothing left to release.
    VariantInit(value);
    return S_OK;
}

}  // namespace com
