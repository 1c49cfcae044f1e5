#include "platform/Leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>

namespace platform {

namespace fs = std::filesystem;

namespace {

// The process id a leftover's name carries after its prefix.
std::optional<pid_t> OwnerOf(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end == name.data() || end == name.data() + name.size() ||
        *end != '-' || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// The state letter of /proc/<pid>/stat: the first field after the name in parentheses.
std::optional<char> StateOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(file, text);
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= text.size()) return std::nullopt;
    return text[nameEnd + 2];
}

}  // namespace

// A zombie only waits for its parent to collect its exit status, which may
// take a while.
bool HasProcessEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::optional<char> state = StateOf(pid);
    return state == 'Z' || state == 'X';
}

std::string LeftoverPattern(std::string_view prefix) {
    return std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX";
}

std::size_t RemoveLeftovers(const fs::path& folder, std::string_view prefix) {
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        const auto owner = OwnerOf(path.filename().string(), prefix);
        struct stat info {};
        if (!owner || ::lstat(path.c_str(), &info) != 0 || info.st_uid != ::getuid() ||
            !HasProcessEnded(*owner)) {
            continue;
        }
        std::error_code ignored;
        if (fs::remove_all(path, ignored) > 0) ++removed;
    }
    return removed;
}

}  // namespace platform
