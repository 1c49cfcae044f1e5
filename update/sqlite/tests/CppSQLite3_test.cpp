// The SQLite wrapper against real database files in a fresh folder per test.
#include "update/sqlite/CppSQLite3.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;

namespace {

// Runs the call and returns the text of the wrapper exception it throws.
std::string ThrownText(const std::function<void()>& call) {
    // An exception of another type is not caught here, so it leaves the helper and fails the
    // running test instead of being compared as text.
    try {
        call();
    } catch (const CppSQLite3Exception& e) {
        return e.what();
    }
    // Returned when the call did not throw. No wrapper text looks like this, so an unexpected
    // success shows up as a plain mismatch in the caller's EXPECT_EQ.
    return "<no exception>";
}

class SqliteWrapperTest : public ::testing::Test {
protected:
    // Tests that need a closed connection or an empty database do not call this. id is the INTEGER
    // PRIMARY KEY, so a repeated id fails as a UNIQUE violation on t.id.
    void OpenWithTable() {
        db_.Open(path_.c_str());
        db_.ExecDML("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, size INTEGER)");
    }

    // The order of these members matters: dir_ is built from sandbox_ and path_ from dir_.
    // Destruction runs backwards, so db_ goes before the folder that holds its file.
    platform::testing::TestSandbox sandbox_{"kelm-sqlite"};
    const fs::path dir_ = sandbox_.Path();
    const std::string path_ = (dir_ / "test.db").string();
    CppSQLite3DB db_;
};

}  // namespace

// The message is left out only for a null pointer. An empty one still adds the colon and space, as
// the second 1000 row shows.
TEST(SqliteExceptionTest, TextIsCodeNameCodeAndOptionalMessage) {
    struct Case {
        int code;
        const char* message;
        const char* text;
    };
    // Names are given for exact codes. 266 is 1 * 256 + 10, an extended form of code 10, and is
    // not reduced to the name of 10. Code that must tell failures apart therefore uses ErrorCode()
    // and masks it with 0xFF, as CLocalFirmwareDB does.
    const Case cases[] = {
        {0, nullptr, "SQLITE_OK [0]"},
        {1, "no such table: x", "SQLITE_ERROR [1]: no such table: x"},
        {19, "UNIQUE constraint failed", "SQLITE_CONSTRAINT [19]: UNIQUE constraint failed"},
        {25, nullptr, "SQLITE_RANGE [25]"},
        {26, nullptr, "UNKNOWN_ERROR [26]"},
        {99, "x", "UNKNOWN_ERROR [99]: x"},
        {100, nullptr, "SQLITE_ROW [100]"},
        {101, nullptr, "SQLITE_DONE [101]"},
        {1000, "Database not open", "CPPSQLITE_ERROR [1000]: Database not open"},
        {1000, "", "CPPSQLITE_ERROR [1000]: "},
        {-1, nullptr, "UNKNOWN_ERROR [-1]"},
        {266, nullptr, "UNKNOWN_ERROR [266]"},  // extended codes have no name of their own
    };
    for (const Case& c : cases) {
        const CppSQLite3Exception e(c.code, c.message);
        EXPECT_STREQ(e.what(), c.text) << c.code;
        EXPECT_EQ(e.ErrorCode(), c.code);
    }
}

TEST(SqliteExceptionTest, CopiesKeepCodeAndText) {
    const CppSQLite3Exception original(5, "database is locked");
    const CppSQLite3Exception copy = original;
    EXPECT_EQ(copy.ErrorCode(), 5);
    EXPECT_STREQ(copy.what(), "SQLITE_BUSY [5]: database is locked");
    // CLocalFirmwareDB logs what() from handlers that catch std::exception, so the full text must
    // also come through the base class.
    const std::exception& base = copy;
    EXPECT_STREQ(base.what(), "SQLITE_BUSY [5]: database is locked");
}

// db_ starts out closed. Table x does not exist either, yet the answer is about the connection:
// that check comes before SQLite sees the statement. 1000 is the wrapper's own code.
TEST_F(SqliteWrapperTest, CallsOnAClosedConnectionThrowDatabaseNotOpen) {
    const std::string expected = "CPPSQLITE_ERROR [1000]: Database not open";
    EXPECT_EQ(ThrownText([&] { db_.ExecDML("CREATE TABLE x (a)"); }), expected);
    EXPECT_EQ(ThrownText([&] { db_.ExecDML("INSERT INTO x VALUES (?)", {1}); }), expected);
    EXPECT_EQ(ThrownText([&] { db_.ExecQuery("SELECT 1"); }), expected);
    EXPECT_EQ(ThrownText([&] { db_.Compile("SELECT 1"); }), expected);

    OpenWithTable();
    db_.Close();
    db_.Close();  // a second close does nothing
    // Table t is in the file by now, so this failure comes from the closed connection alone.
    EXPECT_EQ(ThrownText([&] { db_.ExecQuery("SELECT * FROM t"); }), expected);
}

TEST_F(SqliteWrapperTest, OpenCreatesTheFileAndReportsAnUnopenablePath) {
    db_.Open(path_.c_str());
    EXPECT_TRUE(fs::exists(path_));

    CppSQLite3DB other;
    // SQLite makes a missing file but not a missing folder, so one absent level in the path is
    // enough for code 14.
    const std::string missingFolder = (dir_ / "no-such-folder" / "x.db").string();
    EXPECT_EQ(ThrownText([&] { other.Open(missingFolder.c_str()); }),
              "SQLITE_CANTOPEN [14]: unable to open database file");
    // The failed open left no half-open connection behind.
    EXPECT_EQ(ThrownText([&] { other.ExecQuery("SELECT 1"); }),
              "CPPSQLITE_ERROR [1000]: Database not open");
}

TEST_F(SqliteWrapperTest, BoundValuesRoundTripAndNullsGiveDefaults) {
    OpenWithTable();
    // Pasted into the SQL text, the single quote would end the literal and the rest would be read
    // as SQL. The last two bytes are one UTF-8 character, which must come back unchanged.
    const std::string awkward = "O'Brien \"; DROP TABLE t; --\xD0\x9F";
    // 5000000000 is above 2^32 (4294967296). Cut to 32 bits anywhere on the way in or out, it
    // would come back as 705032704.
    EXPECT_EQ(db_.ExecDML("INSERT INTO t (id, name, size) VALUES (?, ?, ?)",
                          {std::int64_t{7}, awkward, std::int64_t{5000000000}}),
              1);
    // The value is a plain int here, where the row above bound std::int64_t. name and size are not
    // given and stay NULL for the second half of the test.
    EXPECT_EQ(db_.ExecDML("INSERT INTO t (id) VALUES (?)", {8}), 1);

    CppSQLite3Query q =
        db_.ExecQuery("SELECT id, name, size FROM t WHERE id >= ? ORDER BY id", {7});
    // ExecQuery already stands on the first row, so fields are read before any NextRow. This is
    // why loops over a query test IsEof first and call NextRow last.
    ASSERT_FALSE(q.IsEof());
    EXPECT_EQ(q.GetInt64Field(0), 7);
    EXPECT_EQ(q.GetFieldType(1), SQLITE_TEXT);
    EXPECT_EQ(std::string(q.GetTextField(1)), awkward);
    EXPECT_EQ(q.GetInt64Field(2), 5000000000);

    q.NextRow();
    ASSERT_FALSE(q.IsEof());
    // For a NULL column the getters give the default: an empty text, the caller's fallback, or 0.
    // GetFieldType is what tells such a NULL from a stored empty text or zero.
    EXPECT_EQ(q.GetFieldType(1), SQLITE_NULL);
    EXPECT_STREQ(q.GetTextField(1), "");
    EXPECT_STREQ(q.GetTextField(1, "fallback"), "fallback");
    EXPECT_EQ(q.GetInt64Field(2), 0);

    q.NextRow();
    EXPECT_TRUE(q.IsEof());
}

TEST_F(SqliteWrapperTest, ChangesCountTheRowsOfTheStatement) {
    OpenWithTable();
    for (int id = 1; id <= 3; ++id) db_.ExecDML("INSERT INTO t (id, size) VALUES (?, 1)", {id});
    // The count belongs to this one statement and is not a running total: of ids 1, 2 and 3, two
    // are above 1. The DELETE below has no WHERE and still reports its 3 rows.
    EXPECT_EQ(db_.ExecDML("UPDATE t SET size = ? WHERE id > ?", {std::int64_t{2}, std::int64_t{1}}),
              2);
    EXPECT_EQ(db_.ExecDML("DELETE FROM t"), 3);
}

TEST_F(SqliteWrapperTest, AnEmptyResultIsAtItsEndAndItsColumnsReadAsNull) {
    OpenWithTable();
    CppSQLite3Query q = db_.ExecQuery("SELECT id, name FROM t WHERE id = ?", {42});
    EXPECT_TRUE(q.IsEof());
    // Without a row, a column that the statement has reads as NULL instead of throwing. FieldIndex
    // depends on the statement's columns, not on a row, so it works here too.
    EXPECT_EQ(q.GetFieldType(0), SQLITE_NULL);
    EXPECT_STREQ(q.GetTextField(1), "");
    EXPECT_EQ(q.GetInt64Field(0), 0);
    EXPECT_EQ(q.FieldIndex("name"), 1);
}

TEST_F(SqliteWrapperTest, FieldIndexMatchesNamesExactly) {
    OpenWithTable();
    CppSQLite3Query q = db_.ExecQuery("SELECT id, name, name AS id FROM t");
    EXPECT_EQ(q.FieldIndex("id"), 0);  // the first of two columns with the name
    EXPECT_EQ(q.FieldIndex("name"), 1);
    const std::string badName = "CPPSQLITE_ERROR [1000]: Invalid field name requested";
    // SQL treats ID and id as the same column, but this look-up compares letter case. Callers must
    // spell a name as the result does.
    EXPECT_EQ(ThrownText([&] { q.FieldIndex("ID"); }), badName);
    EXPECT_EQ(ThrownText([&] { q.FieldIndex("missing"); }), badName);
    EXPECT_EQ(ThrownText([&] { q.FieldIndex(nullptr); }), badName);

    // A DELETE run as a query gives a result with no columns, so no name can match.
    CppSQLite3Query noColumns = db_.ExecQuery("DELETE FROM t");
    EXPECT_EQ(ThrownText([&] { noColumns.FieldIndex("id"); }), badName);
}

TEST_F(SqliteWrapperTest, ColumnIndexesOutsideTheResultAreRefused) {
    OpenWithTable();
    db_.ExecDML("INSERT INTO t (id) VALUES (1)");
    CppSQLite3Query q = db_.ExecQuery("SELECT id, name FROM t");
    const std::string badIndex = "CPPSQLITE_ERROR [1000]: Invalid field index requested";
    // With two columns the valid indexes are 0 and 1, so -1 and 2 are the nearest values outside
    // on either side.
    for (int column : {-1, 2, 1000}) {
        EXPECT_EQ(ThrownText([&] { q.GetFieldType(column); }), badIndex) << column;
        EXPECT_EQ(ThrownText([&] { q.GetInt64Field(column); }), badIndex) << column;
        EXPECT_EQ(ThrownText([&] { q.GetTextField(column); }), badIndex) << column;
        // The fallback stands in for a NULL value, not for a bad index.
        EXPECT_EQ(ThrownText([&] { q.GetTextField(column, "d"); }), badIndex) << column;
    }
    EXPECT_EQ(q.GetInt64Field(0), 1);  // the query is still usable
}

TEST_F(SqliteWrapperTest, AFinalizedQueryRefusesEveryOperation) {
    OpenWithTable();
    db_.ExecDML("INSERT INTO t (id) VALUES (1)");
    CppSQLite3Query q = db_.ExecQuery("SELECT id FROM t");
    // The query stood on a row, so the refusals below come from the missing statement and not from
    // an empty result.
    q.Finalize();
    q.Finalize();  // nothing left to finalize

    const std::string noStatement = "CPPSQLITE_ERROR [1000]: Null Virtual Machine pointer";
    EXPECT_EQ(ThrownText([&] { q.IsEof(); }), noStatement);
    EXPECT_EQ(ThrownText([&] { q.NextRow(); }), noStatement);
    EXPECT_EQ(ThrownText([&] { q.FieldIndex("id"); }), noStatement);
    // The statement is checked before the index.
    EXPECT_EQ(ThrownText([&] { q.GetFieldType(5); }), noStatement);
    EXPECT_EQ(ThrownText([&] { q.GetInt64Field(0); }), noStatement);
    EXPECT_EQ(ThrownText([&] { q.GetTextField(0); }), noStatement);

    // A query that never had a statement answers like a finalized one.
    CppSQLite3Query empty;
    EXPECT_EQ(ThrownText([&] { empty.IsEof(); }), noStatement);

    CppSQLite3Query moved = db_.ExecQuery("SELECT id FROM t");
    // The move hands over the statement with its position: target still reads row 1 without being
    // run again, and moved is left like a finalized query. It is read after the move on purpose.
    CppSQLite3Query target = std::move(moved);
    EXPECT_EQ(ThrownText([&] { moved.IsEof(); }), noStatement);
    EXPECT_EQ(target.GetInt64Field(0), 1);
}

TEST_F(SqliteWrapperTest, AFailedBindReportsItsOwnError) {
    OpenWithTable();
    const std::string range = "SQLITE_RANGE [25]: column index out of range";
    // There is one placeholder for two values. The first bind works and the second is out of
    // range, and the call must throw before the statement runs, which the count of 0 below
    // confirms.
    EXPECT_EQ(ThrownText([&] { db_.ExecDML("INSERT INTO t (id) VALUES (?)", {1, 2}); }), range);
    EXPECT_EQ(ThrownText([&] { db_.ExecQuery("SELECT * FROM t WHERE id = ?", {1, "x"}); }), range);
    EXPECT_EQ(db_.ExecQuery("SELECT count(*) FROM t").GetInt64Field(0), 0);
    // Neither failure left a statement open: the connection closes.
    db_.Close();
}

TEST_F(SqliteWrapperTest, StatementErrorsCarrySqlitesCodeAndMessage) {
    OpenWithTable();
    db_.ExecDML("INSERT INTO t (id) VALUES (1)");
    // The code is the primary 19. An extended constraint code would print as UNKNOWN_ERROR, as 266
    // does in the exception test.
    EXPECT_EQ(ThrownText([&] { db_.ExecDML("INSERT INTO t (id) VALUES (?)", {1}); }),
              "SQLITE_CONSTRAINT [19]: UNIQUE constraint failed: t.id");
    EXPECT_EQ(ThrownText([&] { db_.ExecDML("CREATE TABLE t (a)"); }),
              "SQLITE_ERROR [1]: table t already exists");
    EXPECT_EQ(ThrownText([&] { db_.ExecDML("BOGUS STATEMENT"); }),
              "SQLITE_ERROR [1]: near \"BOGUS\": syntax error");
    EXPECT_EQ(ThrownText([&] { db_.ExecQuery("SELECT * FROM missing"); }),
              "SQLITE_ERROR [1]: no such table: missing");
    EXPECT_EQ(ThrownText([&] { db_.Compile("SELECT nosuch FROM t"); }),
              "SQLITE_ERROR [1]: no such column: nosuch");
    // Close throws while a statement is open, so getting through it shows that none of the failed
    // calls above left one behind.
    db_.Close();
}

TEST_F(SqliteWrapperTest, AStepErrorWhileIteratingEndsTheQuery) {
    OpenWithTable();
    for (int id = 1; id <= 2; ++id) db_.ExecDML("INSERT INTO t (id) VALUES (?)", {id});
    // abs() of the smallest integer fails at run time, on the second row only.
    CppSQLite3Query q = db_.ExecQuery(
        "SELECT CASE WHEN id = 2 THEN abs(-9223372036854775807 - 1) ELSE id END FROM t ORDER BY "
        "id");
    // id is the table's own row order, so nothing is sorted beforehand and the second row is not
    // computed until NextRow. The first row therefore reads normally.
    EXPECT_EQ(q.GetInt64Field(0), 1);
    EXPECT_EQ(ThrownText([&] { q.NextRow(); }), "SQLITE_ERROR [1]: integer overflow");
    // The failed step has already finalized the statement, so the owner need not do so before
    // closing. A loop on IsEof and NextRow ends by the exception, not by reaching the end.
    EXPECT_EQ(ThrownText([&] { q.IsEof(); }),
              "CPPSQLITE_ERROR [1000]: Null Virtual Machine pointer");
    db_.Close();
}

TEST_F(SqliteWrapperTest, CloseIsRefusedWhileAStatementIsOpen) {
    OpenWithTable();
    // Compile returns a raw statement that belongs to the caller. Until sqlite3_finalize is called
    // on it, the connection cannot be closed.
    sqlite3_stmt* statement = db_.Compile("SELECT * FROM t");
    EXPECT_EQ(ThrownText([&] { db_.Close(); }), "CPPSQLITE_ERROR [1000]: Unable to close database");
    // The connection is kept and still answers.
    EXPECT_TRUE(db_.ExecQuery("SELECT * FROM t").IsEof());
    sqlite3_finalize(statement);
    db_.Close();
}

TEST_F(SqliteWrapperTest, ASecondOpenReplacesTheFirstConnection) {
    OpenWithTable();
    const std::string otherPath = (dir_ / "other.db").string();
    // There is no Close before this. The error below is a missing table and not "Database not
    // open", so the new connection is live and reads the new, empty file.
    db_.Open(otherPath.c_str());
    EXPECT_EQ(ThrownText([&] { db_.ExecQuery("SELECT * FROM t"); }),
              "SQLITE_ERROR [1]: no such table: t");
}

// Names from data: SQL words, leading digits, quotes and statement text each
// name one table of exactly that name, and never change the statement.
TEST_F(SqliteWrapperTest, AQuotedIdentifierOnlyEverNamesATable) {
    // The plain Open leaves out table t, so sqlite_master will list just the names created below.
    db_.Open(path_.c_str());
    // y is read back after the name that contains DROP TABLE y, so finding it at the end shows
    // that this text was not run as a statement.
    const std::vector<std::string> names = {
        "order", "group", "1eng", "a\"b", "x\"; DROP TABLE y; --", "y"};
    for (const std::string& name : names) {
        // A placeholder can stand for a value but not for a table name, so the name has to go into
        // the SQL text and needs quoting. The same name as a row value is bound.
        const std::string table = CppSQLite3QuotedIdentifier(name);
        db_.ExecDML(("CREATE TABLE " + table + " (v TEXT)").c_str());
        db_.ExecDML(("INSERT INTO " + table + " VALUES (?)").c_str(), {name});
    }
    // Ordering by rowid gives the order of creation, which lets the loop below compare the list
    // with names step by step.
    CppSQLite3Query tables =
        db_.ExecQuery("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    for (const std::string& name : names) {
        ASSERT_FALSE(tables.IsEof());
        EXPECT_EQ(tables.GetTextField(0), name);
        // This opens a second query while tables is still being walked. It is finalized at the end
        // of each pass.
        CppSQLite3Query row =
            db_.ExecQuery(("SELECT v FROM " + CppSQLite3QuotedIdentifier(name)).c_str());
        EXPECT_EQ(row.GetTextField(0), name);
        tables.NextRow();
    }
    EXPECT_TRUE(tables.IsEof());
}
