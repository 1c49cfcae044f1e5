// Thin C++ classes over libsqlite3: a connection, a forward-only result set and
// the one exception type that every failure of the two throws. No locking,
// caching or retry beyond SQLite's busy timeout: callers serialise their use of
// a connection and the queries made on it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Code of the wrapper's own errors, beside SQLite's result codes.
constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Exception : public std::exception {
public:
    // The text is "<code name> [<code>]", followed by ": <message>" when a
    // message is given (a null message means none).
    explicit CppSQLite3Exception(int errorCode, const char* message = nullptr);

    const char* what() const noexcept override { return m_text.c_str(); }
    int ErrorCode() const noexcept { return m_errorCode; }

private:
    int m_errorCode;
    std::string m_text;
};

// A value bound to a positional parameter: a 64-bit integer or a narrow (UTF-8) text.
using CppSQLite3Value = std::variant<std::int64_t, std::string>;
using CppSQLite3Values = std::vector<CppSQLite3Value>;

class CppSQLite3Query {
public:
    CppSQLite3Query() = default;
    CppSQLite3Query(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query(const CppSQLite3Query&) = delete;
    CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
    virtual ~CppSQLite3Query();

    bool IsEof() const;
    void NextRow();

    int FieldIndex(const char* name) const;
    int GetFieldType(int column) const;
    std::int64_t GetInt64Field(int column) const;
    // Valid until the next step: the empty text (or the default) for NULL.
    const char* GetTextField(int column) const;
    const char* GetTextField(int column, const char* nullDefault) const;

    void Finalize();

private:
    friend class CppSQLite3DB;
    // Takes over a prepared statement that has been stepped once.
    CppSQLite3Query(sqlite3* db, sqlite3_stmt* statement, bool eof);

    void checkStatement() const;
    void checkColumn(int column) const;
    const char* errorMessage() const;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    bool m_eof = true;
    int m_columnCount = 0;
    bool m_ownsStatement = false;
};

// `name` as an SQL identifier: in double quotes, each double quote inside
// doubled. A name taken from data can then only ever name a table or column,
// whatever it holds and whether or not it is an SQL word.
std::string CppSQLite3QuotedIdentifier(const std::string& name);

class CppSQLite3DB {
public:
    CppSQLite3DB() = default;
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
    virtual ~CppSQLite3DB();

    // Opens (creating when missing) the database at a UTF-8 path.
    void Open(const char* path);
    void Close();

    // Runs statements without values (CREATE TABLE, DROP TABLE); returns the changed rows.
    int ExecDML(const char* sql);
    // Runs one statement with its values bound in order; returns the changed rows.
    int ExecDML(const char* sql, const CppSQLite3Values& values);
    CppSQLite3Query ExecQuery(const char* sql, const CppSQLite3Values& values = {});
    // The caller owns the statement (sqlite3_finalize).
    sqlite3_stmt* Compile(const char* sql);

private:
    void checkOpen() const;
    // Binds the values; on failure finalizes the statement and throws.
    void bindOrThrow(sqlite3_stmt* statement, const CppSQLite3Values& values);
    // Finalizes a statement whose step failed and throws its error.
    [[noreturn]] void throwStepFailure(sqlite3_stmt* statement, int stepResult);

    sqlite3* m_db = nullptr;
    int m_busyTimeoutMs = 60000;
};
