// The agent's user options: the update server, automatic updating and the
// daily check time. They live in the current user's registry, are held by one
// CAgentOptions inside the agent, and travel between the utility and the
// agent as one "app_options" element.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Zuv::Service {

inline constexpr wchar_t kAgentRegistryKey[] = L"Software\\Kelm\\ZUV\\AgentZUV";

// Local time of day of the daily update check.
struct check_time {
    int hour = 3;
    int minute = 0;

    // "H:MM" or "HH:MM". Text of another shape gives 3:00; an hour outside
    // 0-24 becomes 3 and a minute outside 0-60 becomes 0, each on its own.
    static check_time Parse(const std::wstring& text);
    // "HH:MM", both zero-filled.
    std::wstring ToText() const;

    bool operator==(const check_time&) const = default;
};

struct agent_options {
    bool autoupdate = false;
    std::wstring server_name;
    check_time check_firmware_updates_time;
    bool check_firmware_updates_enabled = false;

    // Reads the root element's attributes (whatever its name) in the order
    // server_name, autoupdate, check_firmware_updates_time,
    // check_firmware_updates_enabled, and stops at the first one missing: it
    // and the later ones keep their defaults.
    static agent_options FromXml(const std::string& text);
    // <app_options server_name="..." autoupdate="0|1" check_firmware_updates_time="HH:MM"
    // check_firmware_updates_enabled="0|1" />, without a line feed.
    std::string ToXml() const;

    bool operator==(const agent_options&) const = default;
};

class CAgentOptions {
public:
    // Loads the values from the registry; a missing value keeps its default.
    CAgentOptions();

    // Takes the new values; each one that differs from the held one is
    // written to the registry and held once it is written. False when a write
    // failed (logged); that value keeps what was held and stored before.
    bool Set(const agent_options& options);

    bool GetAutoUpdate();
    std::wstring GetServerName();
    check_time GetCheckTime();
    agent_options Get();
    std::string ToXml();

private:
    std::mutex mutex_;
    agent_options values_;
};

// Seconds from `now` (seconds since 1970-01-01 UTC) to the next local time
// `time` of day; a check due this very minute is tomorrow's. Seconds of `now`
// are not counted. Days are counted on the local calendar, so a change to or
// from summer time moves the next check by an hour, not its local time.
std::int64_t GetNextCheckTime(const check_time& time, std::int64_t now);

}  // namespace Zuv::Service
