// The utility's own settings in the registry store: HKCU
// "Software\KELM\<program name>", one sub-key per section. Each value has its
// default where it is read, so a fresh profile needs no setup.
#pragma once

#include <cstdint>
#include <string>

namespace NvxUpdate {

inline constexpr char kSectionPlatforms[] = "SpecificPlatforms";
inline constexpr char kSectionHistory[] = "History";

class CUtilityProfile {
public:
    // The profile of the running program (its file name without extension).
    CUtilityProfile();
    explicit CUtilityProfile(std::string applicationName);

    std::wstring GetString(const char* section, const char* name,
                           const std::wstring& fallback) const;
    std::uint32_t GetInt(const char* section, const char* name, std::uint32_t fallback) const;
    bool WriteString(const char* section, const char* name, const std::wstring& value) const;
    bool WriteInt(const char* section, const char* name, std::uint32_t value) const;

    // The values the utility keeps, with their defaults.
    std::wstring ServerName() const {
        return GetString(kSectionPlatforms, "ServerName", L"127.0.0.1");
    }
    std::uint16_t ServerPort() const {
        return static_cast<std::uint16_t>(GetInt(kSectionPlatforms, "ServerPort", 3000));
    }
    std::wstring NewUpgradePath() const {
        return GetString(kSectionPlatforms, "NewUpgradePath", L"");
    }
    std::wstring BlackListPath() const {
        return GetString(kSectionPlatforms, "BlackListPath", L"");
    }
    std::wstring SerialNumbers() const { return GetString(kSectionHistory, "SerialNumbers", L""); }

private:
    std::string KeyOf(const char* section) const;

    std::string applicationName_;
};

}  // namespace NvxUpdate
