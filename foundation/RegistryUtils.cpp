// Registry strings over the platform store, with wide names and text
// converted to the store's UTF-8 at this edge.
#include "foundation/RegistryUtils.h"

#include <boost/algorithm/string/replace.hpp>
#include <cstdint>

#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace ZR480::Utilities {
namespace {

std::string CutAtNul(const std::string& text) { return text.substr(0, text.find('\0')); }

const char* HiveFileName(platform::Hive hive) {
    return hive == platform::Hive::CurrentUser    ? "HKCU.reg"
           : hive == platform::Hive::LocalMachine ? "HKLM.reg"
                                                  : "HKCR.reg";
}

// A program that reads its settings here logs the store's lines that hold no
// setting, once each, by number only: the line may hold a secret; and a hive
// whose file is no regular file, which is then neither read nor written.
void LogStoreProblems() {
    static const bool installed = [] {
        platform::Registry::SetUnreadableLineReporter([](platform::Hive hive, std::size_t number) {
            Greyfin::Logger().Warning(88,
                                      "settings store: line %zu of %s is no setting; skipped "
                                      "and kept as it is",
                                      number, HiveFileName(hive));
        });
        platform::Registry::SetRefusedFileReporter([](platform::Hive hive) {
            Greyfin::Logger().Warning(88,
                                      "settings store: %s is not a regular file; its settings "
                                      "are neither read nor written",
                                      HiveFileName(hive));
        });
        return true;
    }();
    (void)installed;
}

}  // namespace

std::string NormalizeRegistryPath(const char* path) {
    return path ? boost::algorithm::replace_all_copy(std::string(path), "\\\\", "\\")
                : std::string();
}

std::wstring NormalizeRegistryPath(const wchar_t* path) {
    return path ? boost::algorithm::replace_all_copy(std::wstring(path), L"\\\\", L"\\")
                : std::wstring();
}

bool RegReadStringA(const char* subKey, const char* valueName, std::string& out, RootKey root) {
    LogStoreProblems();
    out.clear();
    auto value = platform::Registry::ReadValue(root, NormalizeRegistryPath(subKey),
                                               valueName ? valueName : "");
    if (!value) return false;
    if (const auto* text = std::get_if<std::string>(&value->data)) {
        out = CutAtNul(*text);
    } else {
        std::uint32_t number = std::get<std::uint32_t>(value->data);
        for (int shift = 0; shift < 32; shift += 8) {
            char byte = static_cast<char>((number >> shift) & 0xFF);
            if (byte == '\0') break;
            out.push_back(byte);
        }
    }
    return true;
}

bool RegReadStringW(const wchar_t* subKey, const wchar_t* valueName, std::wstring& out,
                    RootKey root) {
    LogStoreProblems();
    out.clear();
    auto value = platform::Registry::ReadValue(root, ToUtf8(NormalizeRegistryPath(subKey)),
                                               ToUtf8(valueName));
    if (!value) return false;
    if (const auto* text = std::get_if<std::string>(&value->data)) {
        std::string narrow = CutAtNul(*text);
        out = FromUtf8(narrow);
        // Stored text that is not UTF-8 cannot be read as wide text.
        if (out.empty() && !narrow.empty()) return false;
    } else {
        // A number read as wide text: its two 16-bit halves, up to the first zero.
        std::uint32_t number = std::get<std::uint32_t>(value->data);
        for (int shift = 0; shift < 32; shift += 16) {
            wchar_t unit = static_cast<wchar_t>((number >> shift) & 0xFFFF);
            if (unit == L'\0') break;
            out.push_back(unit);
        }
    }
    return true;
}

bool RegWriteStringW(const wchar_t* subKey, const wchar_t* valueName, const std::wstring& text,
                     RootKey root) {
    LogStoreProblems();
    std::string narrow = ToUtf8(text);
    if (narrow.empty() && !text.empty()) return false;  // not representable as UTF-8
    return platform::Registry::WriteString(root, ToUtf8(NormalizeRegistryPath(subKey)),
                                           ToUtf8(valueName), narrow);
}

}  // namespace ZR480::Utilities
