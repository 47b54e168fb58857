#pragma once

// Test support (included by tests only): the desktop client's GitHub signal store, written the
// way the client writes it, and signal payloads that fit a handoff of HandoffWorld.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "intake/github_signals.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "support/handoff_world.h"

namespace bridge::intake::testing {

// Creates the signal store at `path` (and its directory) with mode 0600.
inline void createSignalStore(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqliteExec(path,
             "CREATE TABLE signal(id TEXT PRIMARY KEY, source_id TEXT NOT NULL, payload TEXT NOT "
             "NULL, received_at INTEGER NOT NULL);"
             "CREATE TABLE consumer_delivery(signal_id TEXT NOT NULL, consumer_id TEXT NOT NULL, "
             "status TEXT NOT NULL, PRIMARY KEY(signal_id, consumer_id));");
  ::chmod(path.c_str(), 0600);
}

// Adds one signal row and its delivery to `consumer`.
inline void insertSignal(const std::string& path, const std::string& id, const std::string& payload,
                         std::int64_t receivedAt, const std::string& source = "github",
                         const std::string& consumer = kGithubSignalConsumer,
                         const std::string& status = "pending") {
  sqliteRun(path, "INSERT INTO signal(id,source_id,payload,received_at) VALUES(?,?,?,?)",
            {id, source, payload, std::to_string(receivedAt)});
  sqliteRun(path, "INSERT INTO consumer_delivery(signal_id,consumer_id,status) VALUES(?,?,?)",
            {id, consumer, status});
}

// The delivery status of signal `id` for the bridge's consumer ("<none>" without a row).
inline std::string signalStatus(const std::string& path, const std::string& id) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT status FROM consumer_delivery WHERE signal_id=? AND consumer_id=?",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, kGithubSignalConsumer, -1, SQLITE_TRANSIENT);
  std::string status = "<none>";
  if (sqlite3_step(stmt) == SQLITE_ROW)
    status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return status;
}

// A review-events message holding one issue comment.
inline std::string commentMessage(const std::string& body = "please rename this") {
  return R"({"type":"github_pr_event","events":[{"event_type":"issue_comment","action":"created",)"
         R"("comment_id":)" +
         std::to_string(body.size() + 1000) + R"(,"body":)" +
         json::write(json::Value::string(body)).value() + "}]}";
}

// The signal the desktop client records for a GitHub delivery `eventId` on the artifact and
// binding of `task` (a HandoffWorld handoff).
inline GithubSignal signalFor(const protocol::Task& task, const std::string& eventId,
                              std::int64_t receivedAt = 1700000000) {
  GithubSignal s;
  s.sourceEventId = eventId;
  s.id = protocol::Hash("github:" + eventId).substr(0, 32);
  s.localBindingId = task.bindingId;
  s.object = task.object;
  s.repository = "o/r";
  s.repositoryId = "77";
  s.number = 42;
  s.receivedAt = receivedAt;
  s.githubMessage = commentMessage();
  return s;
}

inline std::string payloadOf(const GithubSignal& signal) {
  return json::write(json::toValue(signal)).value();
}

}  // namespace bridge::intake::testing
