/*
 * Exercises SqliteDatabase and SqliteStatement against real database files, each test in a fresh
 * temporary directory. Each database is first built through the raw SQLite C interface by
 * create(), since open() never creates a file. It is read back through marker(), which returns the
 * row of table t, and comparing that row with what was written proves which file was opened. The
 * cases cover file names that look like URIs or ":memory:", missing files, symbolic links,
 * read-only against read-write, bound parameters, the no-rows error, NULL columns and waiting on a
 * lock held by another connection.
 */
#include "base/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace bridge {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sqlite_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer and creates the directory, so every test starts
    // with its own empty directory under /tmp.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Creates a database the way the desktop client would, with a marker row.
  void create(const std::string& path, const std::string& marker) {
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    // The marker is pasted into the SQL text, so every marker used here must hold no single quote.
    std::string sql = "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('" + marker + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Returns "" after recording a failure when the query does not compile, and "<null>" for a NULL
  // value, so neither case can match a real marker.
  static std::string marker(SqliteDatabase& db) {
    Result<SqliteStatement> stmt = db.prepare("SELECT v FROM t");
    EXPECT_TRUE(stmt.ok()) << stmt.error().text();
    if (!stmt)
      return "";
    Result<bool> row = stmt->step();
    EXPECT_TRUE(row.ok() && *row);
    return stmt->columnText(0).value_or("<null>");
  }

  std::string dir_;
};

// A "?" or "#" in the file name is part of the name: it never becomes a URI parameter that
// changes what is opened (for example "mode=rwc" or another "vfs").
TEST_F(SqliteTest, NamesWithURICharactersOpenThatFile) {
  // Each name is created as a real file and must read back its own marker; a URI parameter, a
  // fragment, a "file:" prefix or an in-memory database would open something else, and the marker
  // would differ.
  for (const std::string name :
       {"a?mode=rwc&vfs=unix-none.sqlite", "b#frag.sqlite", "file:c.sqlite", ":memory:"}) {
    const std::string path = dir_ + "/" + name;
    create(path, name);
    Result<SqliteDatabase> db = SqliteDatabase::open(path, SqliteDatabase::Mode::kReadOnly);
    ASSERT_TRUE(db.ok()) << name << ": " << db.error().text();
    EXPECT_EQ(marker(*db), name);
  }
}

TEST_F(SqliteTest, RelativeNamesAreNeverSpecial) {
  const std::string old = fs::current_path();
  fs::current_path(dir_);
  create(dir_ + "/:memory:", "file-not-memory");
  Result<SqliteDatabase> db = SqliteDatabase::open(":memory:", SqliteDatabase::Mode::kReadOnly);
  // The working directory is restored before any ASSERT, because a failing ASSERT returns from the
  // test and would leave the process inside the temporary directory.
  fs::current_path(old);
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ(marker(*db), "file-not-memory");
}

TEST_F(SqliteTest, NeverCreatesAMissingFile) {
  const std::string path = dir_ + "/missing.sqlite";
  for (auto mode : {SqliteDatabase::Mode::kReadOnly, SqliteDatabase::Mode::kReadWrite}) {
    Result<SqliteDatabase> db = SqliteDatabase::open(path, mode);
    // Both modes must fail with the same code and leave no file behind, so kReadWrite still never
    // creates.
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().code(), "sqlite_cantopen");
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(SqliteTest, RefusesASymbolicLink) {
  const std::string target = dir_ + "/real.sqlite";
  const std::string link = dir_ + "/link.sqlite";
  create(target, "x");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Both modes must refuse the link even though its target is a valid database.
  for (auto mode : {SqliteDatabase::Mode::kReadOnly, SqliteDatabase::Mode::kReadWrite}) {
    Result<SqliteDatabase> db = SqliteDatabase::open(link, mode);
    EXPECT_FALSE(db.ok());
  }
}

TEST_F(SqliteTest, ReadOnlyRefusesWritesAndReadWriteAllowsThem) {
  const std::string path = dir_ + "/rw.sqlite";
  create(path, "x");
  {
    // This handle is closed at the end of its block, before the read-write handle opens.
    Result<SqliteDatabase> db = SqliteDatabase::open(path, SqliteDatabase::Mode::kReadOnly);
    ASSERT_TRUE(db.ok());
    Error err = db->exec("INSERT INTO t VALUES('y')");
    EXPECT_EQ(err.code(), "sqlite_readonly") << err.text();
  }
  Result<SqliteDatabase> db = SqliteDatabase::open(path, SqliteDatabase::Mode::kReadWrite);
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE(db->exec("INSERT INTO t VALUES('y')"));
  EXPECT_EQ(db->changes(), 1);
  Result<std::int64_t> count = db->queryInt("SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok());
  // Two rows: the marker written by create() plus the row inserted here.
  EXPECT_EQ(*count, 2);
}

// Outside values travel as parameters: quotes and NUL bytes are data, never SQL.
TEST_F(SqliteTest, BoundParametersAreData) {
  const std::string path = dir_ + "/p.sqlite";
  create(path, "x");
  Result<SqliteDatabase> db = SqliteDatabase::open(path, SqliteDatabase::Mode::kReadWrite);
  ASSERT_TRUE(db.ok());
  // The explicit length keeps the embedded NUL and the bytes after it, which a C string would cut
  // off.
  const std::string hostile("x'); DROP TABLE t; --\0tail", 25);
  {
    Result<SqliteStatement> insert = db->prepare("INSERT INTO t VALUES(?)");
    ASSERT_TRUE(insert.ok());
    ASSERT_FALSE(insert->bindAll(hostile));
    Result<bool> done = insert->step();
    // An INSERT yields no row, so a successful step reports false.
    ASSERT_TRUE(done.ok() && !*done);
  }
  Result<SqliteStatement> select = db->prepare("SELECT v FROM t WHERE v=?");
  ASSERT_TRUE(select.ok());
  ASSERT_FALSE(select->bindAll(hostile));
  Result<bool> row = select->step();
  ASSERT_TRUE(row.ok() && *row);
  // Reading back the exact bytes, NUL included, shows the value was stored and matched as data.
  EXPECT_EQ(select->columnText(0), hostile);
  Result<std::int64_t> count = db->queryInt("SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok());
  // Still two rows, so table t survived: the quote, semicolon and comment marker never reached the
  // SQL text.
  EXPECT_EQ(*count, 2);
}

TEST_F(SqliteTest, MissingRowIsTheDistinctNoRowsError) {
  const std::string path = dir_ + "/n.sqlite";
  create(path, "x");
  Result<SqliteDatabase> db = SqliteDatabase::open(path, SqliteDatabase::Mode::kReadOnly);
  ASSERT_TRUE(db.ok());
  Result<std::int64_t> none = db->queryInt("SELECT 1 FROM t WHERE v=?", std::string("absent"));
  ASSERT_FALSE(none.ok());
  // wraps() compares by identity, so only the no-rows error matches; the compile failure below
  // must not.
  EXPECT_TRUE(none.error().wraps(sqliteNoRows()));
  Result<SqliteStatement> bad = db->prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().wraps(sqliteNoRows()));
}

TEST_F(SqliteTest, NullColumnIsDistinctFromEmptyText) {
  const std::string path = dir_ + "/null.sqlite";
  create(path, "x");
  Result<SqliteDatabase> db = SqliteDatabase::open(path, SqliteDatabase::Mode::kReadOnly);
  ASSERT_TRUE(db.ok());
  Result<SqliteStatement> stmt = db->prepare("SELECT NULL, '', 42");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  // NULL gives nullopt, empty text gives an empty string, and the integer is converted to its text
  // "42".
  EXPECT_EQ(stmt->columnText(0), std::nullopt);
  EXPECT_EQ(stmt->columnText(1), std::string());
  EXPECT_EQ(stmt->columnText(2), std::string("42"));
}

// A writer holding the lock makes a reader wait (up to the busy timeout) instead of failing at
// once; after the writer commits the reader sees the new row.
TEST_F(SqliteTest, WaitsForALockedDatabase) {
  const std::string path = dir_ + "/busy.sqlite";
  create(path, "x");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  // BEGIN EXCLUSIVE takes the lock at once and holds it until the thread below commits about 300
  // ms later.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES('y');", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  std::jthread commit([writer] {
    ::usleep(300 * 1000);
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  });
  Result<SqliteDatabase> db = SqliteDatabase::open(path, SqliteDatabase::Mode::kReadOnly);
  ASSERT_TRUE(db.ok());
  // This query must wait for the commit within the 5000 ms busy timeout rather than fail at once;
  // a count of 2 shows it saw the committed row.
  Result<std::int64_t> count = db->queryInt("SELECT count(*) FROM t");
  // The thread still uses writer, so it is joined before writer is closed.
  commit.join();
  sqlite3_close(writer);
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, 2);
}

}  // namespace
}  // namespace bridge
