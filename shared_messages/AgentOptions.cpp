#include "shared_messages/AgentOptions.h"

#include <tinyxml.h>

#include <algorithm>
#include <ctime>

#include "foundation/Logger.h"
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

bool WriteString(const wchar_t* name, const std::wstring& value) {
    if (ZR480::Utilities::RegWriteStringW(kAgentRegistryKey, name, value, RootKey::CurrentUser))
        return true;
    ZR480::Greyfin::Logger().Warning(88, "Zuv::Service::CAgentOptions::Set() - %s not written",
                                     ZR480::Utilities::ToUtf8(name).c_str());
    return false;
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

bool CAgentOptions::Set(const agent_options& options) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A value is held only once it is stored, so that what is held is what a
    // restart reads back, and a request that failed is written when it comes again.
    bool written = true;
    const auto change = [&written](auto& held, const auto& wanted, const wchar_t* name,
                                   const std::wstring& text) {
        if (wanted == held) return;
        if (WriteString(name, text)) {
            held = wanted;
        } else {
            written = false;
        }
    };
    change(values_.autoupdate, options.autoupdate, kAutoUpdate, FlagText(options.autoupdate));
    change(values_.server_name, options.server_name, kServerName, options.server_name);
    change(values_.check_firmware_updates_time, options.check_firmware_updates_time, kCheckTime,
           options.check_firmware_updates_time.ToText());
    change(values_.check_firmware_updates_enabled, options.check_firmware_updates_enabled,
           kCheckEnabled, FlagText(options.check_firmware_updates_enabled));
    return written;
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

namespace {

// Whether local time at `seconds` shows the wall-clock time `wall` (a
// calendar time given as if it were UTC) to the minute.
bool ShowsWallTime(std::int64_t seconds, const std::tm& wall) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    return localtime_r(&t, &local) && local.tm_year == wall.tm_year &&
           local.tm_mon == wall.tm_mon && local.tm_mday == wall.tm_mday &&
           local.tm_hour == wall.tm_hour && local.tm_min == wall.tm_min;
}

std::int64_t UtcOffsetAt(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    return localtime_r(&t, &local) ? local.tm_gmtoff : 0;
}

// The first moment (seconds since 1970) at which the local clock shows
// `time` on the local date `day` days after `date`. A time that the day skips
// (the clock jumps over it) is read in the offset in force before the jump,
// so it comes as long after the previous day's as on any other day: 02:30 on
// the day summer time starts in Central Europe is 03:30 summer time. A time
// the day shows twice (the hour repeated when summer time ends) counts once,
// at its first showing.
std::int64_t FirstShowing(const std::tm& date, int day, const check_time& time) {
    std::tm fields{};
    fields.tm_year = date.tm_year;
    fields.tm_mon = date.tm_mon;
    fields.tm_mday = date.tm_mday + day;
    fields.tm_hour = time.hour;
    fields.tm_min = time.minute;
    // The wall time as if it were UTC; 24:60 rolls over into the next day.
    const std::int64_t asUtc = timegm(&fields);
    std::tm wall{};
    const std::time_t asUtcTime = static_cast<std::time_t>(asUtc);
    gmtime_r(&asUtcTime, &wall);
    constexpr std::int64_t kDay = 86400;
    const std::int64_t before = asUtc - UtcOffsetAt(asUtc - kDay);
    const std::int64_t after = asUtc - UtcOffsetAt(asUtc + kDay);
    const bool beforeShows = ShowsWallTime(before, wall);
    const bool afterShows = ShowsWallTime(after, wall);
    if (beforeShows && afterShows) return std::min(before, after);
    if (afterShows) return after;
    return before;
}

}  // namespace

std::int64_t GetNextCheckTime(const check_time& time, std::int64_t now) {
    constexpr std::int64_t kDay = 86400;
    const std::time_t seconds = static_cast<std::time_t>(now);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) {
        // No local time to count from: the hour and minute count as -1.
        const std::int64_t diff =
            ((std::int64_t{time.hour} + 1) * 60 + (std::int64_t{time.minute} + 1)) * 60;
        return diff > 0 ? diff : diff + kDay;
    }
    // The seconds of `now` are not counted, and a check due this very minute
    // is tomorrow's. Counting on the calendar, not in days of 86400 seconds,
    // keeps the check at its local time across changes to and from summer time.
    const std::int64_t minute = now - local.tm_sec;
    std::int64_t next = FirstShowing(local, 0, time);
    if (next <= minute) next = FirstShowing(local, 1, time);
    return next > minute ? next - minute : kDay;
}

}  // namespace Zuv::Service
