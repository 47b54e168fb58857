#pragma once

// A thin owner of the SQLite C interface for the desktop client's stores. The bridge never
// creates, migrates or repairs those databases: it opens them in place, read-only or read-write,
// never through a symbolic link and never as a URI, waits up to five seconds for a lock, and
// passes every outside value as a bound parameter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bridge {

// The data of a failure reported by SQLite: its extended result code.
struct SqliteErrorInfo : ErrorData {
  int code = 0;
};

// The distinct failure of a single-row query that found no row. Compared by identity
// (`err.wraps(sqliteNoRows())`) or by its text "sql: no rows in result set".
const Error& sqliteNoRows();

class SqliteStatement;

// A value with the storage class SQLite keeps it in. Bound back as it was read, it compares equal
// to the stored value whatever the column's declared type: a key read as a blob or an integer is
// found again, where its text form would not be.
struct SqliteValue {
  enum class Type { kNull, kInteger, kReal, kText, kBlob };
  Type type = Type::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // the text (kText) or the blob (kBlob)

  bool operator==(const SqliteValue&) const = default;
};

class SqliteDatabase {
 public:
  enum class Mode {
    kReadOnly,   // no writes at all
    kReadWrite,  // writes, but the file must already exist
  };

  // Opens the existing database file at `path`. The name is always taken as a plain file name:
  // a "?" or "#" in it, or a leading "file:", never turns into URI parameters. The last
  // component is never followed as a symbolic link. The busy timeout is 5000 ms.
  static Result<SqliteDatabase> open(const std::string& path, Mode mode);

  SqliteDatabase(SqliteDatabase&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  ~SqliteDatabase();

  // Runs statements without parameters or results (pragmas, BEGIN, COMMIT, ...).
  Error exec(const std::string& sql);

  // Compiles one statement.
  Result<SqliteStatement> prepare(std::string_view sql);

  // Runs a statement that yields one integer in its first column (count(*), user_version...).
  // No row gives sqliteNoRows().
  template <class... Args>
  Result<std::int64_t> queryInt(std::string_view sql, const Args&... args);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1. Text is bound as a copy.
  Error bind(int index, std::string_view text);
  Error bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Error bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Error bind(int index, std::int64_t value);
  Error bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Error bindNull(int index);
  // Binds the value with its own storage class.
  Error bind(int index, const SqliteValue& value);

  // Binds every argument in order, from parameter 1.
  template <class... Args>
  Error bindAll(const Args&... args) {
    int index = 0;
    Error err;
    ((err ? void() : void(err = bind(++index, args))), ...);
    return err;
  }

  // Advances to the next row: true for a row, false when the statement is done.
  Result<bool> step();
  // Makes the statement ready to run again (bindings are kept).
  Error reset();

  int columnCount() const;
  bool columnIsNull(int column) const;
  // The column as text (numbers converted by SQLite), or nullopt for NULL.
  std::optional<std::string> columnText(int column) const;
  std::int64_t columnInt(int column) const;
  // The column as stored, with its storage class.
  SqliteValue columnValue(int column) const;

 private:
  friend class SqliteDatabase;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

template <class... Args>
Result<std::int64_t> SqliteDatabase::queryInt(std::string_view sql, const Args&... args) {
  Result<SqliteStatement> stmt = prepare(sql);
  if (!stmt)
    return stmt.error();
  if (Error err = stmt->bindAll(args...))
    return err;
  Result<bool> row = stmt->step();
  if (!row)
    return row.error();
  if (!*row)
    return sqliteNoRows();
  return stmt->columnInt(0);
}

}  // namespace bridge
