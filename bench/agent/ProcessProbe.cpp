/*
 * Reads another process's figures from text files under /proc, opening them anew on each call, so
 * a probe holds nothing but the pid. Values that cannot be read come back as an empty optional, an
 * empty map or a zero count, depending on the method. Wake-ups need two Threads() readings, which
 * SwitchesBetween() then compares thread by thread.
 */
#include "bench/agent/ProcessProbe.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace agent_bench {

namespace {

std::string ProcFolder(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The value after "Name:" of one line of a status file.
std::optional<std::string> StatusValue(const std::string& path, const std::string& field) {
    std::ifstream status(path);
    const std::string prefix = field + ":";
    for (std::string line; std::getline(status, line);) {
        // Matches only at the start of a line, so "voluntary_ctxt_switches" does not pick up the
        // "nonvoluntary_ctxt_switches" line.
        if (line.rfind(prefix, 0) != 0) continue;
        const size_t start = line.find_first_not_of(" \t", prefix.size());
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return std::nullopt;
}

// Parses the leading digits and ignores what follows, so "5120 kB" gives 5120. Missing or
// non-numeric text gives 0.
uint64_t Number(const std::optional<std::string>& text) {
    if (!text) return 0;
    try {
        return std::stoull(*text);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

std::optional<double> ProcessProbe::CpuSeconds() const {
    std::ifstream file(ProcFolder(pid_) + "/stat");
    std::string text;
    if (!std::getline(file, text)) return std::nullopt;
    // The command name in parentheses may hold spaces; the fields follow its last ")".
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Starting after the ")" drops fields 1 and 2, so field n lands in values[n - 3]: utime, field
    // 14, is values[11].
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // values[0] is field 3 (state); utime and stime are fields 14 and 15.
    if (values.size() < 13) return std::nullopt;
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    // With 100 ticks a second, utime 250 and stime 50 give 3.0 seconds.
    return double(std::stoull(values[11]) + std::stoull(values[12])) / ticks;
}

std::map<pid_t, ThreadSwitches> ProcessProbe::Threads() const {
    std::map<pid_t, ThreadSwitches> threads;
    const std::string tasks = ProcFolder(pid_) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return threads;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and ".."; the other entries are named by thread id, which std::stol relies on
        // below.
        if (entry->d_name[0] == '.') continue;
        const std::string status = tasks + "/" + entry->d_name + "/status";
        const auto name = StatusValue(status, "Name");
        if (!name) continue;  // ended since the listing
        ThreadSwitches thread;
        thread.name = *name;
        thread.switches = Number(StatusValue(status, "voluntary_ctxt_switches")) +
                          Number(StatusValue(status, "nonvoluntary_ctxt_switches"));
        threads.emplace(static_cast<pid_t>(std::stol(entry->d_name)), thread);
    }
    ::closedir(dir);
    return threads;
}

std::optional<uint64_t> ProcessProbe::StatusKb(const std::string& field) const {
    const auto value = StatusValue(ProcFolder(pid_) + "/status", field);
    // Keeps an absent field apart from a real 0, which Number() alone would not.
    if (!value) return std::nullopt;
    return Number(value);
}

uint64_t SwitchesBetween(const std::map<pid_t, ThreadSwitches>& before,
                         const std::map<pid_t, ThreadSwitches>& after, pid_t thread) {
    const auto now = after.find(thread);
    // A thread that has ended contributes 0, since its final count is unknown.
    if (now == after.end()) return 0;
    const auto then = before.find(thread);
    // A thread id seen before but counting less now was reused by a new thread.
    if (then == before.end() || now->second.switches < then->second.switches)
        return now->second.switches;
    // For example, 100 before and 130 now gives 30, whereas 100 before and 12 now gives 12 through
    // the branch above.
    return now->second.switches - then->second.switches;
}

}  // namespace agent_bench
