#include <sys/stat.h>

#include <cerrno>

#include "website/browser_review.h"

namespace bridge::website {

std::string reviewDatabasePath(const storage::StorageLayout& layout) {
  return layout.statePath + ".reviews-" + layout.partition + ".sqlite";
}

namespace {

// The file as it stands, if it may be opened: a regular file, not a link, private to the user.
Result<struct stat> checkReviewFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return Error::fromErrno("stat " + path, errno);
  if (!S_ISREG(info.st_mode) || (info.st_mode & 077) != 0)
    return Error(kReviewStoragePermissions);
  return info;
}

Result<SqliteDatabase> openChecked(const std::string& path) {
  Result<SqliteDatabase> db = SqliteDatabase::open(path, SqliteDatabase::Mode::kReadWrite);
  if (!db)
    return db.error();
  if (Error err = db->exec("PRAGMA synchronous=FULL"))
    return err;
  return db;
}

}  // namespace

Result<SqliteDatabase> openReviewDatabase(const std::string& path) {
  if (Result<struct stat> info = checkReviewFile(path); !info)
    return info.error();
  return openChecked(path);
}

Result<ReviewDatabaseVersion> reviewDatabaseVersion(SqliteDatabase& db) {
  Result<std::int64_t> others = db.queryInt("PRAGMA data_version");
  if (!others)
    return others.error();
  return ReviewDatabaseVersion{*others, db.totalChanges()};
}

Result<SqliteDatabase*> ReviewConnection::use(const std::string& path) {
  Result<struct stat> info = checkReviewFile(path);
  if (!info) {
    close();
    return info.error();
  }
  const auto device = static_cast<std::uint64_t>(info->st_dev);
  const auto inode = static_cast<std::uint64_t>(info->st_ino);
  // A file put in place of the one that was opened (a new inode, or another path) is a new
  // database: nothing known of the old one holds for it.
  if (db_ && (path != path_ || device != device_ || inode != inode_))
    close();
  if (!db_) {
    Result<SqliteDatabase> opened = openChecked(path);
    if (!opened)
      return opened.error();
    db_.emplace(std::move(*opened));
    path_ = path;
    device_ = device;
    inode_ = inode;
  }
  return &*db_;
}

void ReviewConnection::close() {
  db_.reset();
  idleAt.reset();
}

Error inTransaction(SqliteDatabase& db, const std::function<Error()>& body) {
  if (Error err = db.exec("BEGIN"))
    return err;
  Error err = body();
  if (!err)
    err = db.exec("COMMIT");
  if (err) {
    (void)db.exec("ROLLBACK");
    return err;
  }
  return {};
}

Error recoverClosedReviewRounds(SqliteDatabase& db) {
  Result<std::int64_t> version = db.queryInt("PRAGMA user_version");
  if (!version)
    return version.error();
  if (*version > 0)
    return {};
  return inTransaction(db, [&db]() -> Error {
    if (Error err = db.exec("UPDATE rounds SET active=2 WHERE active=-1"))
      return err;
    return db.exec("PRAGMA user_version=1");
  });
}

}  // namespace bridge::website
