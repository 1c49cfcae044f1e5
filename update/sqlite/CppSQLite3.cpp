// The SQLite wrapper classes; see CppSQLite3.h.
#include "update/sqlite/CppSQLite3.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace {

// Wraps a SQLite connection and its prepared statements, and turns SQLite's error codes into
// CppSQLite3Exception. CppSQLite3DB compiles the SQL, binds the values and takes the first step.
// ExecDML then runs the statement to its end, while ExecQuery hands it to a CppSQLite3Query that
// already stands on the first row or at the end. A query keeps a plain pointer to the connection
// for its error texts, so it must not outlive it. Close also fails while a statement is still
// alive.
const char* const kSqliteCodeNames[] = {
    "SQLITE_OK",       "SQLITE_ERROR",   "SQLITE_INTERNAL", "SQLITE_PERM",     "SQLITE_ABORT",
    "SQLITE_BUSY",     "SQLITE_LOCKED",  "SQLITE_NOMEM",    "SQLITE_READONLY", "SQLITE_INTERRUPT",
    "SQLITE_IOERR",    "SQLITE_CORRUPT", "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN",
    "SQLITE_PROTOCOL", "SQLITE_EMPTY",   "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
    "SQLITE_MISMATCH", "SQLITE_MISUSE",  "SQLITE_NOLFS",    "SQLITE_AUTH",     "SQLITE_FORMAT",
    "SQLITE_RANGE",
};

const char* codeName(int code) {
    constexpr int kNamed = static_cast<int>(sizeof kSqliteCodeNames / sizeof kSqliteCodeNames[0]);
    // The array index is the result code, so the entries must stay in SQLite's numeric order: 5
    // gives SQLITE_BUSY and 25, the last, SQLITE_RANGE. Higher codes go to the switch, where 26
    // has no case and becomes UNKNOWN_ERROR.
    if (code >= 0 && code < kNamed) return kSqliteCodeNames[code];
    switch (code) {
        case SQLITE_ROW:
            return "SQLITE_ROW";
        case SQLITE_DONE:
            return "SQLITE_DONE";
        case CPPSQLITE_ERROR:
            return "CPPSQLITE_ERROR";
        default:
            return "UNKNOWN_ERROR";
    }
}

constexpr const char* kNotOpen = "Database not open";
constexpr const char* kNoStatement = "Null Virtual Machine pointer";
constexpr const char* kBadIndex = "Invalid field index requested";
constexpr const char* kBadName = "Invalid field name requested";
constexpr const char* kNoDb = "db pointer is null";

}  // namespace

// The message is copied into m_text, so the caller may free its source afterwards; ExecDML and
// Open depend on this. Code 5 with "database is locked" reads "SQLITE_BUSY [5]: database is
// locked".
CppSQLite3Exception::CppSQLite3Exception(int errorCode, const char* message)
    : m_errorCode(errorCode) {
    m_text = codeName(errorCode);
    m_text += " [" + std::to_string(errorCode) + "]";
    if (message) {
        m_text += ": ";
        m_text += message;
    }
}

// ---------------------------------------------------------------------------

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* statement, bool eof)
    : m_db(db),
      m_statement(statement),
      m_eof(eof),
      m_columnCount(sqlite3_column_count(statement)),
      m_ownsStatement(true) {}

// The source loses its statement, so its destructor finalizes nothing and its row and field calls
// throw.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : m_db(other.m_db),
      m_statement(std::exchange(other.m_statement, nullptr)),
      m_eof(other.m_eof),
      m_columnCount(other.m_columnCount),
      m_ownsStatement(std::exchange(other.m_ownsStatement, false)) {}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
    // Without this test a self-move would finalize the statement it is meant to keep.
    if (this != &other) {
        try {
            Finalize();
        } catch (const CppSQLite3Exception&) {
            // The old statement is gone either way; its last error no longer matters.
        }
        m_db = other.m_db;
        m_statement = std::exchange(other.m_statement, nullptr);
        m_eof = other.m_eof;
        m_columnCount = other.m_columnCount;
        m_ownsStatement = std::exchange(other.m_ownsStatement, false);
    }
    return *this;
}

// An exception must not leave a destructor, so an error is dropped here; a caller that needs it
// calls Finalize first.
CppSQLite3Query::~CppSQLite3Query() {
    try {
        Finalize();
    } catch (const CppSQLite3Exception&) {
    }
}

const char* CppSQLite3Query::errorMessage() const { return m_db ? sqlite3_errmsg(m_db) : kNoDb; }

void CppSQLite3Query::checkStatement() const {
    if (!m_statement) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNoStatement);
}

void CppSQLite3Query::checkColumn(int column) const {
    checkStatement();
    if (column < 0 || column >= m_columnCount)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, kBadIndex);
}

// Throws after Finalize or a move, rather than answering that the rows have ended.
bool CppSQLite3Query::IsEof() const {
    checkStatement();
    return m_eof;
}

// Call it only while IsEof is false, since m_eof is set here but never cleared. On failure the
// statement is finalized and its pointer nulled before the throw, so the destructor does not free
// it twice.
void CppSQLite3Query::NextRow() {
    checkStatement();
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_DONE) {
        m_eof = true;
    } else if (result != SQLITE_ROW) {
        // With a v2 statement the finalize result is the step's error again.
        int code = sqlite3_finalize(std::exchange(m_statement, nullptr));
        // Keeps a failed step from being reported as SQLITE_OK.
        if (code == SQLITE_OK) code = result;
        throw CppSQLite3Exception(code, errorMessage());
    }
}

// The comparison is case-sensitive and the first of several equal names wins. A null name is
// reported like an unknown one.
int CppSQLite3Query::FieldIndex(const char* name) const {
    checkStatement();
    if (name) {
        for (int column = 0; column < m_columnCount; ++column) {
            const char* columnName = sqlite3_column_name(m_statement, column);
            if (columnName && std::strcmp(columnName, name) == 0) return column;
        }
    }
    throw CppSQLite3Exception(CPPSQLITE_ERROR, kBadName);
}

int CppSQLite3Query::GetFieldType(int column) const {
    // SQLite leaves the result undefined for a column out of range, so the index is checked first;
    // the value getters get this check through here.
    checkColumn(column);
    return sqlite3_column_type(m_statement, column);
}

std::int64_t CppSQLite3Query::GetInt64Field(int column) const {
    // NULL reads as 0, so a caller that must tell them apart asks GetFieldType.
    if (GetFieldType(column) == SQLITE_NULL) return 0;
    return sqlite3_column_int64(m_statement, column);
}

const char* CppSQLite3Query::GetTextField(int column) const { return GetTextField(column, ""); }

const char* CppSQLite3Query::GetTextField(int column, const char* nullDefault) const {
    // The default is returned as the caller's own pointer, while other text belongs to SQLite.
    if (GetFieldType(column) == SQLITE_NULL) return nullDefault;
    return reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
}

void CppSQLite3Query::Finalize() {
    if (!m_statement || !m_ownsStatement) return;
    // sqlite3_finalize frees the statement whatever it returns.
    const int result = sqlite3_finalize(std::exchange(m_statement, nullptr));
    // The pointer is already null here, so calling again after this throw does nothing.
    if (result != SQLITE_OK) throw CppSQLite3Exception(result, errorMessage());
}

// ---------------------------------------------------------------------------

CppSQLite3DB::~CppSQLite3DB() {
    try {
        Close();
    } catch (const CppSQLite3Exception&) {
    }
}

// If the old connection cannot be closed, this throws before opening anything and the old one
// stays in use. m_db is set only once the open has succeeded.
void CppSQLite3DB::Open(const char* path) {
    // A second Open would otherwise lose the first connection.
    Close();
    sqlite3* db = nullptr;
    const int result = sqlite3_open(path, &db);
    if (result != SQLITE_OK) {
        // SQLite hands out a handle even when opening fails; it must still be closed.
        const CppSQLite3Exception error(result, db ? sqlite3_errmsg(db) : sqlite3_errstr(result));
        // The message lived in this handle, so the exception was built before the close.
        sqlite3_close(db);
        throw error;
    }
    m_db = db;
    // A locked database is retried for up to 60000 ms, one minute, before SQLITE_BUSY is returned.
    sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
}

void CppSQLite3DB::Close() {
    if (!m_db) return;
    // sqlite3_close refuses while statements are unfinalized. m_db is kept then, so the caller can
    // finalize its queries and close again.
    if (sqlite3_close(m_db) != SQLITE_OK) {
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Unable to close database");
    }
    m_db = nullptr;
}

void CppSQLite3DB::checkOpen() const {
    if (!m_db) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNotOpen);
}

int CppSQLite3DB::ExecDML(const char* sql) {
    checkOpen();
    char* message = nullptr;
    // sqlite3_exec runs each statement in the text in turn and stops at the first that fails; the
    // earlier ones are not undone by this call.
    const int result = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (result != SQLITE_OK) {
        const CppSQLite3Exception error(result, message);
        sqlite3_free(message);
        throw error;
    }
    // Counts the rows of the latest INSERT, UPDATE or DELETE on the connection; CREATE TABLE does
    // not reset it.
    return sqlite3_changes(m_db);
}

int CppSQLite3DB::ExecDML(const char* sql, const CppSQLite3Values& values) {
    sqlite3_stmt* statement = Compile(sql);
    bindOrThrow(statement, values);
    int result;
    // Rows the statement may return are discarded, since its work is finished only at SQLITE_DONE.
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (result != SQLITE_DONE) throwStepFailure(statement, result);
    sqlite3_finalize(statement);
    return sqlite3_changes(m_db);
}

CppSQLite3Query CppSQLite3DB::ExecQuery(const char* sql, const CppSQLite3Values& values) {
    sqlite3_stmt* statement = Compile(sql);
    bindOrThrow(statement, values);
    // The first step is taken here, so an execution error such as a lock appears now, and an empty
    // result is at its end from the start.
    const int result = sqlite3_step(statement);
    if (result != SQLITE_DONE && result != SQLITE_ROW) throwStepFailure(statement, result);
    return CppSQLite3Query(m_db, statement, result == SQLITE_DONE);
}

sqlite3_stmt* CppSQLite3DB::Compile(const char* sql) {
    checkOpen();
    sqlite3_stmt* statement = nullptr;
    // -1 reads up to the terminating null. Only the first statement is compiled, and the null last
    // argument means any text after it is ignored.
    const int result = sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr);
    if (result != SQLITE_OK) throw CppSQLite3Exception(result, sqlite3_errmsg(m_db));
    return statement;
}

void CppSQLite3DB::bindOrThrow(sqlite3_stmt* statement, const CppSQLite3Values& values) {
    int parameter = 0;
    for (const CppSQLite3Value& value : values) {
        // SQLite numbers parameters from 1, so the count rises before the bind. Values beyond the
        // last parameter fail with SQLITE_RANGE; parameters left without a value stay NULL.
        ++parameter;
        int result;
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            result = sqlite3_bind_int64(statement, parameter, *number);
        } else {
            const std::string& text = std::get<std::string>(value);
            // SQLITE_TRANSIENT makes SQLite copy the text, because a query goes on stepping after
            // the caller's values may be gone.
            result = sqlite3_bind_text64(statement, parameter, text.data(), text.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (result != SQLITE_OK) {
            // A failed bind leaves the statement itself without error, so its finalize
            // would answer SQLITE_OK: report the bind's own code and message instead.
            const CppSQLite3Exception error(result, sqlite3_errmsg(m_db));
            sqlite3_finalize(statement);
            throw error;
        }
    }
}

void CppSQLite3DB::throwStepFailure(sqlite3_stmt* statement, int stepResult) {
    // Finalizing a v2 statement returns the step's error and leaves its message on the connection,
    // where it is read below.
    int code = sqlite3_finalize(statement);
    if (code == SQLITE_OK) code = stepResult;
    throw CppSQLite3Exception(code, sqlite3_errmsg(m_db));
}

std::string CppSQLite3QuotedIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        // Writes the extra quote before the original, so a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}
