// A banknote scan session: which device and which banknotes, as the desktop
// utility describes them. The description travels on the command pipe as a
// SessionData document, lies beside the scans as "SessionData.xml" in the
// session's folder under "ScanData", and is embedded in every ScanData upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/LocalTime.h"

class TiXmlDocument;

namespace Zuv::Service {

using platform::SystemTime;

inline constexpr const char* kScanDataFolderName = "ScanData";
inline constexpr const char* kSessionDataFileName = "SessionData.xml";
inline constexpr const char* kScanFileExtension = ".sgcsd";
// A file of the session being written carries this after its name until it
// is whole (the scans and the description alike).
inline constexpr const char* kUnfinishedFileSuffix = ".part";
// The agent writes a session file from a command of at most 64 KiB, which its
// escaping can grow fourfold at most; a larger file was not written by it.
inline constexpr std::uint64_t kMaxSessionFileBytes = 1u << 20;

// The value of a code field that the session leaves unset.
inline constexpr int kCodeNotSet = 2;

// Code tables: code 0 and 1 with their names, compared case-sensitively.
extern const std::map<int, std::string> ValidityNames;       // "AU", "CF"
extern const std::map<int, std::string> RotationAngleNames;  // "0deg", "180deg"
extern const std::map<int, std::string> OrientationNames;    // "Face", "Back"

// The table's name of a code; "UNK" for a code not in the table (unset included).
std::string ValidityName(int code);
std::string RotationAngleName(int code);
std::string OrientationName(int code);
// The first code, in code order, whose name is `name`; kCodeNotSet when none is.
int CodeOfName(const std::map<int, std::string>& table, const std::string& name);

struct session_data {
    std::wstring uin;
    SystemTime timestamp;  // local time; day of week and milliseconds are not kept
    int validity = kCodeNotSet;
    std::wstring currency;
    std::uint32_t nominal = 0;
    std::uint16_t release = 0;  // year of issue
    std::wstring release_version;
    int rotation_angle = kCodeNotSet;
    int orientation = kCodeNotSet;
    std::wstring description;

    session_data() = default;
    // Loads a SessionData.xml; a file that Load refuses gives the defaults.
    explicit session_data(const std::filesystem::path& file);

    // Reads a SessionData.xml as Parse reads its text; nothing when the file
    // cannot be read, is larger than kMaxSessionFileBytes, fails the XML
    // reader's check or has no root element.
    static std::optional<session_data> Load(const std::filesystem::path& file);

    // Reads a SessionData document: the root element's first child of each
    // field's name, when its first child is text. Fields not found keep
    // their defaults; the reader never fails.
    static session_data Parse(const std::string& text);

    // Empty when the session is complete; else one line per problem, each
    // starting with CR LF and ending with ";".
    std::wstring Validate() const;

    // The SessionData document, every line ending with a line feed; with or
    // without the XML declaration.
    std::string ToXml(bool withDeclaration) const;

    // UIN, "_" and the timestamp as yyyyMMddHHmmss; the UIN is reduced to
    // characters that are safe in a file name.
    std::wstring GetFolderName() const;
    // The name of a scan file taken at `now` (the local time when not given):
    // the session's codes and fields joined by "_", the time down to the
    // millisecond, ".sgcsd".
    std::wstring MakeScanFileName() const;
    std::wstring MakeScanFileName(const SystemTime& now) const;

    bool operator==(const session_data&) const = default;

private:
    static session_data FromDocument(const TiXmlDocument& document);
};

// The text with every character outside A-Z, a-z, 0-9, "-", "_" and "."
// replaced by "_", so that it can be part of a file name.
std::wstring SafeFileNamePart(const std::wstring& text);

// folder/name when `name` names a direct child of `folder` (not empty, not
// "." or "..", no separator); nothing otherwise.
std::optional<std::filesystem::path> DirectChildPath(const std::filesystem::path& folder,
                                                     const std::wstring& name);

// "ScanData" in the data folder.
std::filesystem::path ScanDataFolder();

// The session's folder inside `scanDataFolder`; nothing when its name would
// not be a direct child of it.
std::optional<std::filesystem::path> SessionFolderPath(const std::filesystem::path& scanDataFolder,
                                                       const session_data& session);

}  // namespace Zuv::Service
