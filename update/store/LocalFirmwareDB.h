// The SQLite file behind the local firmware store: one table of update-server
// replies keyed by device UIN and one table of firmware objects keyed by object
// id. Byte vectors are kept as upper-case hex text. Every SQLite failure is
// logged as a warning and answered with false or 0; no exception leaves here.
#pragma once

#include <chrono>
#include <cstdint>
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
    // A file that cannot be opened leaves an object whose every operation fails.
    CLocalFirmwareDB(const std::wstring& path, ZR480::Greyfin::ILogClient* logger,
                     std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
    CLocalFirmwareDB(const CLocalFirmwareDB&) = delete;
    CLocalFirmwareDB& operator=(const CLocalFirmwareDB&) = delete;

    bool InsertInfo(const info_row& row);
    // The row id of the first row with that key (0 for none); row gets the key
    // and the decoded columns of that row.
    std::int64_t SelectInfo(const std::string& key, info_row& row);
    bool DeleteInfo(const std::string& key);
    // True when the walk ended normally (also when the visitor stopped it).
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

private:
    friend class CFirmwareLocalStore;  // empties the store through _create_tables

    enum class SchemaCheck { Matches, Differs, Failed };

    SchemaCheck _check_tables_consistency();
    // Drops and recreates both tables (and their indexes): everything stored is lost.
    void _create_tables();
    // The journal and sync settings of a cache; a failure is only logged.
    void _set_journal();
    // The indexes of the key columns, where missing; a failure is only logged.
    void _create_indexes();

    // Runs body, turning any exception into a warning naming the operation.
    template <typename Result, typename Body>
    Result guarded(const char* operation, Result onFailure, Body&& body);
    // Runs the query and hands each row, as readRow builds it, to the visitor.
    template <typename Visitor, typename ReadRow>
    bool walk(const char* operation, const char* sql, const Visitor& visitor, ReadRow readRow);

    CppSQLite3DB connection_;
    std::wstring path_;
    ZR480::Greyfin::ILogClient* logger_;
};

}  // namespace Zuv::Service
