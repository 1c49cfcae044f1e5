#include "shared_messages/AgentOptions.h"

#include <tinyxml.h>

#include <ctime>

#include "foundation/RegistryUtils.h"
#include "foundation/TextUtils.h"
#include "foundation/XmlDocument.h"
#include "shared_messages/XmlText.h"

namespace Zuv::Service {

namespace {

using ZR480::Utilities::RootKey;

constexpr wchar_t kServerName[] = L"ServerName";
constexpr wchar_t kAutoUpdate[] = L"AutoUpdate";
constexpr wchar_t kCheckTime[] = L"CheckFirmwareUpdatesTime";
constexpr wchar_t kCheckEnabled[] = L"CheckFirmwareUpdatesEnabled";

bool IsWordChar(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
           c == L'_';
}

bool AllWordChars(const std::wstring& text) {
    for (wchar_t c : text) {
        if (!IsWordChar(c)) return false;
    }
    return true;
}

// The number the text's leading decimal digits spell; -1 when it does not
// start with one, so that the range check gives the field its default.
int LeadingNumber(const std::wstring& text) {
    int value = -1;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') break;
        value = (value < 0 ? 0 : value * 10) + (c - L'0');
    }
    return value;
}

std::wstring FlagText(bool flag) { return flag ? L"1" : L"0"; }

bool ReadString(const wchar_t* name, std::wstring& value) {
    return ZR480::Utilities::RegReadStringW(kAgentRegistryKey, name, value, RootKey::CurrentUser);
}

void WriteString(const wchar_t* name, const std::wstring& value) {
    ZR480::Utilities::RegWriteStringW(kAgentRegistryKey, name, value, RootKey::CurrentUser);
}

}  // namespace

check_time check_time::Parse(const std::wstring& text) {
    check_time parsed;
    // The shape ^(\w{1,2}):(\w{2})$: one or two word characters, a colon, two word characters.
    const size_t colon = text.find(L':');
    if (colon != 1 && colon != 2) return parsed;
    const std::wstring hourText = text.substr(0, colon);
    const std::wstring minuteText = text.substr(colon + 1);
    if (minuteText.size() != 2 || !AllWordChars(hourText) || !AllWordChars(minuteText))
        return parsed;
    const int hour = LeadingNumber(hourText);
    const int minute = LeadingNumber(minuteText);
    parsed.hour = (hour < 0 || hour > 24) ? 3 : hour;
    parsed.minute = (minute < 0 || minute > 60) ? 0 : minute;
    return parsed;
}

std::wstring check_time::ToText() const {
    wchar_t text[16];
    std::swprintf(text, sizeof text / sizeof text[0], L"%02d:%02d", hour, minute);
    return text;
}

agent_options agent_options::FromXml(const std::string& text) {
    agent_options options;
    TiXmlDocument document;
    ZR480::Utilities::ParseXmlDocument(document, text);
    const TiXmlElement* root = document.RootElement();
    if (!root) return options;
    const char* value = root->Attribute("server_name");
    if (!value) return options;
    options.server_name = ZR480::Utilities::FromUtf8(value);
    if (!(value = root->Attribute("autoupdate"))) return options;
    options.autoupdate = std::string(value) == "1";
    if (!(value = root->Attribute("check_firmware_updates_time"))) return options;
    options.check_firmware_updates_time = check_time::Parse(ZR480::Utilities::FromUtf8(value));
    if (!(value = root->Attribute("check_firmware_updates_enabled"))) return options;
    options.check_firmware_updates_enabled = std::string(value) == "1";
    return options;
}

std::string agent_options::ToXml() const {
    return "<app_options " + AttributePair("server_name", ZR480::Utilities::ToUtf8(server_name)) +
           AttributePair("autoupdate", autoupdate ? "1" : "0") +
           AttributePair("check_firmware_updates_time",
                         ZR480::Utilities::ToUtf8(check_firmware_updates_time.ToText())) +
           AttributePair("check_firmware_updates_enabled",
                         check_firmware_updates_enabled ? "1" : "0") +
           "/>";
}

CAgentOptions::CAgentOptions() {
    std::wstring value;
    ReadString(kServerName, values_.server_name);
    if (ReadString(kAutoUpdate, value)) values_.autoupdate = value == L"1";
    if (ReadString(kCheckTime, value))
        values_.check_firmware_updates_time = check_time::Parse(value);
    if (ReadString(kCheckEnabled, value)) values_.check_firmware_updates_enabled = value == L"1";
}

void CAgentOptions::Set(const agent_options& options) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (options.autoupdate != values_.autoupdate) {
        values_.autoupdate = options.autoupdate;
        WriteString(kAutoUpdate, FlagText(options.autoupdate));
    }
    if (options.server_name != values_.server_name) {
        values_.server_name = options.server_name;
        WriteString(kServerName, options.server_name);
    }
    if (options.check_firmware_updates_time != values_.check_firmware_updates_time) {
        values_.check_firmware_updates_time = options.check_firmware_updates_time;
        WriteString(kCheckTime, options.check_firmware_updates_time.ToText());
    }
    if (options.check_firmware_updates_enabled != values_.check_firmware_updates_enabled) {
        values_.check_firmware_updates_enabled = options.check_firmware_updates_enabled;
        WriteString(kCheckEnabled, FlagText(options.check_firmware_updates_enabled));
    }
}

bool CAgentOptions::GetAutoUpdate() {
    std::lock_guard<std::mutex> guard(mutex_);
    return values_.autoupdate;
}

std::wstring CAgentOptions::GetServerName() {
    std::lock_guard<std::mutex> guard(mutex_);
    return values_.server_name;
}

check_time CAgentOptions::GetCheckTime() {
    std::lock_guard<std::mutex> guard(mutex_);
    return values_.check_firmware_updates_time;
}

agent_options CAgentOptions::Get() {
    std::lock_guard<std::mutex> guard(mutex_);
    return values_;
}

std::string CAgentOptions::ToXml() { return Get().ToXml(); }

std::int64_t GetNextCheckTime(const check_time& time, std::int64_t now) {
    const std::time_t seconds = static_cast<std::time_t>(now);
    std::tm local{};
    int localHour = -1;
    int localMinute = -1;
    if (localtime_r(&seconds, &local)) {
        localHour = local.tm_hour;
        localMinute = local.tm_min;
    }
    constexpr std::int64_t kDay = 86400;
    const std::int64_t diff =
        ((std::int64_t{time.hour} - localHour) * 60 + (std::int64_t{time.minute} - localMinute)) *
        60;
    if (diff > 0) return diff;
    if (diff == 0) return kDay;
    return diff + kDay;
}

}  // namespace Zuv::Service
