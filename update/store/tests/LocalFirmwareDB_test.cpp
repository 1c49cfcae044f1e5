// The local firmware database against real SQLite files, inspected and
// disturbed through a second connection of their own.
#include "update/store/LocalFirmwareDB.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>

#include "update/store/tests/store_fixture.h"

using Zuv::Service::CLocalFirmwareDB;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<unsigned char>;

// sqlite_master keeps the text of a table's CREATE statement, and the tests compare it with these
// strings, so spaces and brackets count too. A further test builds a file from them that the store
// must accept as its own.
constexpr const char* kTable1 =
    "CREATE TABLE table_1 ( id INTEGER PRIMARY KEY AUTOINCREMENT, field_1 TEXT, field_2 TEXT, "
    "field_3 TEXT, "
    "field_4 TEXT )";
constexpr const char* kTable2 =
    "CREATE TABLE table_2 ( id INTEGER PRIMARY KEY AUTOINCREMENT, field_1 INTEGER, field_2 TEXT, "
    "field_3 TEXT )";

// A connection of the test's own to the same file.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        // ADD_FAILURE and not an ASSERT macro: those return from the function they stand in, which
        // a constructor or a function with a result does not allow. Column below has the same
        // limit.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    }
    // Many tests use a RawDb as a temporary. It is closed at the end of that statement, so it
    // holds no lock on the file when the store goes on.
    ~RawDb() { sqlite3_close(db_); }

    int Exec(const std::string& sql) {
        // The text may hold several statements separated by semicolons; they run in order until
        // one fails, and its code is returned.
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // One column (the first unless told) of every row, as text ("NULL" for NULL).
    std::vector<std::string> Column(const std::string& sql, int column = 0) {
        // Unlike Exec, this runs just the first statement of the text. One that cannot be prepared
        // fails the test and gives an empty list.
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_);
            return values;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // The pointer is null for an SQL NULL and is valid only until the next step, so the
            // text is copied at once.
            const unsigned char* text = sqlite3_column_text(statement, column);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        // Without this the statement would keep the connection alive, as sqlite3_close refuses to
        // close one that still has open statements.
        sqlite3_finalize(statement);
        return values;
    }

private:
    sqlite3* db_ = nullptr;
};

Bytes B(const std::string& text) { return {text.begin(), text.end()}; }

// The key goes in twice, as the text that rows are found by and as bytes in field_2. The hour is a
// fixed text, which these tests compare but do not judge for age.
CLocalFirmwareDB::info_row Info(const std::string& key, const std::string& payload) {
    return {key, B(key), B(payload), B("490000")};
}

CLocalFirmwareDB::binary_object_row Object(std::int64_t id, Bytes bytes) {
    return {id, std::move(bytes), B("490000")};
}

class LocalFirmwareDBTest : public ::testing::Test {
protected:
    std::filesystem::path File() const { return folder_.Path() / "zuv1.bin"; }
    // Gives a pointer so that a test can close the file in mid-course, by ending a scope or by
    // reset, and open it again. A call whose result is dropped opens and closes in one go.
    std::unique_ptr<CLocalFirmwareDB> Open(std::chrono::milliseconds busyTimeout = 60000ms) {
        return std::make_unique<CLocalFirmwareDB>(folder_.WidePath("zuv1.bin"), &log_, busyTimeout);
    }

    store_test::TempFolder folder_;
    store_test::RecordingLog log_;
};

TEST_F(LocalFirmwareDBTest, FreshFileGetsBothTablesAndKeepsRowsWhenOpenedAgain) {
    {
        // The scope closes this first connection, so what the second one finds below has come from
        // the file.
        auto db = Open();
        EXPECT_TRUE(db->InsertInfo(Info("UIN-1", "reply")));
        EXPECT_TRUE(db->InsertBinaryObject(Object(7, {1, 2, 3})));
    }
    EXPECT_THAT(RawDb(File()).Column(
                    "SELECT sql FROM sqlite_master WHERE type='table' AND name LIKE 'table_%' "
                    "ORDER BY name"),
                ::testing::ElementsAre(kTable1, kTable2));
    EXPECT_TRUE(
        log_.HasWarningContaining("_check_tables_consistency() - table table_1 does not exist"));

    // Forgets the warnings of the first opening, which had to report the missing tables. The check
    // at the end then speaks for the second opening alone.
    log_.Forget();
    auto db = Open();
    CLocalFirmwareDB::info_row info;
    // The answer is the row id: the first insert into a fresh table gets 1.
    EXPECT_EQ(db->SelectInfo("UIN-1", info), 1);
    EXPECT_EQ(info.field_3, B("reply"));
    CLocalFirmwareDB::binary_object_row object;
    EXPECT_EQ(db->SelectBinaryObject(7, object), 1);
    EXPECT_EQ(object.field_2, (Bytes{1, 2, 3}));
    EXPECT_FALSE(log_.HasWarningContaining("_check_tables_consistency"));
}

TEST_F(LocalFirmwareDBTest, TableWithOtherSchemaMakesBothTablesBeRebuilt) {
    {
        auto db = Open();
        ASSERT_TRUE(db->InsertInfo(Info("UIN-1", "reply")));
    }
    {
        RawDb raw(File());
        // table_2 comes back with one column too many, while table_1 and its row stay as the store
        // made them.
        ASSERT_EQ(raw.Exec("DROP TABLE table_2"), SQLITE_OK);
        ASSERT_EQ(
            raw.Exec(
                "CREATE TABLE table_2 ( id INTEGER PRIMARY KEY AUTOINCREMENT, field_1 INTEGER, "
                "field_2 TEXT, field_3 TEXT, field_4 TEXT )"),
            SQLITE_OK);
    }
    auto db = Open();
    EXPECT_TRUE(
        log_.HasWarningContaining("_check_tables_consistency() - table table_2 not actually"));
    CLocalFirmwareDB::info_row info;
    // The row is gone although nothing was wrong with table_1: a mismatch in one table rebuilds
    // both.
    EXPECT_EQ(db->SelectInfo("UIN-1", info), 0);
    EXPECT_EQ(RawDb(File()).Column("SELECT sql FROM sqlite_master WHERE name = 'table_2'"),
              std::vector<std::string>{kTable2});
}

// A log client that runs an action once, when a warning containing a text is written.
class TriggeringLog final : public ZR480::Greyfin::ILogClient {
public:
    // The action runs inside the database's own log call, on its thread. A test can thus change
    // the file at an exact point in the middle of an operation.
    TriggeringLog(std::string trigger, std::function<void()> action)
        : trigger_(std::move(trigger)), action_(std::move(action)) {}
    bool IsLevelEnabled(unsigned) override { return true; }
    int WriteRecordV(bool isWarning, unsigned, const unsigned char*, int, const char* format,
                     va_list args) override {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        if (isWarning && action_ && std::string(text).find(trigger_) != std::string::npos) {
            // The member is emptied before the action runs, so a matching warning written
            // meanwhile or later does not start it again. The function itself lives on in the
            // temporary until the call is over.
            std::exchange(action_, nullptr)();
        }
        return 0;
    }

private:
    std::string trigger_;
    std::function<void()> action_;
};

TEST_F(LocalFirmwareDBTest, FileIsAWriteAheadLoggedCacheWhoseKeysAreIndexed) {
    const auto expectCacheSettingsAndIndexedFinds = [this](const char* when) {
        RawDb raw(File());
        // Write-ahead logging is recorded in the file itself, which is why this separate
        // connection sees the mode that the store has set.
        EXPECT_THAT(raw.Column("PRAGMA journal_mode"), ElementsAre("wal")) << when;
        // The plan's detail (its fourth column) names the index a look-up searches.
        EXPECT_THAT(raw.Column("EXPLAIN QUERY PLAN SELECT id FROM table_2 WHERE field_1 = 5", 3),
                    ElementsAre(HasSubstr("INDEX table_2_field_1")))
            << when;
        EXPECT_THAT(raw.Column("EXPLAIN QUERY PLAN SELECT * FROM table_1 WHERE field_1 = 'U'", 3),
                    ElementsAre(HasSubstr("INDEX table_1_field_1")))
            << when;
    };
    // The dropped result closes the database at once. When the last connection closes, SQLite
    // folds the log back into the main file, so the checks and the removal below deal with that
    // file alone.
    Open();
    expectCacheSettingsAndIndexedFinds("new file");
    // Checked for the new file only: the page size is fixed when a database gets its first pages,
    // and the file made by the raw connection below has the size that connection gave it.
    EXPECT_THAT(RawDb(File()).Column("PRAGMA page_size"), ElementsAre("65536"));

    // A file of the same schema made without the indexes gets them when opened.
    std::filesystem::remove(File());
    {
        RawDb raw(File());
        ASSERT_EQ(raw.Exec(std::string(kTable1) + ";" + kTable2), SQLITE_OK);
    }
    Open();
    expectCacheSettingsAndIndexedFinds("file without indexes");

    // Rebuilding the tables (which drops their indexes) makes them again.
    {
        RawDb raw(File());
        // A table_2 with nothing but an id fails the schema check at the next opening, which
        // forces the rebuild.
        ASSERT_EQ(raw.Exec("DROP TABLE table_2; CREATE TABLE table_2 (id INTEGER)"), SQLITE_OK);
    }
    Open();
    expectCacheSettingsAndIndexedFinds("rebuilt tables");
}

TEST_F(LocalFirmwareDBTest, BusyFileDuringSchemaCheckKeepsWhatIsStored) {
    {
        auto db = Open();
        ASSERT_TRUE(db->InsertInfo(Info("UIN-1", "prepared offline")));
        ASSERT_TRUE(db->InsertBinaryObject(Object(7, {1, 2, 3})));
    }
    // Another process holds the file while the check runs and lets go right
    // after the check has given up: nothing may be rebuilt then.
    RawDb other(File());
    // Holds the file's write lock until the COMMIT that the log client below sends.
    ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    // The lock is let go from within the warning that reports the failed check. Whatever the
    // constructor does next finds the file free, so a mistaken rebuild would succeed and show as
    // lost rows.
    TriggeringLog log("_check_tables_consistency() - ex", [&] { other.Exec("COMMIT"); });
    // The wait of 20 ms makes the check give up soon; with the fixture's default it would last a
    // minute.
    CLocalFirmwareDB db(folder_.WidePath("zuv1.bin"), &log, 20ms);

    CLocalFirmwareDB::info_row info;
    EXPECT_EQ(db.SelectInfo("UIN-1", info), 1);
    EXPECT_EQ(info.field_3, B("prepared offline"));
    EXPECT_GT(db.FindBinaryObject(7), 0);
}

// Reads the raw bytes, so that two files can be compared exactly. A file that cannot be opened
// gives an empty string.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file that is damaged or no database at all is moved out of the way as it
// is, and the store starts again empty.
TEST_F(LocalFirmwareDBTest, DamagedFileIsSetAsideAtOpenAndAFreshOneIsMade) {
    // A way to ruin the store file, with the words that name it in a failure. Each spoil starts
    // from an empty folder and must leave no store open behind it.
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"no database",
         [this] { std::ofstream(File(), std::ios::binary) << std::string(4096, 'x'); }},
        {"a table page damaged",
         [this] {
             {
                 // The inner scope closes the store before the damage is done, so the rows are in
                 // the main file and not waiting in the write-ahead log.
                 auto db = Open();
                 for (const char* key : {"UIN-1", "UIN-2", "UIN-3"})
                     ASSERT_TRUE(db->InsertInfo(Info(key, "prepared offline")));
                 ASSERT_TRUE(db->InsertBinaryObject(Object(7, {1, 2, 3})));
             }
             store_test::DamageTable(File(), "table_1");
         }},
        // Intact pages, but sqlite_sequence lost its name column, so that no
        // table can be dropped, and the tables' id columns are misnamed.
        {"a schema that cannot be made right",
         [this] {
             std::filesystem::copy_file(
                 std::filesystem::path(KELM_STORE_FILE_CORPUS) / "wrong_schema", File());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears away the copy set aside by the case before; otherwise the count of copies below
        // would include it.
        std::filesystem::remove_all(folder_.Path());
        std::filesystem::create_directories(folder_.Path());
        c.spoil();
        // Read before opening, because opening moves this file away and puts a new one under its
        // name.
        const std::string damaged = ReadAll(File());
        // The second case has opened a store of its own while spoiling, and what that logged must
        // not count for the opening under test.
        log_.Forget();

        auto db = Open();
        const auto aside = store_test::SetAside(File());
        ASSERT_EQ(aside.size(), 1u);
        // The copy equals the damaged file byte for byte: it is moved as found, with no attempt at
        // repair first.
        EXPECT_EQ(ReadAll(aside.front()), damaged);
        EXPECT_TRUE(log_.HasWarningContaining("_set_aside() - damaged db file "));

        CLocalFirmwareDB::info_row info;
        EXPECT_EQ(db->SelectInfo("UIN-1", info), 0);
        EXPECT_TRUE(db->InsertInfo(Info("UIN-1", "fresh")));
        EXPECT_EQ(db->SelectInfo("UIN-1", info), 1);
        EXPECT_EQ(info.field_3, B("fresh"));
        EXPECT_THAT(RawDb(File()).Column("PRAGMA quick_check"), ElementsAre("ok"));
    }
}

// A fresh file whose tables the disk has no room for is not damaged: it stays
// where it is, and no copy of it is set aside on the full disk at each start.
TEST_F(LocalFirmwareDBTest, TablesAFullDiskCannotTakeLeaveTheFileWhereItIs) {
    // The size limit holds for a whole process, and a lowered hard limit cannot be raised again
    // without privilege, so a child process takes it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file may hold no more than its first page: every write past it fails.
        std::signal(SIGXFSZ, SIG_IGN);
        // With the signal ignored, a write past the limit fails with an error that SQLite can
        // report. By default the signal would end the child.
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        Open();
        // _exit leaves at once. Were the child to return from the test instead, it would remove
        // the shared folder under the parent and run the remaining tests a second time.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A normal exit with 0 shows that opening on a full disk neither crashed nor threw.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(store_test::SetAside(File()).empty());
    EXPECT_TRUE(std::filesystem::exists(File()));
}

TEST_F(LocalFirmwareDBTest, DamageFoundLaterIsSetAsideOnceTheWalkThatFoundItIsOver) {
    auto db = Open();
    for (const char* key : {"UIN-1", "UIN-2", "UIN-3"})
        ASSERT_TRUE(db->InsertInfo(Info(key, "reply")));
    // Done while the store is open and past its check, so the damage can come to light only when
    // the table is read.
    store_test::DamageTable(File(), "table_1");

    // The walk cannot read the table: it fails, and the file goes only then,
    // with no query open on it.
    EXPECT_FALSE(db->SelectInfoAndProcessData([](auto&, bool&) {}));
    EXPECT_EQ(store_test::SetAside(File()).size(), 1u);
    // The same object goes on working: it has opened a fresh file by itself, and the caller need
    // not build a new one.
    EXPECT_TRUE(db->InsertInfo(Info("UIN-4", "fresh")));
    CLocalFirmwareDB::info_row info;
    EXPECT_EQ(db->SelectInfo("UIN-4", info), 1);
    EXPECT_EQ(db->SelectInfo("UIN-1", info), 0);
}

// A file that cannot be set aside (here its name leaves no room for the
// suffix) is opened again as it is: the intact table still answers, and
// only what reads the damage fails.
TEST_F(LocalFirmwareDBTest, DamagedFileThatCannotBeSetAsideStaysOpenForWhatIsIntact) {
    // The name is 244 characters long. A suffix such as ".damaged-20250101-000000" adds 24 and
    // makes 268, more than the 255 that common file systems allow, while "-wal" and "-shm" still
    // fit.
    std::string name(240, 'z');
    name += ".bin";
    const std::filesystem::path file = folder_.Path() / name;
    const auto open = [&] {
        return std::make_unique<CLocalFirmwareDB>(folder_.WidePath(name), &log_);
    };
    struct Case {
        const char* what;
        bool foundAtOpen;
    };
    for (const Case& c : {Case{"damage found at open", true}, Case{"damage found later", false}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder_.Path());
        std::filesystem::create_directories(folder_.Path());
        log_.Forget();
        auto db = open();
        ASSERT_TRUE(db->InsertInfo(Info("UIN-1", "prepared offline")));
        ASSERT_TRUE(db->InsertBinaryObject(Object(7, {1, 2, 3})));
        // To be found at opening, the damage must be done with the store closed, and the store is
        // opened again after it. In the other case it stays open, and the select below is the
        // first to meet the damage.
        if (c.foundAtOpen) db.reset();
        store_test::DamageTable(file, "table_2");
        if (c.foundAtOpen) db = open();

        CLocalFirmwareDB::binary_object_row object;
        // An object that cannot be read gives 0, the same answer as one that was not stored.
        EXPECT_EQ(db->SelectBinaryObject(7, object), 0);
        EXPECT_TRUE(log_.HasWarningContaining("cannot be moved"));
        EXPECT_TRUE(std::filesystem::exists(file));
        CLocalFirmwareDB::info_row info;
        EXPECT_EQ(db->SelectInfo("UIN-1", info), 1);
        EXPECT_EQ(info.field_3, B("prepared offline"));
        // To move the file the database has to be closed first. This checks that it was opened
        // again after the move failed.
        EXPECT_FALSE(log_.HasWarningContaining("Database not open"));
    }
}

// Every finding sets the whole store aside; a store damaged again and again
// must not fill the disk with copies.
TEST_F(LocalFirmwareDBTest, OnlyTheLatestSetAsideCopyIsKept) {
    // This name has the form of a set-aside copy but belongs to another file. Removing older
    // copies must go by the full "zuv1.bin.damaged-" start and leave it alone.
    const std::filesystem::path unrelated = folder_.Path() / "other.bin.damaged-20250101-000000";
    std::ofstream(unrelated) << "not ours";
    auto db = Open();
    for (const char* key : {"UIN-1", "UIN-2", "UIN-3"}) {
        SCOPED_TRACE(key);
        // The insert goes into the fresh file that the round before has left, so each round
        // damages a new store holding a single row.
        ASSERT_TRUE(db->InsertInfo(Info(key, "reply")));
        store_test::DamageTable(File(), "table_1");
        const std::string damaged = ReadAll(File());
        EXPECT_FALSE(db->SelectInfoAndProcessData([](auto&, bool&) {}));
        const auto aside = store_test::SetAside(File());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadAll(aside.front()), damaged);
        const std::string kept = aside.front().filename().string();
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
            const std::string entryName = entry.path().filename().string();
            if (!entryName.starts_with("zuv1.bin.damaged-")) continue;
            // A kept copy may have its own log and shared-memory files beside it. Anything else
            // with this prefix would be left over from an earlier round.
            EXPECT_TRUE(entryName == kept || entryName == kept + "-wal" ||
                        entryName == kept + "-shm")
                << entryName << " is left beside " << kept;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(unrelated));
}

TEST_F(LocalFirmwareDBTest, WalkEndsAtTheFirstFailureOfWhatItsVisitorDoes) {
    auto db = Open();
    for (const char* key : {"A", "B", "C"}) ASSERT_TRUE(db->InsertInfo(Info(key, "reply")));
    ASSERT_EQ(RawDb(File()).Exec("CREATE TRIGGER refuse BEFORE DELETE ON table_1 "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);

    int visited = 0;
    // The visitor neither sets its stop flag nor throws; it just sees its delete fail. The walk
    // has to notice that failure itself and end after one of three rows, since a row that cannot
    // be deleted would otherwise keep coming up.
    EXPECT_FALSE(db->SelectInfoAndProcessData([&](CLocalFirmwareDB::info_row& row, bool&) {
        ++visited;
        EXPECT_FALSE(db->DeleteInfo(row.field_1));
    }));
    EXPECT_EQ(visited, 1);
    EXPECT_TRUE(log_.HasWarningContaining("DeleteInfo() - ex: "));
    EXPECT_TRUE(store_test::SetAside(File()).empty()) << "a refused delete is no damage";
}

TEST_F(LocalFirmwareDBTest, FileThatCannotBeOpenedAnswersDatabaseNotOpen) {
    CLocalFirmwareDB db(folder_.WidePath("missing-folder/zuv1.bin"), &log_);
    EXPECT_TRUE(log_.HasWarningContaining("CLocalFirmwareDB() - failed to open db file: "));
    EXPECT_FALSE(db.InsertInfo(Info("UIN-1", "reply")));
    EXPECT_TRUE(
        log_.HasWarningContaining("InsertInfo() - ex: CPPSQLITE_ERROR [1000]: Database not open"));
    // An empty delete touches nothing, so it succeeds even here.
    EXPECT_TRUE(db.DeleteBinaryObjects({}));
}

TEST_F(LocalFirmwareDBTest, BytesAreStoredAsUpperCaseHexAndNullReadsAsNoBytes) {
    auto db = Open();
    ASSERT_TRUE(db->InsertBinaryObject(Object(5, {0x00, 0xAB, 0x10, 0xFF})));
    RawDb raw(File());
    // Two digits for each byte, with leading zeros kept: four bytes give eight characters, and the
    // zero byte becomes "00" where raw text would end.
    EXPECT_THAT(raw.Column("SELECT field_2 FROM table_2"), ::testing::ElementsAre("00AB10FF"));

    // Names field_1 alone, so the other columns of the row are NULL.
    ASSERT_EQ(raw.Exec("INSERT INTO table_1 (field_1) VALUES ('bare')"), SQLITE_OK);
    // Filled beforehand, so that a NULL column which was skipped instead of emptied would show up
    // as "old".
    CLocalFirmwareDB::info_row info{"x", B("old"), B("old"), B("old")};
    EXPECT_GT(db->SelectInfo("bare", info), 0);
    EXPECT_EQ(info.field_1, "bare");
    EXPECT_TRUE(info.field_2.empty());
    EXPECT_TRUE(info.field_4.empty());
}

TEST_F(LocalFirmwareDBTest, KeysFindTheirRowsAndUpdatesKeepTheRowId) {
    auto db = Open();
    EXPECT_EQ(db->FindBinaryObject(9), 0);
    ASSERT_TRUE(db->InsertBinaryObject(Object(8, {8})));
    ASSERT_TRUE(db->InsertBinaryObject(Object(9, {9})));
    const std::int64_t rowId = db->FindBinaryObject(9);
    // The second row has id 2 although its object id is 9: the result is the row's own id, not the
    // key.
    EXPECT_EQ(rowId, 2);

    EXPECT_TRUE(db->UpdateBinaryObject({9, {9, 9}, B("490001")}));
    // Changes the hour alone; the bytes written by the update before it must still be there.
    EXPECT_TRUE(db->UpdateBinaryObjectCreationTime(9, B("490005")));
    CLocalFirmwareDB::binary_object_row object;
    EXPECT_EQ(db->SelectBinaryObject(9, object), rowId);
    EXPECT_EQ(object.field_2, (Bytes{9, 9}));
    EXPECT_EQ(object.field_3, B("490005"));
    EXPECT_TRUE(db->UpdateBinaryObject({42, {1}, B("1")}));  // no such row: still executed

    // Object ids are 32-bit unsigned values widened without sign.
    ASSERT_TRUE(db->InsertBinaryObject(Object(0xFFFFFFFFLL, {1})));
    EXPECT_GT(db->FindBinaryObject(0xFFFFFFFFLL), 0);

    ASSERT_TRUE(db->InsertInfo(Info("A", "first")));
    ASSERT_TRUE(db->InsertInfo(Info("B", "second")));
    EXPECT_TRUE(db->DeleteInfo("A"));
    // Deleting a key that has no row is a success, as the row is absent afterwards either way.
    EXPECT_TRUE(db->DeleteInfo("never stored"));
    CLocalFirmwareDB::info_row info;
    EXPECT_EQ(db->SelectInfo("A", info), 0);
    // B keeps the id 2 it got at its insert; the deletion of A does not renumber it.
    EXPECT_EQ(db->SelectInfo("B", info), 2);

    // Two rows for one key exist only after outside edits: the first one answers.
    ASSERT_TRUE(db->InsertInfo(Info("B", "later")));
    EXPECT_EQ(db->SelectInfo("B", info), 2);
    EXPECT_EQ(info.field_3, B("second"));
}

TEST_F(LocalFirmwareDBTest, KeysAreValuesNeverSqlText) {
    auto db = Open();
    // Pasted between quotes, this key would turn the condition into field_1 = 'x' OR '1'='1',
    // which holds for each row, and the delete would take "plain" along. Passed as a value it
    // matches its own row alone.
    const std::string key = "x' OR '1'='1";
    ASSERT_TRUE(db->InsertInfo(Info("plain", "reply")));
    ASSERT_TRUE(db->InsertInfo(Info(key, "reply")));
    EXPECT_TRUE(db->DeleteInfo(key));
    CLocalFirmwareDB::info_row info;
    EXPECT_EQ(db->SelectInfo("plain", info), 1);
}

TEST_F(LocalFirmwareDBTest, StampWalkGivesKeysAndHoursWithoutTheObjectBytes) {
    auto db = Open();
    CLocalFirmwareDB::binary_object_row row;
    row.field_1 = 7;
    row.field_2 = {1, 2, 3};
    row.field_3 = B("493000");
    ASSERT_TRUE(db->InsertBinaryObject(row));
    int calls = 0;
    EXPECT_TRUE(db->SelectBinaryObjectStampsAndProcessData(
        [&](CLocalFirmwareDB::binary_object_row& r, bool&) {
            ++calls;
            EXPECT_EQ(r.field_1, 7);
            // The bytes are left out although the row holds three, so a pass that needs only the
            // ages does not load the objects.
            EXPECT_TRUE(r.field_2.empty());
            EXPECT_EQ(r.field_3, B("493000"));
        }));
    EXPECT_EQ(calls, 1);
}

TEST_F(LocalFirmwareDBTest, WalkGoesOnWithTheRowsLeftWhenTheVisitorDeletes) {
    auto db = Open();
    for (std::int64_t id = 1; id <= 5; ++id) ASSERT_TRUE(db->InsertBinaryObject(Object(id, {1})));

    std::vector<std::int64_t> visited;
    EXPECT_TRUE(
        db->SelectBinaryObjectsAndProcessData([&](CLocalFirmwareDB::binary_object_row& row, bool&) {
            visited.push_back(row.field_1);
            EXPECT_TRUE(db->DeleteBinaryObject(row.field_1));
            // At row 2 the visitor also deletes a row still ahead. The walk must then go from 3 to
            // 5 and not hand out row 4 from a result read earlier.
            if (row.field_1 == 2) {
                EXPECT_TRUE(db->DeleteBinaryObject(4));
            }
        }));
    EXPECT_THAT(visited, ::testing::ElementsAre(1, 2, 3, 5));
    EXPECT_TRUE(RawDb(File()).Column("SELECT id FROM table_2").empty());

    for (const char* key : {"A", "B", "C"}) ASSERT_TRUE(db->InsertInfo(Info(key, "reply")));
    std::vector<std::string> keys;
    EXPECT_TRUE(db->SelectInfoAndProcessData([&](CLocalFirmwareDB::info_row& row, bool&) {
        keys.push_back(row.field_1);
        EXPECT_EQ(row.field_2, B(row.field_1));
        EXPECT_TRUE(db->DeleteInfo(row.field_1));
    }));
    EXPECT_THAT(keys, ::testing::ElementsAre("A", "B", "C"));
}

TEST_F(LocalFirmwareDBTest, WalkEndsWhenTheVisitorStopsOrThrows) {
    auto db = Open();
    for (std::int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(db->InsertBinaryObject(Object(id, {1})));

    // Gives the info walks below a row to visit; over an empty table neither the throwing visitor
    // nor the null one would be put to the test.
    ASSERT_TRUE(db->InsertInfo(Info("A", "reply")));

    int calls = 0;
    // The flag is false after the first row and true after the second, so the third is not
    // visited. Stopping early is the visitor's choice and no failure, hence true.
    EXPECT_TRUE(
        db->SelectBinaryObjectsAndProcessData([&](auto&, bool& stop) { stop = ++calls == 2; }));
    EXPECT_EQ(calls, 2);

    EXPECT_FALSE(db->SelectBinaryObjectsAndProcessData(
        [](auto&, bool&) { throw std::runtime_error("visitor"); }));
    EXPECT_TRUE(log_.HasWarningContaining("SelectBinaryObjectsAndProcessData() - ex: visitor"));
    // An int is no std::exception and has no text to log, yet it must not leave the walk either.
    EXPECT_FALSE(db->SelectInfoAndProcessData([](auto&, bool&) { throw 42; }));
    EXPECT_TRUE(log_.HasWarningContaining("SelectInfoAndProcessData() - ex"));

    EXPECT_TRUE(db->SelectInfoAndProcessData(nullptr));
}

TEST_F(LocalFirmwareDBTest, DeletingManyObjectsTakesThemAllAndLeavesTheRest) {
    auto db = Open();
    std::set<std::int64_t> doomed;
    // One transaction around the inserts spares a commit for each of the thousand rows.
    ASSERT_TRUE(db->BeginTransaction());
    for (std::int64_t id = 1; id <= 1000; ++id) {
        ASSERT_TRUE(db->InsertBinaryObject(Object(id, {1})));
        // The ids divisible by 10 stay: 900 of the 1000 are deleted and 100 are left, among them
        // 1000, the very last.
        if (id % 10 != 0) doomed.insert(id);
    }
    ASSERT_TRUE(db->CommitTransaction());
    EXPECT_TRUE(db->DeleteBinaryObjects(doomed));
    EXPECT_EQ(RawDb(File()).Column("SELECT COUNT(*) FROM table_2"),
              std::vector<std::string>{"100"});
    EXPECT_GT(db->FindBinaryObject(1000), 0);
    EXPECT_EQ(db->FindBinaryObject(999), 0);
}

TEST_F(LocalFirmwareDBTest, DeletingManyObjectsIsAllOrNothing) {
    auto db = Open();
    std::set<std::int64_t> ids;
    ASSERT_TRUE(db->BeginTransaction());
    for (std::int64_t id = 1; id <= 600; ++id) {
        ASSERT_TRUE(db->InsertBinaryObject(Object(id, {1})));
        ids.insert(id);
    }
    ASSERT_TRUE(db->CommitTransaction());
    // A row in a later batch refuses to go: the earlier batches must come back.
    ASSERT_EQ(
        RawDb(File()).Exec("CREATE TRIGGER keep BEFORE DELETE ON table_2 WHEN old.field_1 = 550 "
                           "BEGIN SELECT RAISE(ABORT, 'kept'); END"),
        SQLITE_OK);
    // A single refused row out of 600 fails the whole call.
    EXPECT_FALSE(db->DeleteBinaryObjects(ids));
    EXPECT_TRUE(
        log_.HasWarningContaining("Zuv::Service::CLocalFirmwareDB::DeleteBinaryObjects() - ex: "));
    EXPECT_EQ(RawDb(File()).Column("SELECT COUNT(*) FROM table_2"),
              std::vector<std::string>{"600"});
}

TEST_F(LocalFirmwareDBTest, TransactionTakesEffectOnlyWhenCommitted) {
    auto db = Open();
    ASSERT_TRUE(db->BeginTransaction());
    ASSERT_TRUE(db->InsertInfo(Info("A", "rolled back")));
    ASSERT_TRUE(db->InsertBinaryObject(Object(1, {1})));
    // Both inserts go back together, so neither table may show its row afterwards.
    db->RollbackTransaction();
    CLocalFirmwareDB::info_row info;
    EXPECT_EQ(db->SelectInfo("A", info), 0);
    EXPECT_EQ(db->FindBinaryObject(1), 0);

    ASSERT_TRUE(db->BeginTransaction());
    ASSERT_TRUE(db->InsertInfo(Info("B", "kept")));
    ASSERT_TRUE(db->InsertBinaryObject(Object(2, {1})));
    // SQLite refuses a BEGIN inside an open transaction, so this call, which is all or nothing by
    // itself, must also work within the caller's transaction and leave the commit to the caller.
    ASSERT_TRUE(db->DeleteBinaryObjects({2}));  // nests inside the open transaction
    ASSERT_TRUE(db->CommitTransaction());
    // A separate connection sees committed data only, so finding B here proves that the commit
    // reached the file; A was rolled back and is missing.
    EXPECT_EQ(RawDb(File()).Column("SELECT field_1 FROM table_1"), std::vector<std::string>{"B"});
    EXPECT_EQ(db->FindBinaryObject(2), 0);
}

}  // namespace
