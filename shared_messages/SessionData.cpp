/*
 * Converts a session's description between its XML form and session_data, checks it, and derives
 * the folder and file names under which scans are stored. Load and Parse both end in FromDocument,
 * which leaves the default in place for an element without text; Validate then reports what is
 * missing or out of range. ToXml writes the elements FromDocument looks for, so a change to a name
 * or format has to be made on both sides. Names built from session texts pass through
 * SafeFileNamePart, and DirectChildPath keeps the resulting folder inside its parent.
 */
#include "shared_messages/SessionData.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "foundation/DataFolder.h"
#include "foundation/TextUtils.h"
#include "foundation/XmlDocument.h"
#include "shared_messages/XmlText.h"

namespace Zuv::Service {

using ZR480::Utilities::FromUtf8;
using ZR480::Utilities::ToUtf8;

// These three tables serve both directions: the code gives the name for XML and file names, and
// the name read from XML gives the code. Changing a name therefore affects files already stored.
const std::map<int, std::string> ValidityNames = {{0, "AU"}, {1, "CF"}};
const std::map<int, std::string> RotationAngleNames = {{0, "0deg"}, {1, "180deg"}};
const std::map<int, std::string> OrientationNames = {{0, "Face"}, {1, "Back"}};

namespace {

std::string NameOfCode(const std::map<int, std::string>& table, int code) {
    const auto found = table.find(code);
    // "UNK" is in none of the tables, so when it is read back CodeOfName turns it into
    // kCodeNotSet.
    return found == table.end() ? "UNK" : found->second;
}

// The C library's reading of a leading decimal number (blanks and a sign
// allowed), kept only when it fits [0, max]; anything else reads as 0 so that
// an out-of-range number fails validation instead of wrapping into range.
template <typename Unsigned>
Unsigned LeadingNumberInRange(const char* text) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // spoil a good number.
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    // A release of "70000" becomes 0 here; cut to 16 bits it would be 4464 and pass the year check
    // in Validate. The sign is tested before the cast, which would turn a negative value into a
    // huge one.
    if (errno == ERANGE || value < 0 ||
        static_cast<unsigned long long>(value) > std::numeric_limits<Unsigned>::max())
        return 0;
    return static_cast<Unsigned>(value);
}

// Reads the next 16-bit number at `pos` (leading blanks skipped, as a
// stream does); false when there is none or it does not fit.
bool ReadTimeField(const std::string& text, std::size_t& pos, std::uint16_t& field) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        // Checking after each digit keeps value small: at most 65535 * 10 + 9 before the test, so
        // a long run of digits cannot overflow it. The field is not written on failure.
        if (value > std::numeric_limits<std::uint16_t>::max()) return false;
        ++pos;
        ++digits;
    }
    if (digits == 0) return false;
    field = static_cast<std::uint16_t>(value);
    return true;
}

// year, one separator, month, one separator, day, ... second. The first number
// that cannot be read stays 0 and ends the reading.
SystemTime ParseTimestamp(const std::string& text) {
    SystemTime time;
    std::uint16_t* fields[] = {&time.wYear, &time.wMonth,  &time.wDay,
                               &time.wHour, &time.wMinute, &time.wSecond};
    std::size_t pos = 0;
    // "2024.01.31 09:45:01" fills all six fields. "2024.01.xx" gives year 2024 and month 1, then
    // stops with the day and the times at 0. Milliseconds are not part of this format.
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0) {
            if (pos >= text.size()) break;
            ++pos;  // the separator, whatever it is
        }
        if (!ReadTimeField(text, pos, *fields[i])) break;
    }
    return time;
}

// The attribute lets the compiler check the arguments of each call against its format string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatText(const char* format, ...) {
    char buffer[128];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf answers the length the full text would have had, which can exceed the buffer. The
    // cut to 127 characters keeps the copy inside it; a negative length is an encoding error and
    // is handled before the conversion to size_t.
    return length < 0 ? std::string()
                      : std::string(buffer, std::min<std::size_t>(length, sizeof buffer - 1));
}

// The text goes in as it is, so callers escape anything that comes from a session field. Numbers
// and table names hold no markup characters and need no escaping.
std::string ElementLine(const char* name, const std::string& escapedText) {
    return std::string("\t<") + name + ">" + escapedText + "</" + name + ">\n";
}

// Compares against plain ASCII ranges, so the answer does not depend on the locale and letters of
// other alphabets are refused.
bool IsSafeFileNameChar(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
           c == L'-' || c == L'_' || c == L'.';
}

}  // namespace

std::string ValidityName(int code) { return NameOfCode(ValidityNames, code); }
std::string RotationAngleName(int code) { return NameOfCode(RotationAngleNames, code); }
std::string OrientationName(int code) { return NameOfCode(OrientationNames, code); }

int CodeOfName(const std::map<int, std::string>& table, const std::string& name) {
    for (const auto& [code, entry] : table) {
        // The comparison is exact, so "au" or " AU" does not match "AU".
        if (entry == name) return code;
    }
    return kCodeNotSet;
}

// A file that cannot be loaded gives a default session here; callers that must tell the difference
// use Load.
session_data::session_data(const std::filesystem::path& file)
    : session_data(Load(file).value_or(session_data())) {}

std::optional<session_data> session_data::Load(const std::filesystem::path& file) {
    TiXmlDocument document;
    if (!ZR480::Utilities::LoadXmlDocument(document, file, kMaxSessionFileBytes) ||
        !document.RootElement())
        return std::nullopt;
    // From here on a session is answered even if the root holds none of the expected elements;
    // Validate is what finds the gaps.
    return FromDocument(document);
}

session_data session_data::Parse(const std::string& text) {
    TiXmlDocument document;
    ZR480::Utilities::ParseXmlDocument(document, text);
    return FromDocument(document);
}

session_data session_data::FromDocument(const TiXmlDocument& document) {
    session_data session;
    const TiXmlElement* root = document.RootElement();
    if (!root) return session;
    // Looks only at direct children of the root, in whatever order they stand, and takes the first
    // of several with the same name. GetText answers null for an element without content, so an
    // empty element counts as a missing one. The pointer belongs to the document.
    auto textOf = [root](const char* name) -> const char* {
        const TiXmlElement* element = root->FirstChildElement(name);
        return element ? element->GetText() : nullptr;
    };
    if (const char* value = textOf("uin")) session.uin = FromUtf8(value);
    if (const char* value = textOf("timestamp")) session.timestamp = ParseTimestamp(value);
    if (const char* value = textOf("validity")) session.validity = CodeOfName(ValidityNames, value);
    if (const char* value = textOf("currency")) session.currency = FromUtf8(value);
    if (const char* value = textOf("nominal"))
        session.nominal = LeadingNumberInRange<std::uint32_t>(value);
    if (const char* value = textOf("release"))
        session.release = LeadingNumberInRange<std::uint16_t>(value);
    if (const char* value = textOf("release_version")) session.release_version = FromUtf8(value);
    if (const char* value = textOf("rotation_angle"))
        session.rotation_angle = CodeOfName(RotationAngleNames, value);
    if (const char* value = textOf("orientation"))
        session.orientation = CodeOfName(OrientationNames, value);
    if (const char* value = textOf("description")) session.description = FromUtf8(value);
    return session;
}

// Each problem starts with a line break and ends with a semicolon, so the result can be appended
// to a heading. An empty result means that no problem was found; timestamp and description are not
// examined.
std::wstring session_data::Validate() const {
    std::wstring problems;
    if (uin.empty()) problems += L"\r\nНе указан серийный номер устройства;";
    if (validity == kCodeNotSet) problems += L"\r\nНе указано значение подлинности банкнот;";
    if (currency.size() != 3) problems += L"\r\nКод валюты должен состоять из 3-ех символов;";
    if (nominal == 0) problems += L"\r\nНеверное значение номинала;";
    // 0 is also what an unreadable or out-of-range number becomes on reading, so those cases are
    // reported here too, as they are for the nominal.
    if (release == 0 || release > 9999) problems += L"\r\nНеверное значение года выпуска;";
    if (release_version.size() != 1) problems += L"\r\nВерсия должна состоять из одного символа;";
    if (rotation_angle == kCodeNotSet) problems += L"\r\nНе указано значение ориентации(разворот);";
    if (orientation == kCodeNotSet) problems += L"\r\nНе указано значение ориентации(сторона);";
    return problems;
}

std::string session_data::ToXml(bool withDeclaration) const {
    std::string xml;
    if (withDeclaration) xml += "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
    xml += "<SessionData>\n";
    xml += ElementLine("uin", EscapeXmlText(ToUtf8(uin)));
    // Written as in 2024.01.31 09:45:01, the layout ParseTimestamp reads back.
    xml += ElementLine("timestamp", FormatText("%u.%02u.%02u %02u:%02u:%02u", timestamp.wYear,
                                               timestamp.wMonth, timestamp.wDay, timestamp.wHour,
                                               timestamp.wMinute, timestamp.wSecond));
    xml += ElementLine("validity", ValidityName(validity));
    xml += ElementLine("currency", EscapeXmlText(ToUtf8(currency)));
    xml += ElementLine("nominal", std::to_string(nominal));
    xml += ElementLine("release", std::to_string(release));
    xml += ElementLine("release_version", EscapeXmlText(ToUtf8(release_version)));
    xml += ElementLine("rotation_angle", RotationAngleName(rotation_angle));
    xml += ElementLine("orientation", OrientationName(orientation));
    xml += ElementLine("description", EscapeXmlText(ToUtf8(description)));
    xml += "</SessionData>\n";
    return xml;
}

// Uses the session's own time, not the clock, so the same session leads to the same folder each
// time. A uin of "AB/12" gives a name like AB_12_20240131094501. Two sessions of one device within
// the same second share a folder.
std::wstring session_data::GetFolderName() const {
    return SafeFileNamePart(uin) + L"_" +
           FromUtf8(FormatText("%u%02u%02u%02u%02u%02u", timestamp.wYear, timestamp.wMonth,
                               timestamp.wDay, timestamp.wHour, timestamp.wMinute,
                               timestamp.wSecond));
}

// Takes the local time at the moment of the call; the other form lets the caller supply it.
std::wstring session_data::MakeScanFileName() const {
    return MakeScanFileName(platform::LocalSystemTime());
}

// An example is AU_USD_100_2009_A_0deg_Face_20240131094501123 before the extension. The stamp must
// stay last and keep its 17 digits: scan_data looks for it after the last underscore, which is
// also why underscores within the earlier fields do no harm.
std::wstring session_data::MakeScanFileName(const SystemTime& now) const {
    const std::wstring separator = L"_";
    // The validity, angle and orientation names come from the tables or are "UNK", so only the
    // currency and the version need their characters replaced.
    return FromUtf8(ValidityName(validity)) + separator + SafeFileNamePart(currency) + separator +
           std::to_wstring(nominal) + separator + std::to_wstring(release) + separator +
           SafeFileNamePart(release_version) + separator +
           FromUtf8(RotationAngleName(rotation_angle)) + separator +
           FromUtf8(OrientationName(orientation)) + separator +
           FromUtf8(FormatText("%u%02u%02u%02u%02u%02u%03u", now.wYear, now.wMonth, now.wDay,
                               now.wHour, now.wMinute, now.wSecond, now.wMilliseconds)) +
           FromUtf8(kScanFileExtension);
}

// Replaces one character for one, so the length stays the same but different texts can meet: "A/B"
// and "A:B" both become "A_B". Dots are kept, so a text of ".." comes through unchanged.
std::wstring SafeFileNamePart(const std::wstring& text) {
    std::wstring safe = text;
    for (wchar_t& c : safe) {
        if (!IsSafeFileNameChar(c)) c = L'_';
    }
    return safe;
}

std::optional<std::filesystem::path> DirectChildPath(const std::filesystem::path& folder,
                                                     const std::wstring& name) {
    // Refuses names that would not denote an entry directly in the folder: the folder itself, its
    // parent or anything with a separator. A null character is refused because system calls would
    // end the path there.
    if (name.empty() || name == L"." || name == L".." ||
        name.find_first_of(L"/\\") != std::wstring::npos || name.find(L'\0') != std::wstring::npos)
        return std::nullopt;
    const std::string narrow = ToUtf8(name);
    if (narrow.empty()) return std::nullopt;  // not convertible
    return folder / narrow;
}

std::filesystem::path ScanDataFolder() {
    return ZR480::Greyfin::DataFolder() / kScanDataFolderName;
}

// Only works out the path and creates nothing. The answer is empty when DirectChildPath refuses
// the name.
std::optional<std::filesystem::path> SessionFolderPath(const std::filesystem::path& scanDataFolder,
                                                       const session_data& session) {
    return DirectChildPath(scanDataFolder, session.GetFolderName());
}

}  // namespace Zuv::Service
