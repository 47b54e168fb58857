#pragma once

// One pass of the website review worker over the review database: which rounds are still
// active, which items are new (recorded as jobs), then each job delivered and its reports sent.
// Entries whose own data keeps them from going through are gone around (ReviewSkips).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "storage/skipped_entries.h"
#include "website/review_records.h"
#include "worker/bridge.h"

namespace bridge::website {

// The rounds, jobs and reports whose own data keeps them from going through. Each is told to the
// bridge's register of skipped entries under the pass "website-review" and left as it is, to be
// tried again by the next pass; the rest of the pass goes on.
class ReviewSkips {
 public:
  ReviewSkips(storage::SkippedEntries& skipped, std::string database);

  // `entry` (a round id, a job ref or "<ref>/<sequence>") sits in `table` and fails with `err`.
  void skip(const std::string& entry, std::string_view table, const Error& err, std::string advice);
  // `entry` went through: it is no longer skipped.
  void passed(std::string_view entry);
  // The pass looked at every entry: those it did not skip are no longer skipped.
  void settle();

 private:
  storage::SkippedEntries& skipped_;
  std::string database_;
  std::vector<std::string> entries_;
};

// --- the pass -------------------------------------------------------------------------------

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
// `gatewayReady` is the worker's (see executeReviewJob), kept from pass to pass.
PassResult browserReviewPass(Bridge& worker, bool& gatewayReady, const Context& ctx);

}  // namespace bridge::website
