// Shared pieces of the store's tests.
#include "update/store/tests/store_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "foundation/TextUtils.h"
#include "update/store/LocalFirmwareDB.h"

namespace store_test {

std::wstring TempFolder::WidePath(const std::string& name) const {
    return ZR480::Utilities::FromUtf8((Path() / name).string());
}

// At the start hour this gives 490000 hours and 30 minutes after the epoch, which cut to whole
// hours is 490000 again. The hour is atomic, so a test may move it while a cleaner thread reads
// the clock.
std::chrono::system_clock::time_point ManualTiming::Now() const {
    // Half an hour into the hour, so that the hour number is not at an edge.
    return std::chrono::system_clock::time_point(std::chrono::hours(hour_.load()) +
                                                 std::chrono::minutes(30));
}

int RecordingLog::WriteRecordV(bool isWarning, unsigned level, const unsigned char*, int,
                               const char* format, va_list args) {
    // Text beyond 2047 characters is cut, and vsnprintf still ends it with a zero. Formatting into
    // a local buffer needs no lock, so the lock covers just the append.
    char buffer[2048];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard guard(lock_);
    records_.push_back({isWarning, level, buffer});
    return 0;
}

// Hands out a copy made under the lock, so a test can walk it while another thread goes on
// logging.
std::vector<LogRecord> RecordingLog::Records() const {
    std::lock_guard guard(lock_);
    return records_;
}

bool RecordingLog::HasWarningContaining(const std::string& part) const {
    std::lock_guard guard(lock_);
    for (const LogRecord& record : records_) {
        if (record.warning && record.text.find(part) != std::string::npos) return true;
    }
    return false;
}

void RecordingLog::Forget() {
    std::lock_guard guard(lock_);
    records_.clear();
}

// The ASSERT macros return from this function alone: after a failure the calling test goes on
// unless it checks for one itself.
void DamageTable(const std::filesystem::path& file, const std::string& table) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT rootpage, (SELECT page_size FROM pragma_page_size) "
                                 "FROM sqlite_master WHERE type = 'table' AND name = ?",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW) << "no table " << table;
    const std::int64_t page = sqlite3_column_int64(statement, 0);
    const std::int64_t pageSize = sqlite3_column_int64(statement, 1);
    // An unfinished SELECT would keep its read transaction open, which blocks the checkpoint below
    // and makes sqlite3_close refuse.
    sqlite3_finalize(statement);
    // A commit of this connection makes an open one drop the pages it keeps.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7; PRAGMA wal_checkpoint(TRUNCATE)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    ASSERT_GT(page, 1) << "page 1 holds the schema";
    // Opening with both in and out keeps the existing content; out alone would empty the file.
    // Pages count from 1, so page 3 of 4096 bytes starts at offset 8192.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    // The page header (its type among it) and the first cell pointers.
    out.seekp((page - 1) * pageSize);
    // A leaf page's header takes 8 bytes, so 32 bytes also cover its first 12 two-byte cell
    // pointers.
    const std::string spoiled(32, '\xA5');
    out.write(spoiled.data(), static_cast<std::streamsize>(spoiled.size()));
    ASSERT_TRUE(out.good());
}

std::vector<std::filesystem::path> SetAside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> found;
    const std::string prefix =
        file.filename().string() + Zuv::Service::CLocalFirmwareDB::kDamagedInfix;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        // The set-aside file itself, not its journal files.
        if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm") &&
            !name.ends_with("-journal"))
            found.push_back(entry.path());
    }
    // A directory iterator promises no order, so the names are sorted to give tests a stable
    // result.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace store_test
