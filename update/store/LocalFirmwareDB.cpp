// The local firmware database on the SQLite wrapper.
#include "update/store/LocalFirmwareDB.h"

#include <sqlite3.h>

#include <array>
#include <ctime>
#include <filesystem>

#include "foundation/FileUtils.h"
#include "foundation/HexUtils.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace Zuv::Service {

namespace {

constexpr unsigned kLogLevel = 88;

struct TableSchema {
    const char* name;
    const char* create;
    const char* drop;
    const char* query;
};

// The CREATE texts are compared byte for byte with what a file holds: a file
// made by another version of the program is rebuilt, so they must not change.
constexpr std::array<TableSchema, 2> kTables{{
    {"table_1",
     "CREATE TABLE table_1 ( id INTEGER PRIMARY KEY AUTOINCREMENT, field_1 TEXT, field_2 TEXT, "
     "field_3 TEXT, field_4 TEXT )",
     "DROP TABLE table_1",
     "SELECT sql FROM sqlite_master where type='table' AND tbl_name='table_1';"},
    {"table_2",
     "CREATE TABLE table_2 ( id INTEGER PRIMARY KEY AUTOINCREMENT, field_1 INTEGER, field_2 TEXT, "
     "field_3 TEXT )",
     "DROP TABLE table_2",
     "SELECT sql FROM sqlite_master where type='table' AND tbl_name='table_2';"},
}};

std::string Hex(const std::vector<unsigned char>& bytes) {
    return ZR480::Utilities::BytesToHex(bytes, false);
}

std::vector<unsigned char> HexColumn(const CppSQLite3Query& query, const char* column) {
    return ZR480::Utilities::HexToBytes(query.GetTextField(query.FieldIndex(column)));
}

CLocalFirmwareDB::info_row ReadInfoRow(const CppSQLite3Query& query) {
    CLocalFirmwareDB::info_row row;
    row.field_1 = query.GetTextField(query.FieldIndex("field_1"));
    row.field_2 = HexColumn(query, "field_2");
    row.field_3 = HexColumn(query, "field_3");
    row.field_4 = HexColumn(query, "field_4");
    return row;
}

CLocalFirmwareDB::binary_object_row ReadBinaryObjectRow(const CppSQLite3Query& query) {
    CLocalFirmwareDB::binary_object_row row;
    row.field_1 = query.GetInt64Field(query.FieldIndex("field_1"));
    row.field_2 = HexColumn(query, "field_2");
    row.field_3 = HexColumn(query, "field_3");
    return row;
}

// The key and creation hour only: the object bytes stay in the file.
CLocalFirmwareDB::binary_object_row ReadBinaryObjectStamp(const CppSQLite3Query& query) {
    CLocalFirmwareDB::binary_object_row row;
    row.field_1 = query.GetInt64Field(query.FieldIndex("field_1"));
    row.field_3 = HexColumn(query, "field_3");
    return row;
}

std::int64_t RowId(const CppSQLite3Query& query) {
    return query.GetInt64Field(query.FieldIndex("id"));
}

// The finds look rows up by their key column; these make that a search, not a scan.
constexpr std::array<const char*, 2> kIndexes{{
    "CREATE INDEX IF NOT EXISTS table_1_field_1 ON table_1 (field_1)",
    "CREATE INDEX IF NOT EXISTS table_2_field_1 ON table_2 (field_1)",
}};

// The store is a cache of what can be downloaded again. A write-ahead log
// makes a commit one append instead of a rollback journal written, synced
// and deleted; with synchronous NORMAL it is synced only at checkpoints. A
// power loss may then take the last commits back, but never leaves the file
// corrupt, and whatever it takes back is fetched again when next needed.
// Its rows are objects of hundreds of KiB: large pages (taken by new files
// only) keep their chains of overflow pages short. A checkpoint every 256
// pages bounds the log at about 16 MiB.
constexpr const char* kJournalSettings =
    "PRAGMA page_size = 65536; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
    "PRAGMA wal_autocheckpoint = 256";

// "DELETE ... IN (?, ?, ...)" for a batch of n ids.
std::string DeleteBatchStatement(std::size_t n) {
    std::string sql = "DELETE FROM table_2 WHERE field_1 IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    return sql;
}

// The files SQLite keeps beside the database while it writes.
constexpr std::array<const char*, 3> kJournalSuffixes{{"-wal", "-shm", "-journal"}};

// The time now in UTC, as "20260328-030000".
std::string UtcStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    return text;
}

// `name`, or `name` with "-2", "-3", ... when that is taken.
std::filesystem::path UnusedName(const std::string& name) {
    std::error_code error;
    std::filesystem::path candidate(name);
    for (int n = 2; std::filesystem::exists(candidate, error) && n < 1000; ++n)
        candidate = name + "-" + std::to_string(n);
    return candidate;
}

// A failure of the storage under the file (full, unwritable, busy), which says
// nothing of what the file holds.
bool IsStorageFailure(const std::exception& failure) {
    const auto* sqliteFailure = dynamic_cast<const CppSQLite3Exception*>(&failure);
    if (!sqliteFailure) return false;
    switch (sqliteFailure->ErrorCode() & 0xFF) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM:
        case SQLITE_PERM:
            return true;
        default:
            return false;
    }
}

}  // namespace

CLocalFirmwareDB::CLocalFirmwareDB(const std::wstring& path, ZR480::Greyfin::ILogClient* logger,
                                   std::chrono::milliseconds busyTimeout)
    : path_(path), logger_(logger), busyTimeout_(busyTimeout) {
    const std::string utf8Path = ZR480::Utilities::ToUtf8(path);
    if (!ZR480::Utilities::FileExists(std::filesystem::path(utf8Path)) && logger_) {
        logger_->Trace(kLogLevel,
                       "Zuv::Service::CLocalFirmwareDB::CLocalFirmwareDB() - db file not found: %s",
                       utf8Path.c_str());
    }
    _open();
    _renew_if_damaged();
}

void CLocalFirmwareDB::_open() {
    const std::string utf8Path = ZR480::Utilities::ToUtf8(path_);
    try {
        connection_.Open(utf8Path.c_str());
        connection_.ExecDML(
            ("PRAGMA busy_timeout = " + std::to_string(busyTimeout_.count())).c_str());
    } catch (const std::exception& e) {
        _note_failure(e);
        if (logger_) {
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CLocalFirmwareDB::CLocalFirmwareDB() - failed to open "
                             "db file: %s, ex: %s",
                             utf8Path.c_str(), e.what());
        }
        return;
    } catch (...) {
        if (logger_) {
            logger_->Warning(
                kLogLevel,
                "Zuv::Service::CLocalFirmwareDB::CLocalFirmwareDB() - failed to open db file: %s",
                utf8Path.c_str());
        }
        return;
    }
    _check_integrity();
    if (damaged_) return;
    _set_journal();
    // Only a schema that really differs is rebuilt: a check that failed (a busy
    // or locked file) must not drop what is stored.
    switch (_check_tables_consistency()) {
        case SchemaCheck::Differs:
            _create_tables();
            break;
        case SchemaCheck::Matches:
            _create_indexes();
            break;
        case SchemaCheck::Failed:
            break;
    }
}

void CLocalFirmwareDB::_check_integrity() {
    // Reads every page once; a busy file gives no verdict and is left alone.
    try {
        CppSQLite3Query query = connection_.ExecQuery("PRAGMA quick_check");
        if (query.IsEof() || std::string(query.GetTextField(0)) != "ok") {
            damaged_ = true;
            if (logger_) {
                logger_->Warning(kLogLevel,
                                 "Zuv::Service::CLocalFirmwareDB::_check_integrity() - %s",
                                 query.IsEof() ? "no answer" : query.GetTextField(0));
            }
        }
    } catch (const std::exception& e) {
        _note_failure(e);
        if (logger_) {
            logger_->Warning(
                kLogLevel, "Zuv::Service::CLocalFirmwareDB::_check_integrity() - ex: %s", e.what());
        }
    }
}

void CLocalFirmwareDB::_note_failure(const std::exception& failure) {
    const auto* sqliteFailure = dynamic_cast<const CppSQLite3Exception*>(&failure);
    if (!sqliteFailure) return;
    // Extended codes keep the primary one in their low byte.
    const int code = sqliteFailure->ErrorCode() & 0xFF;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) damaged_ = true;
}

void CLocalFirmwareDB::_renew_if_damaged() {
    if (!damaged_ || renewing_ || operationsUnderWay_ > 0 || openTransactions_ > 0) return;
    renewing_ = true;
    damaged_ = false;
    if (_close()) {
        // Moved or not, the file is opened again: one that stays where it is
        // still answers whatever its intact pages hold.
        _set_aside();
        _open();
    }
    // Whatever the fresh file says is dealt with by the next operation that
    // meets it: one renewal per finding, never a loop.
    damaged_ = false;
    renewing_ = false;
}

bool CLocalFirmwareDB::_close() {
    try {
        connection_.Close();
        return true;
    } catch (const std::exception& e) {
        if (logger_) {
            logger_->Warning(kLogLevel, "Zuv::Service::CLocalFirmwareDB::_set_aside() - ex: %s",
                             e.what());
        }
        return false;
    }
}

bool CLocalFirmwareDB::_set_aside() {
    const std::string utf8Path = ZR480::Utilities::ToUtf8(path_);
    const std::filesystem::path file(utf8Path);
    const std::filesystem::path aside = UnusedName(utf8Path + kDamagedInfix + UtcStamp());
    std::error_code error;
    std::filesystem::rename(file, aside, error);
    if (error && std::filesystem::exists(file)) {
        if (logger_) {
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CLocalFirmwareDB::_set_aside() - damaged db file %s "
                             "cannot be moved: %s",
                             utf8Path.c_str(), error.message().c_str());
        }
        return false;
    }
    // A journal left behind would be played into the fresh file.
    for (const char* suffix : kJournalSuffixes) {
        const std::filesystem::path journal(utf8Path + suffix);
        if (!std::filesystem::exists(journal, error)) continue;
        std::filesystem::rename(journal, aside.string() + suffix, error);
        if (error) std::filesystem::remove(journal, error);
    }
    if (logger_) {
        logger_->Warning(kLogLevel,
                         "Zuv::Service::CLocalFirmwareDB::_set_aside() - damaged db file %s set "
                         "aside as %s, a new one is made",
                         utf8Path.c_str(), aside.c_str());
    }
    _remove_older_copies(aside);
    return true;
}

void CLocalFirmwareDB::_remove_older_copies(const std::filesystem::path& kept) {
    // Every finding sets the whole store aside: a store that keeps being
    // damaged would otherwise fill the disk with copies.
    const std::filesystem::path file(ZR480::Utilities::ToUtf8(path_));
    const std::string prefix = file.filename().string() + kDamagedInfix;
    const std::string keptName = kept.filename().string();
    const auto isKept = [&](const std::string& name) {
        if (name == keptName) return true;
        for (const char* suffix : kJournalSuffixes)
            if (name == keptName + suffix) return true;
        return false;
    };
    std::vector<std::filesystem::path> older;
    std::error_code error;
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0 && !isKept(name)) older.push_back(it->path());
    }
    for (const auto& path : older) {
        if (!std::filesystem::remove(path, error) && error && logger_) {
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CLocalFirmwareDB::_set_aside() - older copy %s "
                             "cannot be removed: %s",
                             path.c_str(), error.message().c_str());
        }
    }
}

void CLocalFirmwareDB::_set_journal() {
    // Without them the store works as before, only slower: a file that is no
    // database, or is busy now, keeps the settings it has.
    try {
        connection_.ExecDML(kJournalSettings);
    } catch (const std::exception& e) {
        _note_failure(e);
        if (logger_) {
            logger_->Warning(kLogLevel, "Zuv::Service::CLocalFirmwareDB::_set_journal() - ex: %s",
                             e.what());
        }
    }
}

void CLocalFirmwareDB::_create_indexes() {
    for (const char* sql : kIndexes) {
        try {
            connection_.ExecDML(sql);
        } catch (const std::exception& e) {
            _note_failure(e);
            if (logger_) {
                logger_->Warning(kLogLevel,
                                 "Zuv::Service::CLocalFirmwareDB::_create_indexes() - ex: %s",
                                 e.what());
            }
        }
    }
}

CLocalFirmwareDB::SchemaCheck CLocalFirmwareDB::_check_tables_consistency() {
    try {
        for (const TableSchema& table : kTables) {
            CppSQLite3Query query = connection_.ExecQuery(table.query);
            if (query.IsEof()) {
                if (logger_) {
                    logger_->Warning(kLogLevel,
                                     "Zuv::Service::CLocalFirmwareDB::_check_tables_consistency() "
                                     "- table %s does not exist",
                                     table.name);
                }
                return SchemaCheck::Differs;
            }
            if (std::string(query.GetTextField(0)) != table.create) {
                if (logger_) {
                    logger_->Warning(kLogLevel,
                                     "Zuv::Service::CLocalFirmwareDB::_check_tables_consistency() "
                                     "- table %s not actually",
                                     table.name);
                }
                return SchemaCheck::Differs;
            }
        }
        return SchemaCheck::Matches;
    } catch (const std::exception& e) {
        _note_failure(e);
        if (logger_) {
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CLocalFirmwareDB::_check_tables_consistency() - ex: %s",
                             e.what());
        }
    } catch (...) {
        if (logger_)
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CLocalFirmwareDB::_check_tables_consistency() - ex");
    }
    return SchemaCheck::Failed;
}

void CLocalFirmwareDB::_create_tables() {
    bool storageFailed = false;
    const auto run = [this, &storageFailed](const char* sql) {
        // A missing table makes its DROP fail; the CREATE runs anyway.
        try {
            connection_.ExecDML(sql);
        } catch (const std::exception& e) {
            _note_failure(e);
            storageFailed = storageFailed || IsStorageFailure(e);
            if (logger_)
                logger_->Warning(kLogLevel,
                                 "Zuv::Service::CLocalFirmwareDB::_create_tables() - ex: %s",
                                 e.what());
        } catch (...) {
            if (logger_)
                logger_->Warning(kLogLevel,
                                 "Zuv::Service::CLocalFirmwareDB::_create_tables() - ex");
        }
    };
    for (const TableSchema& table : kTables) {
        run(table.drop);
        run(table.create);
    }
    // A file whose tables cannot be made right (a mangled sqlite_sequence
    // makes every DROP fail) would take rows it can never find again: it is
    // damaged like a corrupt one. A check that gives no verdict (a busy
    // file), or tables the storage could not take (a full disk), leave it alone.
    if (!storageFailed && _check_tables_consistency() == SchemaCheck::Differs) {
        damaged_ = true;
        if (logger_)
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CLocalFirmwareDB::_create_tables() - tables cannot be "
                             "made, the db file is damaged");
    } else {
        // Dropping a table drops its index too.
        _create_indexes();
    }
    _renew_if_damaged();
}

template <typename Result, typename Body>
Result CLocalFirmwareDB::guarded(const char* operation, Result onFailure, Body&& body) {
    Result result = onFailure;
    ++operationsUnderWay_;
    try {
        result = body();
    } catch (const std::exception& e) {
        ++failures_;
        _note_failure(e);
        if (logger_)
            logger_->Warning(kLogLevel, "Zuv::Service::CLocalFirmwareDB::%s() - ex: %s", operation,
                             e.what());
    } catch (...) {
        ++failures_;
        if (logger_)
            logger_->Warning(kLogLevel, "Zuv::Service::CLocalFirmwareDB::%s() - ex", operation);
    }
    --operationsUnderWay_;
    _renew_if_damaged();
    return result;
}

bool CLocalFirmwareDB::InsertInfo(const info_row& row) {
    return guarded("InsertInfo", false, [&] {
        connection_.ExecDML(
            "INSERT INTO table_1 (field_1, field_2, field_3, field_4) VALUES (?, ?, ?, ?)",
            {row.field_1, Hex(row.field_2), Hex(row.field_3), Hex(row.field_4)});
        return true;
    });
}

std::int64_t CLocalFirmwareDB::SelectInfo(const std::string& key, info_row& row) {
    return guarded("SelectInfo", std::int64_t{0}, [&]() -> std::int64_t {
        CppSQLite3Query query =
            connection_.ExecQuery("SELECT * FROM table_1 WHERE field_1 = ?", {key});
        if (query.IsEof()) return 0;
        row = ReadInfoRow(query);
        row.field_1 = key;
        return RowId(query);
    });
}

bool CLocalFirmwareDB::DeleteInfo(const std::string& key) {
    return guarded("DeleteInfo", false, [&] {
        connection_.ExecDML("DELETE FROM table_1 WHERE field_1 = ?", {key});
        return true;
    });
}

template <typename Visitor, typename ReadRow>
bool CLocalFirmwareDB::walk(const char* operation, const char* sql, const Visitor& visitor,
                            ReadRow readRow) {
    return guarded(operation, false, [&] {
        CppSQLite3Query query = connection_.ExecQuery(sql);
        if (!visitor) return true;
        // A failure of what the visitor did ends the walk too: on a damaged
        // file a failed delete can leave the query on the same row for ever.
        const std::uint64_t failuresBefore = failures_;
        for (; !query.IsEof(); query.NextRow()) {
            auto row = readRow(query);
            bool stop = false;
            visitor(row, stop);
            if (failures_ != failuresBefore) return false;
            if (stop) break;
        }
        return true;
    });
}

bool CLocalFirmwareDB::SelectInfoAndProcessData(const info_visitor& visitor) {
    return walk("SelectInfoAndProcessData", "SELECT * FROM table_1", visitor, ReadInfoRow);
}

bool CLocalFirmwareDB::InsertBinaryObject(const binary_object_row& row) {
    return guarded("InsertBinaryObject", false, [&] {
        connection_.ExecDML("INSERT INTO table_2 (field_1, field_2, field_3) VALUES (?, ?, ?)",
                            {row.field_1, Hex(row.field_2), Hex(row.field_3)});
        return true;
    });
}

std::int64_t CLocalFirmwareDB::SelectBinaryObject(std::int64_t id, binary_object_row& row) {
    return guarded("SelectBinaryObject", std::int64_t{0}, [&]() -> std::int64_t {
        CppSQLite3Query query =
            connection_.ExecQuery("SELECT * FROM table_2 WHERE field_1 = ?", {id});
        if (query.IsEof()) return 0;
        row = ReadBinaryObjectRow(query);
        row.field_1 = id;
        return RowId(query);
    });
}

bool CLocalFirmwareDB::DeleteBinaryObject(std::int64_t id) { return DeleteBinaryObjects({id}); }

bool CLocalFirmwareDB::DeleteBinaryObjects(const std::set<std::int64_t>& ids) {
    if (ids.empty()) return true;
    return guarded("DeleteBinaryObjects", false, [&] {
        connection_.ExecDML("SAVEPOINT zuv_delete");
        try {
            CppSQLite3Values batch;
            batch.reserve(std::min(ids.size(), kDeleteBatchSize));
            for (auto it = ids.begin(); it != ids.end();) {
                batch.clear();
                for (; it != ids.end() && batch.size() < kDeleteBatchSize; ++it)
                    batch.emplace_back(*it);
                connection_.ExecDML(DeleteBatchStatement(batch.size()).c_str(), batch);
            }
            connection_.ExecDML("RELEASE zuv_delete");
        } catch (...) {
            try {
                connection_.ExecDML("ROLLBACK TO zuv_delete; RELEASE zuv_delete");
            } catch (...) {
                // The failure that brought us here is the one worth reporting.
            }
            throw;
        }
        return true;
    });
}

bool CLocalFirmwareDB::SelectBinaryObjectsAndProcessData(const binary_object_visitor& visitor) {
    return walk("SelectBinaryObjectsAndProcessData", "SELECT * FROM table_2", visitor,
                ReadBinaryObjectRow);
}

bool CLocalFirmwareDB::SelectBinaryObjectStampsAndProcessData(
    const binary_object_visitor& visitor) {
    return walk("SelectBinaryObjectStampsAndProcessData", "SELECT field_1, field_3 FROM table_2",
                visitor, ReadBinaryObjectStamp);
}

std::int64_t CLocalFirmwareDB::FindBinaryObject(std::int64_t id) {
    return guarded("FindBinaryObject", std::int64_t{0}, [&]() -> std::int64_t {
        CppSQLite3Query query =
            connection_.ExecQuery("SELECT id FROM table_2 WHERE field_1 = ?", {id});
        return query.IsEof() ? 0 : RowId(query);
    });
}

bool CLocalFirmwareDB::UpdateBinaryObject(const binary_object_row& row) {
    return guarded("UpdateBinaryObject", false, [&] {
        connection_.ExecDML("UPDATE table_2 SET field_2 = ?, field_3 = ? WHERE field_1 = ?",
                            {Hex(row.field_2), Hex(row.field_3), row.field_1});
        return true;
    });
}

bool CLocalFirmwareDB::UpdateBinaryObjectCreationTime(std::int64_t id,
                                                      const std::vector<unsigned char>& bytes) {
    return guarded("UpdateBinaryObjectCreationTime", false, [&] {
        connection_.ExecDML("UPDATE table_2 SET field_3 = ? WHERE field_1 = ?", {Hex(bytes), id});
        return true;
    });
}

bool CLocalFirmwareDB::BeginTransaction() {
    return guarded("BeginTransaction", false, [&] {
        connection_.ExecDML("SAVEPOINT zuv_transaction");
        ++openTransactions_;
        return true;
    });
}

bool CLocalFirmwareDB::CommitTransaction() {
    return guarded("CommitTransaction", false, [&] {
        connection_.ExecDML("RELEASE zuv_transaction");
        --openTransactions_;
        return true;
    });
}

void CLocalFirmwareDB::RollbackTransaction() {
    guarded("RollbackTransaction", false, [&] {
        // Over even when the rollback fails: closing the connection ends it.
        if (openTransactions_ > 0) --openTransactions_;
        connection_.ExecDML("ROLLBACK TO zuv_transaction; RELEASE zuv_transaction");
        return true;
    });
}

}  // namespace Zuv::Service
