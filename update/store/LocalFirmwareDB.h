// The SQLite file behind the local firmware store: one table of update-server
// replies keyed by device UIN and one table of firmware objects keyed by object
// id. Byte vectors are kept as upper-case hex text. Every SQLite failure is
// logged as a warning and answered with false or 0; no exception leaves here.
//
// The file is a cache of what can be downloaded again: when SQLite finds it
// damaged (its quick check at open, or a corruption error at any time), it is
// set aside as "<file>.damaged-<UTC time>" (the latest such copy only is
// kept) and made afresh once the operation that found the damage is over. A
// file that cannot be set aside is opened again as it is, so that what it
// can still answer is answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "update/sqlite/CppSQLite3.h"

namespace ZR480::Greyfin {
class ILogClient;
}

namespace Zuv::Service {

class CLocalFirmwareDB {
public:
    struct info_row {
        std::string field_1;  // the key: a device's UIN
        std::vector<unsigned char> field_2;
        std::vector<unsigned char> field_3;
        std::vector<unsigned char> field_4;
    };

    struct binary_object_row {
        std::int64_t field_1 = 0;  // the key: an object id
        std::vector<unsigned char> field_2;
        std::vector<unsigned char> field_3;
    };

    // A visitor may change the row it is given (nothing is written back) and
    // sets stop to end the walk. It may change the tables through this object.
    using info_visitor = std::function<void(info_row&, bool& stop)>;
    using binary_object_visitor = std::function<void(binary_object_row&, bool& stop)>;

    static constexpr std::chrono::milliseconds kDefaultBusyTimeout{60000};

    // Opens (or creates) the file and makes sure it holds the expected tables.
    // A file that cannot be opened leaves an object whose every operation
    // fails; a damaged one is set aside and replaced by an empty store.
    CLocalFirmwareDB(const std::wstring& path, ZR480::Greyfin::ILogClient* logger,
                     std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
    CLocalFirmwareDB(const CLocalFirmwareDB&) = delete;
    CLocalFirmwareDB& operator=(const CLocalFirmwareDB&) = delete;

    bool InsertInfo(const info_row& row);
    // The row id of the first row with that key (0 for none); row gets the key
    // and the decoded columns of that row.
    std::int64_t SelectInfo(const std::string& key, info_row& row);
    bool DeleteInfo(const std::string& key);
    // True when the walk ended normally (also when the visitor stopped it);
    // an operation of the visitor that fails ends the walk with false.
    bool SelectInfoAndProcessData(const info_visitor& visitor);

    bool InsertBinaryObject(const binary_object_row& row);
    std::int64_t SelectBinaryObject(std::int64_t id, binary_object_row& row);
    bool DeleteBinaryObject(std::int64_t id);
    // Deletes in bounded batches inside one transaction: all or nothing.
    bool DeleteBinaryObjects(const std::set<std::int64_t>& ids);
    bool SelectBinaryObjectsAndProcessData(const binary_object_visitor& visitor);
    // The same walk with field_2 left empty: for passes that judge only ages,
    // so that they do not read and decode every stored object.
    bool SelectBinaryObjectStampsAndProcessData(const binary_object_visitor& visitor);
    std::int64_t FindBinaryObject(std::int64_t id);
    bool UpdateBinaryObject(const binary_object_row& row);
    bool UpdateBinaryObjectCreationTime(std::int64_t id, const std::vector<unsigned char>& bytes);

    // Groups the operations between Begin and Commit so that they take effect
    // together; Rollback undoes them. Transactions nest (savepoints).
    bool BeginTransaction();
    bool CommitTransaction();
    void RollbackTransaction();

    // Ids per DELETE statement of DeleteBinaryObjects.
    static constexpr std::size_t kDeleteBatchSize = 256;

    // What a damaged file is renamed to: the file's name, this, and the time.
    static constexpr const char* kDamagedInfix = ".damaged-";

private:
    friend class CFirmwareLocalStore;  // empties the store through _create_tables

    enum class SchemaCheck { Matches, Differs, Failed };

    // Opens the file, checks it and settles its schema.
    void _open();
    // SQLite's quick check; a file that fails it is marked damaged.
    void _check_integrity();
    SchemaCheck _check_tables_consistency();
    // Drops and recreates both tables (and their indexes): everything stored is lost.
    void _create_tables();
    // The journal and sync settings of a cache; a failure is only logged.
    void _set_journal();
    // The indexes of the key columns, where missing; a failure is only logged.
    void _create_indexes();

    // Notes a failure that tells the file is damaged.
    void _note_failure(const std::exception& failure);
    // Sets a damaged file aside and opens a fresh one, once no query and no
    // transaction is open on it any more.
    void _renew_if_damaged();
    // Closes the connection; false (still open) when SQLite refuses.
    bool _close();
    // Renames the closed file (with its journal files) out of the way; false
    // when it stays where it is.
    bool _set_aside();
    // Removes the copies set aside before `kept`, with their journal files.
    void _remove_older_copies(const std::filesystem::path& kept);

    // Runs body, turning any exception into a warning naming the operation.
    template <typename Result, typename Body>
    Result guarded(const char* operation, Result onFailure, Body&& body);
    // Runs the query and hands each row, as readRow builds it, to the visitor.
    template <typename Visitor, typename ReadRow>
    bool walk(const char* operation, const char* sql, const Visitor& visitor, ReadRow readRow);

    CppSQLite3DB connection_;
    std::wstring path_;
    ZR480::Greyfin::ILogClient* logger_;
    std::chrono::milliseconds busyTimeout_;
    // Damage found and not yet dealt with; the operations (and walks) under
    // way and the open transactions, which a renewal must wait for.
    bool damaged_ = false;
    int operationsUnderWay_ = 0;
    // Failed operations so far: a walk ends when one fails while it runs.
    std::uint64_t failures_ = 0;
    int openTransactions_ = 0;
    bool renewing_ = false;
};

}  // namespace Zuv::Service
