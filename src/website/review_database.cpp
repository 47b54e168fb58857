/*
 * Finds, opens and prepares the desktop client's review database. The path comes from the state
 * file and partition. Opening refuses anything but a private regular file, then asks SQLite for
 * full synchronous writes. Every change runs through inTransaction, and a one-time step keyed on
 * user_version moves closed rounds back to awaiting confirmation.
 */
#include "website/review_database.h"

#include <sys/stat.h>

#include <cerrno>

#include "website/review_records.h"

namespace bridge::website {

std::string reviewDatabasePath(const storage::StorageLayout& layout) {
  return layout.statePath + ".reviews-" + layout.partition + ".sqlite";
}

Result<SqliteDatabase> openReviewDatabase(const std::string& path) {
  // Only a regular file, not a link, private to the user, is opened.
  struct stat info {};
  // lstat describes a symbolic link itself, so a link fails S_ISREG below instead of being
  // followed.
  if (::lstat(path.c_str(), &info) != 0)
    return Error::fromErrno("stat " + path, errno);
  // Mask 077 covers the group and other bits, so mode 0600 passes and 0640 is refused.
  if (!S_ISREG(info.st_mode) || (info.st_mode & 077) != 0)
    return Error(kReviewStoragePermissions);
  Result<SqliteDatabase> db = SqliteDatabase::open(path, SqliteDatabase::Mode::kReadWrite);
  if (!db)
    return db.error();
  if (Error err = db->exec("PRAGMA synchronous=FULL"))
    return err;
  return db;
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
