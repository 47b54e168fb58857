#pragma once

// The desktop client's review database: where it lives, how the worker opens it, and the
// transaction every change to it goes through.

#include <functional>
#include <string>

#include "base/error.h"
#include "base/sqlite.h"
#include "storage/layout.h"

namespace bridge::website {

// "<state file>.reviews-<partition>.sqlite".
std::string reviewDatabasePath(const storage::StorageLayout& layout);

// Opens the desktop client's review database in place (never created, never through a link):
// a file that is not regular or has group or other permission bits gives
// "review_storage_permissions"; a missing file gives the stat error (errno ENOENT).
Result<SqliteDatabase> openReviewDatabase(const std::string& path);

// Puts rounds closed by earlier data back to awaiting confirmation, once per database
// (user_version 0 → 1).
Error recoverClosedReviewRounds(SqliteDatabase& db);

// Runs `body` inside one transaction, committed when it succeeds and rolled back otherwise.
Error inTransaction(SqliteDatabase& db, const std::function<Error()>& body);

}  // namespace bridge::website
