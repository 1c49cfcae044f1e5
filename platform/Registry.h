// The settings store: three hives (current user, local machine, classes) kept
// as one text file each. Key paths use backslashes ("Software\Kelm\ZUV");
// key and value names are matched without regard to case but keep the case
// they were first written with. Values are UTF-8 strings or 32-bit numbers.
//
// Every call reads the hive file afresh, so several processes share one store.
// A write takes an exclusive lock on the hive, applies its change to the file
// as it is at that moment and replaces the file atomically, so concurrent
// writers lose nothing and a reader only ever sees a complete file.
//
// Folder: $KELM_REGISTRY_DIR, else $XDG_CONFIG_HOME/kelm/registry, else
// ~/.config/kelm/registry (created with mode 0700 on the first write).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

enum class Hive { CurrentUser, LocalMachine, ClassesRoot };

struct RegistryValue {
    std::string name;  // "" is the key's default value
    std::variant<std::string, std::uint32_t> data;

    bool IsString() const { return std::holds_alternative<std::string>(data); }
    bool IsDword() const { return std::holds_alternative<std::uint32_t>(data); }
};

class Registry {
public:
    // The folder the hive files live in, from the environment at the time of the call.
    static std::filesystem::path Directory();

    // Reads fail (nullopt, empty list, false) when the key or value is missing,
    // when the value has the other type, or when the hive file cannot be read.
    static std::optional<std::string> ReadString(Hive hive, std::string_view keyPath,
                                                 std::string_view valueName);
    static std::optional<std::uint32_t> ReadDword(Hive hive, std::string_view keyPath,
                                                  std::string_view valueName);
    // A value of either type.
    static std::optional<RegistryValue> ReadValue(Hive hive, std::string_view keyPath,
                                                  std::string_view valueName);
    static bool KeyExists(Hive hive, std::string_view keyPath);
    // Names of the direct sub-keys and the values of a key, in the order they were created.
    static std::vector<std::string> SubKeys(Hive hive, std::string_view keyPath);
    static std::vector<RegistryValue> Values(Hive hive, std::string_view keyPath);

    // A line of a hive file that holds no setting costs only itself: reads
    // skip it and writes keep it as it is. A section header that names no key
    // or lies deeper than 512 keys is such a line, and so are the lines under
    // it. Each such line is reported once per process, by its line number,
    // to the reporter (a program sets one that logs it); none is set at first.
    using LineReporter = std::function<void(Hive hive, std::size_t lineNumber)>;
    static void SetUnreadableLineReporter(LineReporter reporter);

    // Something other than a regular file in a hive file's place (a folder, a
    // named pipe, a device) is never waited on: the hive is then read and
    // written as an unreadable one. It is reported to the reporter when it is
    // found, and again once it comes back after a regular file.
    using FileReporter = std::function<void(Hive hive)>;
    static void SetRefusedFileReporter(FileReporter reporter);

    // Writes create the key and its missing parents. They fail on an empty key
    // path, a path more than 512 keys deep, a key name with a control
    // character, or a hive file that cannot be read at all (it is then left
    // as it is). A write also removes the temporary files that writers killed
    // before they finished left beside the hive.
    static bool WriteString(Hive hive, std::string_view keyPath, std::string_view valueName,
                            std::string_view text);
    static bool WriteDword(Hive hive, std::string_view keyPath, std::string_view valueName,
                           std::uint32_t value);
    static bool CreateKey(Hive hive, std::string_view keyPath);
    // True when the value is gone afterwards (also when it never existed).
    static bool DeleteValue(Hive hive, std::string_view keyPath, std::string_view valueName);
    // Deletes the key with all its sub-keys and values; true when it is gone afterwards.
    static bool DeleteKey(Hive hive, std::string_view keyPath);
};

// What a write would leave of a hive file that holds `text`: its keys and
// values written out afresh, with the lines that hold no setting kept. The
// file format's round trip, without a file.
std::string RewriteHiveText(std::string_view text);

}  // namespace platform
