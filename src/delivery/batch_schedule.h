#pragma once

// The executor's scheduling policy, as a decision over one snapshot of the batch store: which
// batch may go now, what the others wait for, and how long the executor may sleep before the
// next pass. It reads nothing and writes nothing; the executor gathers what it needs, asks, and
// carries the decision out.
//
// The rules, batch by batch, oldest first (by creation, then id):
//   - a finished batch counts only while it is still observed;
//   - a batch behind an older batch of its scope waits with the code that older batch left for
//     its scope, and goes no further;
//   - an observed batch is observed (its younger batches wait "previous_batch_in_progress");
//   - a batch whose agent is paused, or with a member whose history entry could not be stored,
//     waits with that code, and so does the rest of its scope;
//   - a batch whose every member is confirmed is finished, and its scope stays open;
//   - with bindings on, a batch with an "uncertain" member waits for the user (its scope waits
//     "previous_batch_needs_review");
//   - a batch whose scope's reply receipts are invalid or unknown waits, and so does its scope;
//   - a batch found "running" holds every delivery until the user settles it;
//   - otherwise the first batch that is due goes; a batch not yet due sets the sleep.
// The sleep is at most an hour, and at most 5 seconds while a batch is observed or held.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "batches/batch_records.h"
#include "runtime/runtime_call.h"
#include "storage/state_file.h"

namespace bridge::delivery {

// Wait codes the executor writes into a batch's `wait_reason`.
inline constexpr char kWaitInProgress[] = "previous_batch_in_progress";
inline constexpr char kWaitNeedsReview[] = "previous_batch_needs_review";
inline constexpr char kWaitAccessPaused[] = "agent_access_paused";
inline constexpr const char* kWaitOutcomeUnknown = runtime::kOutcomeUnknown;
inline constexpr char kWaitClaudePermission[] = "claude_background_permission_required";
inline constexpr char kWaitReceiptInvalid[] = "reply_receipt_invalid";
inline constexpr char kWaitReplyUnknown[] = "reply_outcome_unknown";

// The longest sleep of the executor, and the longest while a batch is observed or held.
inline constexpr std::chrono::hours kLongestIdle{1};
inline constexpr std::chrono::seconds kBusyIdle{5};

using ResultMap = storage::TrackedMap<storage::ResultRecord>;

// The first member of `batch` whose result is "uncertain", or nullptr.
const storage::ResultRecord* uncertainMember(const ResultMap& results,
                                             const batches::LocalBatch& batch);

// What the executor knows of one batch beyond its record and its members' results.
struct BatchFacts {
  bool observed = false;           // under native observation
  bool accessPaused = false;       // the configuration pauses its agent
  bool historyGoneAround = false;  // a member's history entry could not be stored
  std::string module;              // its agent's module (batchAgentModule)
};

// The reply receipts of the other batches of a batch's scope, as checked by the executor.
enum class ReceiptCheck { kSettled, kUnknown, kInvalid };

struct ScheduleFacts {
  std::map<std::string, BatchFacts> batches;     // by batch id; a batch without has none set
  std::map<std::string, ReceiptCheck> receipts;  // by batch id, for the batches checked so far
  bool holdUncertain = false;  // bindings on: a member's unknown outcome holds its batch
};

// One thing the executor does to a batch, in the order the decision lists them.
struct BatchStep {
  enum class Kind {
    kWait,     // set the batch's wait code (empty: it no longer waits)
    kObserve,  // ask its runtime about an observed delivery
    kFinish,   // mark it "done": every member is confirmed
  };
  Kind kind = Kind::kWait;
  const batches::LocalBatch* batch = nullptr;  // in the snapshot the decision was made from
  std::string code;                            // kWait only
};

struct ScheduleDecision {
  std::vector<BatchStep> steps;
  // At most one of these is set. `go`: the batch to deliver now. `running`: a batch found
  // "running", whose outcome only the user can settle; nothing goes until then. `checkReceipts`:
  // the policy needs this batch's receipt check before it can go on; ask again with its result.
  const batches::LocalBatch* go = nullptr;
  const batches::LocalBatch* running = nullptr;
  const batches::LocalBatch* checkReceipts = nullptr;
  // How long the executor may sleep when nothing goes.
  std::chrono::milliseconds delay = kLongestIdle;
};

// The decision for the batches of `snapshot` at `nowMs` (Unix milliseconds).
ScheduleDecision scheduleBatches(const batches::BatchDisk& snapshot, const ScheduleFacts& facts,
                                 const ResultMap& results, std::int64_t nowMs);

}  // namespace bridge::delivery
