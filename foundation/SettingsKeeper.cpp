// Log-level settings: the settings file, its level lists and the watch thread.
#include "foundation/SettingsKeeper.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string_view>

#include "foundation/DataFolder.h"
#include "foundation/FileUtils.h"
#include "foundation/LogClient.h"
#include "foundation/RegistryUtils.h"
#include "foundation/TagPairXml.h"
#include "foundation/TextUtils.h"
#include "platform/CrashHandler.h"
#include "platform/FolderWatch.h"

namespace ZR480::Greyfin {

namespace {

using ZR480::Utilities::XML::CXFSAdaptedHtmlParser;

constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::uint32_t kTableSize = 512;
// A settings file is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kSettingsFileLimit = 16u << 20;

// A number read as atoi reads it: leading blanks skipped, an optional sign,
// digits up to the first non-digit, no digits giving 0. Out-of-range values
// stop at the int limits.
std::uint32_t LevelNumber(std::string_view item) {
    std::size_t i = 0;
    while (i < item.size() && (item[i] == ' ' || (item[i] >= '\t' && item[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
    long long value = 0;
    for (; i < item.size() && item[i] >= '0' && item[i] <= '9'; ++i) {
        value = std::min<long long>(value * 10 + (item[i] - '0'), 1LL + INT_MAX);
    }
    if (negative) value = -value;
    value = std::clamp<long long>(value, INT_MIN, INT_MAX);
    return static_cast<std::uint32_t>(static_cast<int>(value));
}

std::string DefaultSettingsPath() {
    // A folder of its own: the watch ends on any folder change beside the
    // file, and the configuration folder also gains the registry's folder.
    std::filesystem::path folder = ConfigFolder();
    return folder.empty() ? std::string("gfsettings.xml")
                          : (folder / "log" / "gfsettings.xml").string();
}

std::string SettingsPathFromRegistry() {
    std::string path;
    if (ZR480::Utilities::RegReadStringA(kGreyfinSettingsKey, "settings_filename", path,
                                         ZR480::Utilities::RootKey::LocalMachine) &&
        !path.empty()) {
        return path;
    }
    return DefaultSettingsPath();
}

}  // namespace

std::string SelectModuleLevels(const char* text, std::uint32_t length,
                               const std::string& moduleName) {
    CXFSAdaptedHtmlParser parser(text, length);
    if (!parser.EnterElement("<GreyfinSettings>", "</GreyfinSettings>")) return {};

    bool listed = false;
    if (parser.EnterElement("<clients>", "</clients>")) {
        std::uint32_t tokenLength = 0;
        while (parser.EnterElement("<module>", "</module>")) {
            std::string name;
            if (parser.ReadAttribute("<name ", "val", name) && name.size() == moduleName.size() &&
                ZR480::Utilities::CompareNoCase(name.c_str(), moduleName.c_str(),
                                                static_cast<int>(name.size()))) {
                listed = true;
                std::string levels;
                if (parser.ReadAttribute("<loglevel ", "val", levels)) return levels;
                parser.LeaveElement();
                break;
            }
            parser.LeaveElement();
            parser.FindToken("</module>", tokenLength);  // on to the next module
        }
        parser.LeaveElement();
    }

    std::string levels;
    if (parser.EnterElement("<globals>", "</globals>") &&
        parser.EnterElement("<loglevel>", "</loglevel>")) {
        parser.ReadAttribute(listed ? "<traced_modules " : "<nontraced_modules ", "val", levels);
    }
    return levels;
}

CSettingsKeeper::CSettingsKeeper(bool suppressWatch)
    : suppressWatch_(suppressWatch), settingsPath_(SettingsPathFromRegistry()) {
    sets_.push_back(std::make_unique<const Levels>());
    levels_.store(sets_.back().get());
    Load(settingsPath_);
    if (suppressWatch_) return;
    stop_ = std::make_unique<platform::Event>(platform::Event::Mode::AutoReset);
    // Without a file at start-up there is nothing to follow until the next start.
    if (!levels_.load()->loaded) return;
    std::filesystem::path folder = std::filesystem::path(settingsPath_).parent_path();
    if (folder.empty()) folder = ".";
    // Watching starts here, not on the thread, so no change after construction is missed.
    watch_ = std::make_unique<platform::FolderWatch>(folder);
    if (!watch_->IsOpen()) return;
    watching_ = true;
    watchThread_ = std::thread([this] {
        platform::CrashHandlerThread crashReport;
        _thread_fn();
        watching_ = false;
    });
}

CSettingsKeeper::~CSettingsKeeper() {
    if (watchThread_.joinable()) {
        stop_->Set();
        watchThread_.join();
    }
}

void CSettingsKeeper::Load(const std::string& path) {
    auto levels = std::make_unique<Levels>();
    std::vector<unsigned char> bytes;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size <= kSettingsFileLimit && ZR480::Utilities::ReadFileBytes(path, bytes) &&
        bytes.size() <= kSettingsFileLimit) {
        const std::string list =
            SelectModuleLevels(reinterpret_cast<const char*>(bytes.data()),
                               static_cast<std::uint32_t>(bytes.size()), GetModuleName());
        _parse_level_list(list, *levels);
        levels->loaded = true;
    }
    std::lock_guard lock(setsLock_);
    // A set seen before is put in force again rather than kept twice, so an
    // editor that empties the file before writing it adds nothing each time.
    for (const auto& known : sets_) {
        if (*known == *levels) {
            levels_.store(known.get(), std::memory_order_release);
            return;
        }
    }
    sets_.push_back(std::move(levels));
    levels_.store(sets_.back().get(), std::memory_order_release);
}

bool CSettingsKeeper::IsLevelEnabled(std::uint32_t level) const {
    const Levels* levels = levels_.load(std::memory_order_acquire);
    if (!levels->loaded) return level < 100;
    if (level < kTableSize) return levels->table[level];
    if (level >= levels->openEnded) return true;
    for (const auto& [first, last] : levels->ranges) {
        if (first <= level && level <= last) return true;
    }
    return std::find(levels->singles.begin(), levels->singles.end(), level) !=
           levels->singles.end();
}

void CSettingsKeeper::_parse_level_list(const std::string& list, Levels& levels) {
    std::size_t position = 0;
    while (position < list.size()) {
        if (list[position] == ',') ++position;
        const std::size_t comma = std::min(list.find(',', position), list.size());
        const std::string_view item(list.data() + position, comma - position);
        position = comma;

        const std::size_t dash = item.find('-');
        const std::size_t plus = item.find('+');
        if (dash != std::string_view::npos) {
            if (dash == 0 || dash == item.size() - 1) continue;
            const std::uint32_t first = LevelNumber(item);
            const std::uint32_t last = LevelNumber(item.substr(dash + 1));
            if (first <= last && first < levels.openEnded) levels.ranges.emplace_back(first, last);
        } else if (plus != std::string_view::npos) {
            if (plus == 0) continue;
            levels.openEnded = std::min(levels.openEnded, LevelNumber(item));
        } else {
            const std::uint32_t level = LevelNumber(item);
            if (level < levels.openEnded) levels.singles.push_back(level);
        }
    }
    _fill_level_table(levels);
}

void CSettingsKeeper::_fill_level_table(Levels& levels) {
    for (std::uint32_t level = levels.openEnded; level < kTableSize; ++level) {
        levels.table[level] = true;
    }
    for (std::uint32_t level : levels.singles) {
        if (level < kTableSize) levels.table[level] = true;
    }
    for (const auto& [first, last] : levels.ranges) {
        for (std::uint32_t level = first; level < kTableSize && level <= last; ++level) {
            levels.table[level] = true;
        }
    }
}

void CSettingsKeeper::_thread_fn() {
    for (;;) {
        // The watch comes first, so a change that arrives with the stop is still seen.
        const int signalled = platform::WaitAny({watch_->Ready(), *stop_}, platform::kInfinite);
        if (signalled != 0) return;  // stopped, or the wait failed: never spin on it
        const platform::FolderWatch::Changes changes = watch_->Read();
        // A folder created, removed or renamed beside the file ends the watch.
        if (changes.foldersChanged || changes.failed) return;
        if (changes.filesWritten) Load(settingsPath_);
    }
}

}  // namespace ZR480::Greyfin
