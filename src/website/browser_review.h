#pragma once

// The website review worker. Reviewers leave feedback items on web pages while a review round is
// open; the desktop client keeps the rounds, their jobs and the jobs' reports in a private
// SQLite database beside the configuration. The worker asks the collaboration service which
// rounds are still active and which items are new, records each new item as a job, delivers
// every job into the agent's original conversation and sends the jobs' reports back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "protocol/records.h"
#include "worker/bridge.h"

namespace bridge::website {

// The review database is open to group or others, or is not a regular file.
inline constexpr char kReviewStoragePermissions[] = "review_storage_permissions";
// The service's pending answer cannot be stored as it stands.
inline constexpr char kInvalidReviewDelivery[] = "invalid_review_delivery";
// A round id or feedback id that cannot be one segment of a service path.
inline constexpr char kInvalidReviewPath[] = "invalid_review_path";
// A round's stored target is not a review target.
inline constexpr char kInvalidReviewTarget[] = "invalid_review_target";
// A job's stored body is not a review item.
inline constexpr char kInvalidReviewJob[] = "invalid_review_job";
// A stored report cannot be sent as it stands.
inline constexpr char kReviewReportInvalid[] = "review_report_invalid";

// One feedback item as the service sends it; the body stored for a job is this record encoded.
struct ReviewItem {
  std::string verificationSite;
  std::string verificationStart;
  std::string verificationPrefix;
  std::string kind;  // "delete" marks a withdrawal
  std::string feedbackId;
  std::string id;
  std::string round;
  std::int64_t revision = 0;
  std::string description;
  json::Value capture;
  std::string attachment;
  json::Value followup;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("verificationSite", self.verificationSite, json::kOmitEmpty);
    v("verificationStart", self.verificationStart, json::kOmitEmpty);
    v("verificationPrefix", self.verificationPrefix, json::kOmitEmpty);
    v("kind", self.kind, json::kOmitEmpty);
    v("feedbackId", self.feedbackId, json::kOmitEmpty);
    v("id", self.id);
    v("spaceId", self.round);
    v("revision", self.revision);
    v("description", self.description);
    v("capture", self.capture);
    v("attachmentId", self.attachment);
    v("followup", self.followup);
  }
};

// Where a round's jobs are delivered (the round's `target` column).
struct ReviewTarget {
  std::string objectKey;
  std::string session;
  std::string agent;
  std::optional<protocol::WorkContext> work;  // absent: the OpenClaw gateway
  std::string binding;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("objectKey", self.objectKey);
    v("session", self.session);
    v("agent", self.agent);
    v("work_context", self.work);
    v("binding", self.binding);
  }
};

// One job row as read for execution.
struct ReviewJob {
  std::string ref;
  std::string round;
  std::string feedback;
  std::string phase;
  std::int64_t revision = 0;
  std::string body;
  ReviewTarget target;
};

// --- the database --------------------------------------------------------------------------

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

// --- entries the pass goes around ------------------------------------------------------------

// The rounds, jobs and reports whose own data keeps them from going through. Each is told to the
// bridge's register of skipped entries under the pass "website-review" and left as it is, to be
// tried again by the next pass; the rest of the pass goes on.
class ReviewSkips {
 public:
  ReviewSkips(Bridge& worker, std::string database);

  // `entry` (a round id, a job ref or "<ref>/<sequence>") sits in `table` and fails with `err`.
  void skip(const std::string& entry, std::string_view table, const Error& err, std::string advice);
  // `entry` went through: it is no longer skipped.
  void passed(std::string_view entry);
  // The pass looked at every entry: those it did not skip are no longer skipped.
  void settle();

 private:
  Bridge& worker_;
  std::string database_;
  std::vector<std::string> entries_;
};

// --- jobs and reports -------------------------------------------------------------------------

// The text is safe to show in a summary: 1 to 100 of "_" and a-z; otherwise
// "execution_status_unavailable".
std::string safeCode(std::string_view text);
// The service no longer wants this job or report.
bool supersedingError(const Error& err);
// The message delivered to the agent for a job.
std::string reviewMessage(const ReviewItem& item, std::string_view body, std::string_view ref);

// Finishes a "running" or "ready" job in `phase` and stores its report as sequence 2, in one
// transaction; a job in any other phase is left alone.
Error finishReview(SqliteDatabase& db, std::string_view ref, std::string_view phase,
                   std::string_view status, std::string_view summary);

// The job's item, if its ids can be service path segments ("invalid_review_path"), its ref is a
// job reference and its body decodes ("invalid_review_job"). A job that fails this fails the same
// way on every pass.
Result<ReviewItem> reviewJobItem(const ReviewJob& job);

// Acknowledges, checks and delivers one job. No error: nothing more is needed from this pass.
// A job without an item (reviewJobItem) is returned its error before anything is sent or
// written.
Error executeReviewJob(Bridge& worker, const Context& ctx, SqliteDatabase& db,
                       const ReviewJob& job);

// Sends the unsent reports of the job `ref` (every job when empty) in order. A report that
// cannot be sent as it stands is told to `skips` and stays unsent with the job's later reports;
// the other jobs' reports are sent.
Error flushReviewReports(Bridge& worker, const Context& ctx, SqliteDatabase& db,
                         std::string_view ref, ReviewSkips& skips);

// --- the pass and the worker -----------------------------------------------------------------

// The parts of an item carried along as the service sent them (raw JSON, only compacted where
// it is written): null when the item has no such key.
struct SentParts {
  json::Value capture;
  json::Value followup;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("capture", self.capture);
    v("followup", self.followup);
  }
};

// The service's answer to the pending request: new items and the rounds that closed, went
// missing or are active again.
struct PendingAnswer {
  std::vector<json::Value> items;
  std::vector<std::string> closed;
  std::vector<std::string> missing;
  std::vector<std::string> active;
  // For each item, in order, its parts as sent (not a key of the answer).
  std::vector<SentParts> sent;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("items", self.items);
    v("closed", self.closed);
    v("missing", self.missing);
    v("active", self.active);
  }
};

// Decodes the pending answer from its parsed form and its text as sent (for `sent`). An item
// that does not decode as a review item fails the whole answer.
Error readPendingAnswer(const json::Value& parsed, std::string_view text, PendingAnswer& answer);

// An open round as read from the database: its state (the `active` column) and epoch.
struct OpenRound {
  std::int64_t state = 0;
  std::string epoch;
};

// The new state of each round the answer speaks of (-1 closed, -2 missing, 1 active again), or
// "invalid_review_delivery".
Result<std::map<std::string, std::int64_t>> planRoundTransitions(
    const PendingAnswer& answer, const std::map<std::string, OpenRound>& rounds);

// The item, checked against the open rounds and the plan, ready to be encoded again as the job's
// body with its parts as sent; "invalid_review_delivery" when it does not fit.
Result<ReviewItem> validReviewItem(const json::Value& raw, const SentParts& sent,
                                   const std::map<std::string, OpenRound>& rounds,
                                   const std::map<std::string, std::int64_t>& plan);

struct PassResult {
  bool more = false;
  Error error;
};

// One pass over the review database. The pass opens the database when it starts and closes it
// on every way out: between passes the bridge holds nothing open on the desktop client's file,
// so the desktop client can take it for itself (to leave WAL mode, for one) while `run` idles.
PassResult browserReviewPass(Bridge& worker, const Context& ctx);

// Whether a failed pass is tried again on a timer.
bool retryBrowserReview(const Error& err);

// The first back-off delay and its cap.
inline constexpr std::chrono::seconds kFirstRetryDelay{3};
inline constexpr std::chrono::seconds kLongestRetryDelay{120};

// Runs passes until the bridge drains, the worker's maintenance flag is set or `ctx` ends.
void runBrowserReviews(Bridge& worker, const Context& ctx, Clock& clock = systemClock());

}  // namespace bridge::website
