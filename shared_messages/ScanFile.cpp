/*
 * Loads one scan file into scan_data and decides how large such a file may be. The constructor's
 * default argument calls ScanFileSizeLimit, so the registry is consulted again for each scan built
 * from a file without an explicit limit. The bytes are read first and the name is taken apart
 * afterwards; valid is set last, so each early return leaves it false.
 */
#include "shared_messages/ScanFile.h"

#include <charconv>
#include <string>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/RegistryUtils.h"
#include "shared_messages/AgentOptions.h"

namespace Zuv::Service {

namespace {

constexpr std::uint64_t kDefaultScanFileSizeLimit = 16u << 20;
// yyyyMMddHHmmssfff: 4 + 5 * 2 + 3 digits.
constexpr std::size_t kStampDigits = 17;

// The leading decimal digits of a field of the name; 0 when there are none.
std::uint16_t FieldNumber(const std::string& field) {
    std::uint16_t value = 0;
    // from_chars leaves value untouched when it fails, so the 0 set above is the answer for text
    // without digits.
    std::from_chars(field.data(), field.data() + field.size(), value);
    return value;
}

}  // namespace

std::uint64_t ScanFileSizeLimit() {
    std::wstring text;
    if (!ZR480::Utilities::RegReadStringW(kAgentRegistryKey, L"MaxScanFileBytes", text,
                                          ZR480::Utilities::RootKey::CurrentUser))
        return kDefaultScanFileSizeLimit;
    const std::string narrow(text.begin(), text.end());
    std::uint64_t limit = 0;
    const auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), limit);
    // The whole text must be a number that fits: "1048576" is taken, while "10 MB", an empty text,
    // an overflow or 0 falls back to the default.
    if (error != std::errc() || end != narrow.data() + narrow.size() || limit == 0)
        return kDefaultScanFileSizeLimit;
    return limit;
}

scan_data::scan_data(const std::filesystem::path& file, std::uint64_t maxBytes) {
    bool tooLarge = false;
    if (!ZR480::Utilities::ReadFileBytes(file, content, maxBytes, tooLarge)) {
        if (tooLarge)
            ZR480::Greyfin::Logger().Warning(
                88,
                "Scan file %s is larger than the limit of %llu bytes (MaxScanFileBytes); skipped",
                file.c_str(), static_cast<unsigned long long>(maxBytes));
        return;
    }
    // The time stamp sits between the name's last "_" and its last ".sgcsd" (a
    // session field may hold that text as well).
    const std::string name = file.filename().string();
    const std::size_t underscore = name.rfind('_');
    const std::size_t extension = name.rfind(".sgcsd");
    const long long start =
        underscore == std::string::npos ? -1 : static_cast<long long>(underscore);
    const long long end = extension == std::string::npos ? -1 : static_cast<long long>(extension);
    // The positions are signed so that "not found" can be -1. Without an underscore the stamp
    // starts at the first character; without the extension the difference is negative and the name
    // is refused.
    if (end - start - 1 < static_cast<long long>(kStampDigits)) return;
    const std::string stamp = name.substr(static_cast<std::size_t>(start + 1), kStampDigits);
    // For example, 20240131094501123 gives 2024, 1, 31, 9, 45, 1 and 123.
    timestamp.wYear = FieldNumber(stamp.substr(0, 4));
    timestamp.wMonth = FieldNumber(stamp.substr(4, 2));
    timestamp.wDay = FieldNumber(stamp.substr(6, 2));
    timestamp.wHour = FieldNumber(stamp.substr(8, 2));
    timestamp.wMinute = FieldNumber(stamp.substr(10, 2));
    timestamp.wSecond = FieldNumber(stamp.substr(12, 2));
    timestamp.wMilliseconds = FieldNumber(stamp.substr(14, 3));
    valid = true;
}

}  // namespace Zuv::Service
