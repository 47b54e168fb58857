/*
 * Wraps the SQLite C API in owning database and statement handles that report failures as Error
 * values instead of result codes. open sets the flags and a busy timeout, and prepare hands out
 * statements that hold the connection pointer so their errors can use its message. bind, step,
 * reset and the column readers map onto the matching sqlite3 calls. Every failure passes through
 * sqliteError, giving "sqlite_<name>: <message>" with the full extended code attached as
 * SqliteErrorInfo.
 */
#include "base/sqlite.h"

#include <sqlite3.h>

#include <memory>

namespace bridge {

namespace {

// Each connection waits up to 5000 ms on a locked database before a call fails with busy.
constexpr int kBusyTimeoutMs = 5000;

// The lower-case name of a primary result code, for the error's code text.
const char* primaryName(int code) {
  // Masking with 0xff reduces an extended code to its primary code; for example
  // SQLITE_BUSY_SNAPSHOT, 517 = 2*256 + 5, maps to "busy". Unlisted codes, SQLITE_ERROR among
  // them, give "error".
  switch (code & 0xff) {
    case SQLITE_INTERNAL:
      return "internal";
    case SQLITE_PERM:
      return "perm";
    case SQLITE_ABORT:
      return "abort";
    case SQLITE_BUSY:
      return "busy";
    case SQLITE_LOCKED:
      return "locked";
    case SQLITE_NOMEM:
      return "nomem";
    case SQLITE_READONLY:
      return "readonly";
    case SQLITE_INTERRUPT:
      return "interrupt";
    case SQLITE_IOERR:
      return "ioerr";
    case SQLITE_CORRUPT:
      return "corrupt";
    case SQLITE_FULL:
      return "full";
    case SQLITE_CANTOPEN:
      return "cantopen";
    case SQLITE_PROTOCOL:
      return "protocol";
    case SQLITE_SCHEMA:
      return "schema";
    case SQLITE_TOOBIG:
      return "toobig";
    case SQLITE_CONSTRAINT:
      return "constraint";
    case SQLITE_MISMATCH:
      return "mismatch";
    case SQLITE_MISUSE:
      return "misuse";
    case SQLITE_AUTH:
      return "auth";
    case SQLITE_RANGE:
      return "range";
    case SQLITE_NOTADB:
      return "notadb";
    default:
      return "error";
  }
}

// "sqlite_<name>: <message>", carrying the extended code.
Error sqliteError(int code, const char* message) {
  // A null or empty message falls back to sqlite3_errstr's generic text for the code.
  auto info = std::make_shared<SqliteErrorInfo>();
  info->code = code;
  std::string text = std::string("sqlite_") + primaryName(code) + ": " +
                     (message && *message ? message : sqlite3_errstr(code));
  return Error::withData(std::move(text), std::move(info));
}

// db is null when sqlite3_open_v2 could not allocate a handle, and then only the generic text for
// the code is used.
Error lastError(sqlite3* db, int code) {
  return sqliteError(code, db ? sqlite3_errmsg(db) : nullptr);
}

// A relative name is anchored at the current directory so that SQLite can never read it as one
// of its special names (":memory:", "file:..." URIs, which this build accepts by default).
std::string plainFileName(const std::string& path) {
  // An empty path is returned unchanged; open rejects it before calling this.
  if (path.empty() || path.front() == '/')
    return path;
  return "./" + path;
}

}  // namespace

const Error& sqliteNoRows() {
  static const Error noRows("sql: no rows in result set");
  return noRows;
}

Result<SqliteDatabase> SqliteDatabase::open(const std::string& path, Mode mode) {
  if (path.empty())
    return Error("sqlite_cantopen: empty database path");
  // NOFOLLOW refuses a path that is a symbolic link, EXRESCODE makes calls return extended codes,
  // and NOMUTEX leaves a connection unserialized, so it must not be used from two threads at once.
  // Without CREATE, neither mode makes a missing file.
  int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX;
  flags |= mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  sqlite3* db = nullptr;
  const std::string name = plainFileName(path);
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle that carries the message, so the error is read
    // before the handle is closed.
    Error err = lastError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    Error err = lastError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  return SqliteDatabase(db);
}

// Closes this object's own handle before taking over the other's. other is left null, so its later
// close does nothing.
SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteDatabase::~SqliteDatabase() {
  // close_v2 defers the close until every statement is finalized, so the order in which
  // owners go away does not matter.
  sqlite3_close_v2(db_);
}

// sqlite3_exec runs every statement in sql without a row callback. Its own allocated message is
// preferred, then freed once copied into the Error.
Error SqliteDatabase::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK)
    return {};
  Error err = sqliteError(rc, message ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return err;
}

// Only the first statement in sql is compiled. Text holding only whitespace or comments yields a
// null statement, which is reported as misuse.
Result<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return lastError(db_, rc);
  }
  if (!stmt)
    return Error("sqlite_misuse: empty statement");
  return SqliteStatement(db_, stmt);
}

// Rows changed by the most recent finished INSERT, UPDATE or DELETE on this connection.
std::int64_t SqliteDatabase::changes() const {
  return sqlite3_changes64(db_);
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so text need not outlive the call. Parameter
// indexes start at 1.
Error SqliteStatement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? Error{} : lastError(db_, rc);
}

Error SqliteStatement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK ? Error{} : lastError(db_, rc);
}

Error SqliteStatement::bindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  return rc == SQLITE_OK ? Error{} : lastError(db_, rc);
}

// Text goes through the string_view overload, and blobs are copied the same way with
// SQLITE_TRANSIENT.
Error SqliteStatement::bind(int index, const SqliteValue& value) {
  int rc = SQLITE_OK;
  switch (value.type) {
    case SqliteValue::Type::kNull:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case SqliteValue::Type::kInteger:
      rc = sqlite3_bind_int64(stmt_, index, value.integer);
      break;
    case SqliteValue::Type::kReal:
      rc = sqlite3_bind_double(stmt_, index, value.real);
      break;
    case SqliteValue::Type::kText:
      return bind(index, std::string_view(value.bytes));
    case SqliteValue::Type::kBlob:
      rc = sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(),
                               SQLITE_TRANSIENT);
      break;
  }
  return rc == SQLITE_OK ? Error{} : lastError(db_, rc);
}

// true means a row is ready for the column readers. false means the statement has finished and
// must be reset before it runs again.
Result<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  return lastError(db_, rc);
}

// sqlite3_reset keeps the bound values, so a statement can be rerun with the same parameters.
Error SqliteStatement::reset() {
  int rc = sqlite3_reset(stmt_);
  return rc == SQLITE_OK ? Error{} : lastError(db_, rc);
}

int SqliteStatement::columnCount() const {
  return sqlite3_column_count(stmt_);
}

bool SqliteStatement::columnIsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// A NULL column gives nullopt, which tells it apart from empty text. The byte count is taken after
// the text pointer, since converting a value to text can change its size. A null pointer for a
// non-NULL column gives an empty string.
std::optional<std::string> SqliteStatement::columnText(int column) const {
  if (columnIsNull(column))
    return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!text)
    return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::int64_t SqliteStatement::columnInt(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

// A NULL column leaves the value as default-constructed. An empty blob can come back as a null
// pointer, which leaves bytes empty.
SqliteValue SqliteStatement::columnValue(int column) const {
  SqliteValue value;
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      value.type = SqliteValue::Type::kInteger;
      value.integer = sqlite3_column_int64(stmt_, column);
      break;
    case SQLITE_FLOAT:
      value.type = SqliteValue::Type::kReal;
      value.real = sqlite3_column_double(stmt_, column);
      break;
    case SQLITE_TEXT:
      value.type = SqliteValue::Type::kText;
      value.bytes = columnText(column).value_or("");
      break;
    case SQLITE_BLOB: {
      value.type = SqliteValue::Type::kBlob;
      const void* blob = sqlite3_column_blob(stmt_, column);
      const int size = sqlite3_column_bytes(stmt_, column);
      if (blob)
        value.bytes.assign(static_cast<const char*>(blob), static_cast<std::size_t>(size));
      break;
    }
    default:
      break;
  }
  return value;
}

}  // namespace bridge
