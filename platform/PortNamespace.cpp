/*
 * Turns port names into links in one folder and back, with the file system as the only store: no
 * table of ports is held in memory, so separate processes see the same ports. Names go through
 * NormalizePortName before they become part of a path. SetPortLink builds the id file and the link
 * under temporary names and renames them into place, and ListPorts and ResolvePort read the links
 * back.
 */
#include "platform/PortNamespace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/RuntimeDir.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr size_t kMaxPortDigits = 4;
// A hardware id is one short line; anything longer is not one of ours.
constexpr size_t kMaxHardwareIdSize = 512;

// Only the text is folded to upper case, so the prefix must be given in upper case. Folding ASCII
// by hand keeps the result independent of the locale.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string HardwareIdFileName(const std::string& port) { return port + ".hwid"; }

// A name no port can have, unique within this process and among processes.
fs::path TempPathFor(const fs::path& dir, const std::string& port) {
    // For COM3 in process 1234 the first name is ".COM3.1234.0.tmp"; its leading dot makes
    // NormalizePortName reject it. The counter is atomic so that threads working at once get
    // different names.
    static std::atomic<unsigned> counter{0};
    return dir / ("." + port + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) +
                  ".tmp");
}

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void ReplaceFile(const fs::path& temp, const fs::path& final) {
    if (::rename(temp.c_str(), final.c_str()) != 0) {
        // The unlink may change errno, so the rename's error is saved first.
        int err = errno;
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), "rename into port namespace");
    }
}

void WriteHardwareId(const fs::path& dir, const std::string& port, std::string_view hardwareId) {
    fs::path temp = TempPathFor(dir, port);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << hardwareId << '\n';
        // The flush brings buffered write errors to light before the rename. A failed open ends
        // here too, as the stream is then already in a failed state.
        if (!out.flush()) {
            ::unlink(temp.c_str());
            throw std::system_error(EIO, std::generic_category(), "write hardware id");
        }
    }
    ReplaceFile(temp, dir / HardwareIdFileName(port));
}

// A file that cannot be opened gives an empty id, the same as a port without one. The text is cut
// at the first line end, which drops the newline WriteHardwareId adds.
std::string ReadHardwareId(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text(kMaxHardwareIdSize, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    return text;
}

// Needs a canonical name: at most four digits follow the three letters, so stoul can neither throw
// nor overflow.
unsigned PortNumber(const std::string& canonicalName) {
    return std::stoul(canonicalName.substr(3));
}

}  // namespace

fs::path PortsDir() { return RuntimeDir() / "ports"; }

bool IsPortName(std::string_view name) {
    if (StartsWithNoCase(name, kDevicePrefix)) name.remove_prefix(kDevicePrefix.size());
    return StartsWithNoCase(name, "COM");
}

std::optional<std::string> NormalizePortName(std::string_view name) {
    if (!IsPortName(name)) return std::nullopt;
    if (StartsWithNoCase(name, kDevicePrefix)) name.remove_prefix(kDevicePrefix.size());
    std::string_view digits = name.substr(3);
    // "\\.\com12" arrives here as "12" and becomes "COM12", while "COM", "COM0", "COM007" and
    // "COM10000" are refused. Each port thus has one spelling and one link.
    if (digits.empty() || digits.size() > kMaxPortDigits || digits[0] == '0') return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return "COM" + std::string(digits);
}

std::optional<fs::path> PortLinkPath(std::string_view name) {
    auto port = NormalizePortName(name);
    if (!port) return std::nullopt;
    return PortsDir() / *port;
}

void SetPortLink(std::string_view name, const fs::path& target, std::string_view hardwareId) {
    auto port = NormalizePortName(name);
    if (!port) throw std::invalid_argument("not a port name: " + std::string(name));
    // ReadHardwareId stops at a line end and at the size limit, so an id breaking either rule
    // would not read back as it was given.
    if (hardwareId.find_first_of("\r\n") != std::string_view::npos ||
        hardwareId.size() > kMaxHardwareIdSize) {
        throw std::invalid_argument("not a hardware id");
    }
    const fs::path dir = PortsDir();
    EnsurePrivateDir(dir);
    // The id is settled before the link appears, so that a watcher woken by the new link does not
    // read the id of the port's former device.
    if (hardwareId.empty()) {
        if (::unlink((dir / HardwareIdFileName(*port)).c_str()) != 0 && errno != ENOENT) {
            ThrowErrno("remove hardware id");
        }
    } else {
        WriteHardwareId(dir, *port, hardwareId);
    }
    fs::path temp = TempPathFor(dir, *port);
    if (::symlink(target.c_str(), temp.c_str()) != 0) ThrowErrno("create port link");
    ReplaceFile(temp, dir / *port);
}

bool RemovePortLink(std::string_view name) {
    auto link = PortLinkPath(name);
    if (!link) return false;
    // The result speaks for the link alone; the id file is optional, so its removal may fail
    // without changing the answer.
    bool removed = ::unlink(link->c_str()) == 0;
    fs::path hwid = *link;
    hwid += ".hwid";
    ::unlink(hwid.c_str());
    return removed;
}

std::optional<fs::path> ResolvePort(std::string_view name) {
    auto link = PortLinkPath(name);
    if (!link) return std::nullopt;
    std::error_code error;
    fs::path target = fs::read_symlink(*link, error);
    if (error) return std::nullopt;
    return target;
}

std::optional<std::string> PortLinkStamp(std::string_view name) {
    auto link = PortLinkPath(name);
    if (!link) return std::nullopt;
    struct stat status {};
    // lstat looks at the link itself, so a link whose device node has gone still has a stamp.
    if (::lstat(link->c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::nullopt;
    // Links are made whole under a temporary name and renamed into place, so
    // each has an inode and a change time of its own.
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
           std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec);
}

std::vector<PortEntry> ListPorts() {
    std::vector<PortEntry> ports;
    const fs::path dir = PortsDir();
    std::error_code error;
    // When the folder cannot be opened, for instance before the first SetPortLink, the iterator is
    // already at its end and the list comes out empty.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
        std::string fileName = entry.path().filename().string();
        auto port = NormalizePortName(fileName);
        // Only canonical names: temp links and other files are not ports.
        if (!port || *port != fileName) continue;
        std::error_code linkError;
        fs::path target = fs::read_symlink(entry.path(), linkError);
        // The link may have gone since the folder was read, or the entry may be no link at all;
        // either way it is left out.
        if (linkError) continue;
        ports.push_back({*port, target, ReadHardwareId(dir / HardwareIdFileName(*port))});
    }
    // Numbers are compared, not text, which would put COM10 before COM2.
    std::sort(ports.begin(), ports.end(), [](const PortEntry& a, const PortEntry& b) {
        return PortNumber(a.name) < PortNumber(b.name);
    });
    return ports;
}

}  // namespace platform
