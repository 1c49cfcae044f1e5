/*
 * Maps a section and value name to a per-user registry entry and converts text between the wide
 * strings of callers and the UTF-8 of the registry layer. The object holds only the program name,
 * so each read or write goes to the registry layer.
 */
#include "desktop/UtilityProfile.h"

#include "foundation/TextUtils.h"
#include "platform/ExecutablePath.h"
#include "platform/Registry.h"

namespace NvxUpdate {

namespace {

using platform::Hive;
using platform::Registry;

}  // namespace

// The stem drops just the last extension: "Tool.exe" gives "Tool". A renamed program therefore
// reads and writes under another key.
CUtilityProfile::CUtilityProfile() : applicationName_(platform::ExecutablePath().stem().string()) {}

CUtilityProfile::CUtilityProfile(std::string applicationName)
    : applicationName_(std::move(applicationName)) {}

std::string CUtilityProfile::KeyOf(const char* section) const {
    return "Software\\KELM\\" + applicationName_ + "\\" + section;
}

std::wstring CUtilityProfile::GetString(const char* section, const char* name,
                                        const std::wstring& fallback) const {
    // The fallback replaces only an absent result; an empty string that was read is returned as it
    // is.
    const auto value = Registry::ReadString(Hive::CurrentUser, KeyOf(section), name);
    return value ? ZR480::Utilities::FromUtf8(*value) : fallback;
}

std::uint32_t CUtilityProfile::GetInt(const char* section, const char* name,
                                      std::uint32_t fallback) const {
    return Registry::ReadDword(Hive::CurrentUser, KeyOf(section), name).value_or(fallback);
}

bool CUtilityProfile::WriteString(const char* section, const char* name,
                                  const std::wstring& value) const {
    // Must stay the inverse of the conversion in GetString.
    return Registry::WriteString(Hive::CurrentUser, KeyOf(section), name,
                                 ZR480::Utilities::ToUtf8(value));
}

bool CUtilityProfile::WriteInt(const char* section, const char* name, std::uint32_t value) const {
    return Registry::WriteDword(Hive::CurrentUser, KeyOf(section), name, value);
}

}  // namespace NvxUpdate
