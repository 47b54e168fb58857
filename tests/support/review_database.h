#pragma once

// Test support only: creates the desktop client's review database as the desktop client does
// (the bridge itself never creates it) and reads and writes its rows directly.

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace bridge::website::testing {

class ReviewDatabaseFile {
 public:
  // Creates the file at `path` with mode 0600 and the desktop client's tables.
  explicit ReviewDatabaseFile(std::string path) : path_(std::move(path)) {
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("cannot create " + path_);
    sqlite3_busy_timeout(db_, 5000);
    ::chmod(path_.c_str(), 0600);
    exec(
        "CREATE TABLE rounds (id TEXT PRIMARY KEY, active INTEGER NOT NULL, target TEXT NOT NULL);"
        "CREATE TABLE jobs (ref TEXT NOT NULL UNIQUE, round_id TEXT NOT NULL, feedback TEXT NOT "
        "NULL, revision INTEGER NOT NULL, body TEXT, phase TEXT NOT NULL);"
        "CREATE TABLE reports (ref TEXT NOT NULL, sequence INTEGER NOT NULL, payload TEXT NOT "
        "NULL, sent INTEGER NOT NULL DEFAULT 0, fingerprint TEXT, PRIMARY KEY (ref, sequence));");
  }
  ~ReviewDatabaseFile() { sqlite3_close(db_); }
  ReviewDatabaseFile(const ReviewDatabaseFile&) = delete;
  ReviewDatabaseFile& operator=(const ReviewDatabaseFile&) = delete;

  const std::string& path() const { return path_; }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("sql: " + text + " in " + sql);
    }
  }

  // The first column of the first row as text ("<null>" for NULL, "<none>" without a row).
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error("sql: " + std::string(sqlite3_errmsg(db_)) + " in " + sql);
    std::string out = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(stmt, 0);
      out = value ? reinterpret_cast<const char*>(value) : "<null>";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::int64_t number(const std::string& sql) { return std::stoll(text(sql)); }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace bridge::website::testing
