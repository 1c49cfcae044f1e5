// The hive files of the settings store: parsing, case-insensitive look-up and
// the locked read-modify-replace cycle of every write.
//
// File format (one per hive, UTF-8):
//   ; comment
//   [Software\Kelm\ZUV]
//   "ServerName"="update.example"
//   "AutoUpdate"=dword:00000001
//   @="the key's default value"
// Every key is written as a section of its own, parents included, so empty
// keys survive. In quoted names and strings \\ \" \n \r \t and \xHH escape
// the backslash, the quote and control bytes.
//
// A line that holds no setting costs only itself: reads skip it, and writes
// keep it as it is, after the values of the section it stood in, so that no
// write loses what a person typed. A section header that names no key (or
// lies too deep) is such a line, and so is every line under it up to the
// next header; these are kept at the top of the file.
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/Leftovers.h"
#include "platform/NewFile.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

// A hive larger than this is not a file we wrote; refuse it rather than load it.
constexpr std::size_t kMaxHiveFileSize = 64u << 20;

// Key paths deeper than this are refused, in files and in calls alike; it is
// the depth the original store allows, and far beyond any key we use.
constexpr std::size_t kMaxKeyDepth = 512;

const char* HiveFileStem(Hive hive) {
    switch (hive) {
        case Hive::CurrentUser:
            return "HKCU";
        case Hive::LocalMachine:
            return "HKLM";
        case Hive::ClassesRoot:
            return "HKCR";
    }
    return "HKCU";
}

// ---- names ---------------------------------------------------------------

// Names compare by their Unicode upper case, so that Cyrillic names match in
// either case just as Latin ones do. Bytes that are not valid UTF-8 compare
// as themselves.
std::u32string FoldName(std::string_view name) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::u32string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        unsigned char lead = static_cast<unsigned char>(name[i]);
        int extra = lead < 0x80           ? 0
                    : (lead >> 5) == 0x6  ? 1
                    : (lead >> 4) == 0xE  ? 2
                    : (lead >> 3) == 0x1E ? 3
                                          : -1;
        char32_t cp = extra == 0   ? lead
                      : extra == 1 ? (lead & 0x1F)
                      : extra == 2 ? (lead & 0x0F)
                                   : (lead & 0x07);
        bool valid = extra >= 0 && i + extra < name.size();
        for (int k = 1; valid && k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(name[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (!valid) {
            folded.push_back(0x110000 + lead);  // outside Unicode: cannot collide with a letter
            ++i;
            continue;
        }
        if (utf8 != locale_t{})
            cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
        else if (cp >= 'a' && cp <= 'z')
            cp -= 'a' - 'A';
        folded.push_back(cp);
        i += extra + 1;
    }
    return folded;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return FoldName(a) == FoldName(b);
}

bool ValidKeyName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '\\') return false;
    }
    return true;
}

// Empty components are skipped, so "A\\B\" names the same key as "A\B".
std::vector<std::string_view> SplitKeyPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// ---- the tree --------------------------------------------------------------

struct Key {
    std::string name;
    std::vector<RegistryValue> values;
    std::vector<std::string> unreadableLines;  // kept as they are, after the values
    std::vector<std::unique_ptr<Key>> subKeys;

    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Takes the tree apart with a list of its own, so that destroying a deep
    // chain of keys does not recurse once per level.
    ~Key() {
        std::vector<std::unique_ptr<Key>> pending = std::move(subKeys);
        while (!pending.empty()) {
            std::unique_ptr<Key> key = std::move(pending.back());
            pending.pop_back();
            for (auto& sub : key->subKeys) pending.push_back(std::move(sub));
            key->subKeys.clear();
        }
    }

    Key* Child(std::string_view childName) const {
        for (const auto& sub : subKeys) {
            if (SameName(sub->name, childName)) return sub.get();
        }
        return nullptr;
    }
    Key& ChildOrNew(std::string_view childName) {
        if (Key* existing = Child(childName)) return *existing;
        subKeys.push_back(std::make_unique<Key>());
        subKeys.back()->name = std::string(childName);
        return *subKeys.back();
    }
    RegistryValue* Value(std::string_view valueName) {
        for (auto& value : values) {
            if (SameName(value.name, valueName)) return &value;
        }
        return nullptr;
    }
};

const Key* FindKey(const Key& root, std::string_view path) {
    const Key* key = &root;
    for (std::string_view part : SplitKeyPath(path)) {
        key = key->Child(part);
        if (!key) return nullptr;
    }
    return key;
}

// ---- text form -------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    out.push_back('"');
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\x";
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted text starting at line[pos] == '"'; pos ends past the closing quote.
bool ReadQuoted(std::string_view line, std::size_t& pos, std::string& out) {
    if (pos >= line.size() || line[pos] != '"') return false;
    ++pos;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"') return true;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (pos >= line.size()) return false;
        char e = line[pos++];
        switch (e) {
            case '\\':
                out.push_back('\\');
                break;
            case '"':
                out.push_back('"');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'x': {
                if (pos + 2 > line.size()) return false;
                int hi = HexDigit(line[pos]), lo = HexDigit(line[pos + 1]);
                if (hi < 0 || lo < 0) return false;
                out.push_back(static_cast<char>(hi * 16 + lo));
                pos += 2;
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

bool ParseValueLine(std::string_view line, RegistryValue& value) {
    std::size_t pos = 0;
    if (line.starts_with('@')) {
        pos = 1;
    } else if (!ReadQuoted(line, pos, value.name)) {
        return false;
    }
    if (pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    std::string_view rest = line.substr(pos);
    if (rest.starts_with('"')) {
        std::string text;
        std::size_t textPos = 0;
        if (!ReadQuoted(rest, textPos, text) || textPos != rest.size()) return false;
        value.data = std::move(text);
        return true;
    }
    constexpr std::string_view kDword = "dword:";
    if (!rest.starts_with(kDword) || rest.size() != kDword.size() + 8) return false;
    std::uint32_t number = 0;
    for (char c : rest.substr(kDword.size())) {
        int digit = HexDigit(c);
        if (digit < 0) return false;
        number = (number << 4) | static_cast<std::uint32_t>(digit);
    }
    value.data = number;
    return true;
}

// A section header's key, or null when the header names none or lies too deep.
Key* SectionKey(std::string_view line, Key& root) {
    if (!line.ends_with(']') || line.size() < 3) return nullptr;
    const auto parts = SplitKeyPath(line.substr(1, line.size() - 2));
    // A section that names no key ("[\]") would put values at the root,
    // which no key path reaches.
    if (parts.empty() || parts.size() > kMaxKeyDepth) return nullptr;
    for (std::string_view part : parts) {
        if (!ValidKeyName(part)) return nullptr;
    }
    Key* key = &root;
    for (std::string_view part : parts) key = &key->ChildOrNew(part);
    return key;
}

// Reads every setting of the text; the lines that hold none are kept in the
// key they stood in (the root for those under no readable section) and
// handed to `unreadable`.
void ParseHive(std::string_view text, Key& root,
               const std::function<void(std::size_t number, std::string_view)>& unreadable = {}) {
    Key* current = &root;
    for (std::size_t number = 1; !text.empty(); ++number) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.starts_with(';')) continue;
        RegistryValue value;
        if (line.starts_with('[')) {
            if (Key* key = SectionKey(line, root)) {
                current = key;
                continue;
            }
            current = &root;
        } else if (current != &root && ParseValueLine(line, value)) {
            if (RegistryValue* existing = current->Value(value.name)) {
                existing->data = std::move(value.data);
            } else {
                current->values.push_back(std::move(value));
            }
            continue;
        }
        current->unreadableLines.emplace_back(line);
        if (unreadable) unreadable(number, line);
    }
}

void WriteSection(const Key& key, const std::string& path, std::string& out) {
    out += "\n[" + path + "]\n";
    for (const auto& value : key.values) {
        if (value.name.empty()) {
            out.push_back('@');
        } else {
            AppendQuoted(out, value.name);
        }
        out.push_back('=');
        if (const auto* text = std::get_if<std::string>(&value.data)) {
            AppendQuoted(out, *text);
        } else {
            char number[16];
            std::snprintf(number, sizeof number, "dword:%08x", std::get<std::uint32_t>(value.data));
            out += number;
        }
        out.push_back('\n');
    }
    for (const auto& line : key.unreadableLines) out += line + '\n';
}

// Every key below the root as a section, parents before children and siblings
// in creation order; walked with a list of its own rather than by recursion.
std::string SerializeHive(const Key& root) {
    std::string out = "; kelm settings store, one hive; edit only while no program runs\n";
    for (const auto& line : root.unreadableLines) out += line + '\n';
    std::vector<std::pair<const Key*, std::string>> pending;
    const auto pushChildren = [&pending](const Key& key, const std::string& path) {
        for (auto sub = key.subKeys.rbegin(); sub != key.subKeys.rend(); ++sub)
            pending.emplace_back(sub->get(),
                                 path.empty() ? (*sub)->name : path + "\\" + (*sub)->name);
    };
    pushChildren(root, "");
    while (!pending.empty()) {
        auto [key, path] = std::move(pending.back());
        pending.pop_back();
        WriteSection(*key, path, out);
        pushChildren(*key, path);
    }
    return out;
}

// ---- files -----------------------------------------------------------------

std::filesystem::path HivePath(Hive hive) {
    return Registry::Directory() / (std::string(HiveFileStem(hive)) + ".reg");
}

// Each unreadable line is reported once per process, and only so many in all,
// so that a damaged file read at every call neither floods the log nor grows memory.
class UnreadableLineLog {
public:
    static UnreadableLineLog& Instance() {
        static UnreadableLineLog log;
        return log;
    }
    void SetReporter(Registry::LineReporter reporter) {
        std::lock_guard<std::mutex> guard(mutex_);
        reporter_ = std::move(reporter);
    }
    void Report(Hive hive, std::size_t number, std::string_view line) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!reporter_ || reported_.size() >= kMaxReported) return;
        if (reported_.emplace(hive, std::string(line)).second) reporter_(hive, number);
    }

private:
    static constexpr std::size_t kMaxReported = 100;
    std::mutex mutex_;
    Registry::LineReporter reporter_;
    std::set<std::pair<Hive, std::string>> reported_;
};

// Something other than a file in a hive's place is reported when it is
// found, and again only after the hive was a file once more, so that reading
// it at every call does not flood the log.
class RefusedFileLog {
public:
    static RefusedFileLog& Instance() {
        static RefusedFileLog log;
        return log;
    }
    void SetReporter(Registry::FileReporter reporter) {
        std::lock_guard<std::mutex> guard(mutex_);
        reporter_ = std::move(reporter);
        refused_ = {};
    }
    void Refused(Hive hive) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (refused_[Index(hive)]) return;
        refused_[Index(hive)] = true;
        if (reporter_) reporter_(hive);
    }
    void Loaded(Hive hive) {
        std::lock_guard<std::mutex> guard(mutex_);
        refused_[Index(hive)] = false;
    }

private:
    static std::size_t Index(Hive hive) { return static_cast<std::size_t>(hive); }

    std::mutex mutex_;
    Registry::FileReporter reporter_;
    std::array<bool, 3> refused_{};
};

// Loads the hive as it is on disk now; a missing file is an empty hive. The
// file is opened without waiting: a named pipe or a device in its place is
// refused unread, never waited on.
bool LoadHive(Hive hive, const std::filesystem::path& file, Key& root) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) RefusedFileLog::Instance().Loaded(hive);
        return errno == ENOENT;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        RefusedFileLog::Instance().Refused(hive);
        return false;
    }
    RefusedFileLog::Instance().Loaded(hive);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        if (text.size() + static_cast<std::size_t>(got) > kMaxHiveFileSize) return false;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ParseHive(text, root, [hive](std::size_t number, std::string_view line) {
        UnreadableLineLog::Instance().Report(hive, number, line);
    });
    return true;
}

bool MakePrivateDirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// The temporary file of a write: "<hive>.reg.<pid>.<n>.tmp".
std::string TemporaryPrefix(Hive hive) { return std::string(HiveFileStem(hive)) + ".reg."; }

// Removes the temporary files that writers killed before their rename left
// behind; a file whose writer's process still exists is left alone.
void RemoveStaleTemporaries(const std::filesystem::path& dir, Hive hive) {
    const std::string prefix = TemporaryPrefix(hive);
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        const char* first = name.data() + prefix.size();
        pid_t pid = 0;
        const auto [after, parsed] = std::from_chars(first, name.data() + name.size(), pid);
        if (parsed != std::errc() || after == first || *after != '.' || pid <= 0) continue;
        if (!HasProcessEnded(pid)) continue;
        ::unlink(it->path().c_str());
    }
}

enum class Change { None, Made, Refused };

// The one write path: exclusive lock on the hive, read the file as it is now,
// apply the change, write a temporary file beside it and rename it over the
// hive. Readers never lock: a rename shows them the old or the new file whole.
bool ModifyHive(Hive hive, const std::function<Change(Key&)>& change) {
    std::filesystem::path dir = Registry::Directory();
    if (!MakePrivateDirs(dir)) return false;
    std::filesystem::path file = HivePath(hive);
    std::filesystem::path lockFile = dir / (std::string(HiveFileStem(hive)) + ".lock");
    UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return false;
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    RemoveStaleTemporaries(dir, hive);

    Key root;
    if (!LoadHive(hive, file, root)) return false;
    Change result = change(root);
    if (result != Change::Made) return result == Change::None;

    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp = dir / (TemporaryPrefix(hive) + std::to_string(::getpid()) + "." +
                                        std::to_string(counter++) + ".tmp");
    {
        UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0) return false;
        if (!WriteAll(out.get(), SerializeHive(root)) || ::fsync(out.get()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    SyncFolder(dir);
    return true;
}

bool ValidKeyPath(std::string_view keyPath) {
    auto parts = SplitKeyPath(keyPath);
    if (parts.empty() || parts.size() > kMaxKeyDepth) return false;
    for (auto part : parts) {
        if (!ValidKeyName(part)) return false;
    }
    return true;
}

Key& CreatePath(Key& root, std::string_view keyPath, bool& created) {
    Key* key = &root;
    for (std::string_view part : SplitKeyPath(keyPath)) {
        Key* child = key->Child(part);
        if (!child) {
            created = true;
            child = &key->ChildOrNew(part);
        }
        key = child;
    }
    return *key;
}

bool WriteValue(Hive hive, std::string_view keyPath, std::string_view valueName,
                std::variant<std::string, std::uint32_t> data) {
    if (!ValidKeyPath(keyPath)) return false;
    return ModifyHive(hive, [&](Key& root) {
        bool created = false;
        Key& key = CreatePath(root, keyPath, created);
        if (RegistryValue* existing = key.Value(valueName)) {
            if (existing->data == data && !created) return Change::None;
            existing->data = std::move(data);
        } else {
            key.values.push_back(RegistryValue{std::string(valueName), std::move(data)});
        }
        return Change::Made;
    });
}

}  // namespace

std::filesystem::path Registry::Directory() {
    if (const char* own = std::getenv("KELM_REGISTRY_DIR"); own && *own) return own;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        return std::filesystem::path(xdg) / "kelm" / "registry";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config" / "kelm" / "registry";
}

std::optional<RegistryValue> Registry::ReadValue(Hive hive, std::string_view keyPath,
                                                 std::string_view valueName) {
    Key root;
    if (!LoadHive(hive, HivePath(hive), root)) return std::nullopt;
    const Key* key = FindKey(root, keyPath);
    if (!key) return std::nullopt;
    for (const auto& value : key->values) {
        if (SameName(value.name, valueName)) return value;
    }
    return std::nullopt;
}

std::optional<std::string> Registry::ReadString(Hive hive, std::string_view keyPath,
                                                std::string_view valueName) {
    auto value = ReadValue(hive, keyPath, valueName);
    if (!value || !value->IsString()) return std::nullopt;
    return std::get<std::string>(std::move(value->data));
}

std::optional<std::uint32_t> Registry::ReadDword(Hive hive, std::string_view keyPath,
                                                 std::string_view valueName) {
    auto value = ReadValue(hive, keyPath, valueName);
    if (!value || !value->IsDword()) return std::nullopt;
    return std::get<std::uint32_t>(value->data);
}

bool Registry::KeyExists(Hive hive, std::string_view keyPath) {
    Key root;
    return LoadHive(hive, HivePath(hive), root) && FindKey(root, keyPath) != nullptr;
}

std::vector<std::string> Registry::SubKeys(Hive hive, std::string_view keyPath) {
    std::vector<std::string> names;
    Key root;
    if (!LoadHive(hive, HivePath(hive), root)) return names;
    if (const Key* key = FindKey(root, keyPath)) {
        for (const auto& sub : key->subKeys) names.push_back(sub->name);
    }
    return names;
}

std::vector<RegistryValue> Registry::Values(Hive hive, std::string_view keyPath) {
    Key root;
    if (!LoadHive(hive, HivePath(hive), root)) return {};
    const Key* key = FindKey(root, keyPath);
    return key ? key->values : std::vector<RegistryValue>{};
}

bool Registry::WriteString(Hive hive, std::string_view keyPath, std::string_view valueName,
                           std::string_view text) {
    return WriteValue(hive, keyPath, valueName, std::string(text));
}

bool Registry::WriteDword(Hive hive, std::string_view keyPath, std::string_view valueName,
                          std::uint32_t value) {
    return WriteValue(hive, keyPath, valueName, value);
}

bool Registry::CreateKey(Hive hive, std::string_view keyPath) {
    if (!ValidKeyPath(keyPath)) return false;
    return ModifyHive(hive, [&](Key& root) {
        bool created = false;
        CreatePath(root, keyPath, created);
        return created ? Change::Made : Change::None;
    });
}

bool Registry::DeleteValue(Hive hive, std::string_view keyPath, std::string_view valueName) {
    return ModifyHive(hive, [&](Key& root) {
        Key* key = const_cast<Key*>(FindKey(root, keyPath));
        if (!key) return Change::None;
        auto& values = key->values;
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (SameName(it->name, valueName)) {
                values.erase(it);
                return Change::Made;
            }
        }
        return Change::None;
    });
}

bool Registry::DeleteKey(Hive hive, std::string_view keyPath) {
    auto parts = SplitKeyPath(keyPath);
    if (parts.empty()) return false;  // never the whole hive
    return ModifyHive(hive, [&](Key& root) {
        Key* parent = &root;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            parent = parent->Child(parts[i]);
            if (!parent) return Change::None;
        }
        auto& subs = parent->subKeys;
        for (auto it = subs.begin(); it != subs.end(); ++it) {
            if (SameName((*it)->name, parts.back())) {
                subs.erase(it);
                return Change::Made;
            }
        }
        return Change::None;
    });
}

std::string RewriteHiveText(std::string_view text) {
    Key root;
    ParseHive(text, root);
    return SerializeHive(root);
}

void Registry::SetUnreadableLineReporter(LineReporter reporter) {
    UnreadableLineLog::Instance().SetReporter(std::move(reporter));
}

void Registry::SetRefusedFileReporter(FileReporter reporter) {
    RefusedFileLog::Instance().SetReporter(std::move(reporter));
}

}  // namespace platform
