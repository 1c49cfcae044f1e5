// Which log levels are on for the running program. The levels come from a
// settings file that can configure several programs at once; a watch thread
// reloads it when something in its folder is written, so levels can be
// switched while the programs run. Without a readable file, levels below 100
// are on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Event.h"
#include "platform/FolderWatch.h"

namespace ZR480::Greyfin {

// Registry key (local machine) of the log settings.
inline constexpr const char* kGreyfinSettingsKey = "Software\\ZR480\\Greyfin";

class CSettingsKeeper {
public:
    // Takes the settings path from the registry value "settings_filename"
    // (else log/gfsettings.xml in the configuration folder) and loads it; unless
    // suppressWatch, starts the watch thread.
    explicit CSettingsKeeper(bool suppressWatch);
    virtual ~CSettingsKeeper();
    CSettingsKeeper(const CSettingsKeeper&) = delete;
    CSettingsKeeper& operator=(const CSettingsKeeper&) = delete;

    // Reads the settings file and puts its levels for this program in force;
    // an unreadable file puts the defaults (below 100 on) in force.
    void Load(const std::string& path);
    bool IsLevelEnabled(std::uint32_t level) const;
    // Whether the watch thread still follows the file: false when suppressed,
    // when there was no file at start, and once the watch has ended.
    bool IsWatching() const { return watching_; }

    const std::string& SettingsPath() const { return settingsPath_; }

private:
    // One complete set of levels. A reload builds a new set and swaps it in,
    // so a reader on any thread sees either the old set or the new one.
    struct Levels {
        bool loaded = false;
        bool table[512] = {};
        std::vector<std::uint32_t> singles;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
        std::uint32_t openEnded = 0xFFFFFFFF;  // every level from here up; none by default

        bool operator==(const Levels&) const = default;
    };

    static void _parse_level_list(const std::string& list, Levels& levels);
    static void _fill_level_table(Levels& levels);
    void _thread_fn();

    bool suppressWatch_;
    std::string settingsPath_;
    // Every distinct set ever put in force, kept until the keeper ends:
    // readers take the current one without a lock and may still be looking
    // at an older one. Only a set unlike all before it is added, so the sets
    // grow only with new level configurations.
    std::mutex setsLock_;
    std::vector<std::unique_ptr<const Levels>> sets_;
    std::atomic<const Levels*> levels_;
    std::unique_ptr<platform::Event> stop_;
    std::unique_ptr<platform::FolderWatch> watch_;
    std::thread watchThread_;
    std::atomic<bool> watching_{false};
};

// The level list of `moduleName` in a settings text: its own list, else the
// list for traced modules when it is listed, else the one for the others.
std::string SelectModuleLevels(const char* text, std::uint32_t length,
                               const std::string& moduleName);

}  // namespace ZR480::Greyfin
