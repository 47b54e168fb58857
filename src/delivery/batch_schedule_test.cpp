// The executor's scheduling policy, case by case: what goes, what waits and with which code, and
// how long the executor may sleep.

#include "delivery/batch_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "service/received_history.h"

namespace bridge::delivery {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000'000;

// A batch of one member "<id>.t", created `created` milliseconds after a minute before kNow and
// due `due` milliseconds after kNow.
batches::LocalBatch batch(const std::string& id, const std::string& scope, std::int64_t created,
                          std::int64_t due = 0, const std::string& phase = batches::kPhaseWaiting,
                          const std::string& waitReason = "") {
  batches::LocalBatch b;
  b.id = id;
  b.scope = scope;
  b.createdMs = kNow - 60'000 + created;
  b.deadlineMs = kNow + due;
  b.phase = phase;
  b.waitReason = waitReason;
  b.members = {id + ".t"};
  return b;
}

storage::ResultRecord result(const std::string& task, const std::string& action,
                             bool confirmed = false, const std::string& error = "") {
  storage::ResultRecord r;
  r.id = task;
  r.action = action;
  r.confirmed = confirmed;
  r.error = error;
  return r;
}

BatchFacts observed() {
  BatchFacts f;
  f.observed = true;
  return f;
}
BatchFacts paused() {
  BatchFacts f;
  f.accessPaused = true;
  return f;
}
BatchFacts historyGoneAround() {
  BatchFacts f;
  f.historyGoneAround = true;
  return f;
}
BatchFacts module(const std::string& name) {
  BatchFacts f;
  f.module = name;
  return f;
}

std::string describe(const BatchStep& step) {
  switch (step.kind) {
    case BatchStep::Kind::kWait:
      return "wait " + step.batch->id + " " + step.code;
    case BatchStep::Kind::kObserve:
      return "observe " + step.batch->id;
    case BatchStep::Kind::kFinish:
      return "finish " + step.batch->id;
  }
  return "?";
}

std::string idOf(const batches::LocalBatch* b) {
  return b ? b->id : "";
}

TEST(BatchScheduleTest, DecidesWhatGoesWhatWaitsAndTheNextPass) {
  struct Case {
    const char* name;
    std::vector<batches::LocalBatch> batches;
    std::map<std::string, BatchFacts> facts;
    std::vector<storage::ResultRecord> results;
    std::map<std::string, ReceiptCheck> receipts;  // a batch not listed: settled
    bool holdUncertain;
    std::vector<std::string> steps;
    std::vector<std::string> asked;  // the batches whose receipts the policy asked for, in order
    std::string go;
    std::string running;
    std::chrono::milliseconds delay;
  };
  const std::string busy = kWaitInProgress;
  const std::string historyFailed = service::kLocalHistoryWriteFailed;
  // clang-format off
  const std::vector<Case> cases = {
      {"nothing pending: the longest sleep", {}, {}, {}, {}, false, {}, {}, "", "", 1h},
      {"a finished batch is not looked at", {batch("a1", "A", 1, 0, batches::kPhaseDone)}, {}, {},
       {}, false, {}, {}, "", "", 1h},
      {"the oldest due batch goes; the rest wait for the next pass",
       {batch("b1", "B", 2), batch("a1", "A", 1)}, {}, {}, {}, false,
       {"wait a1 "}, {"a1"}, "a1", "", 1h},
      {"equal creation: the smaller id first", {batch("b1", "B", 1), batch("a1", "A", 1)}, {}, {},
       {}, false, {"wait a1 "}, {"a1"}, "a1", "", 1h},
      {"a younger batch waits behind an observed one of its scope",
       {batch("a1", "A", 1, -5000, batches::kPhaseDone), batch("a2", "A", 2)},
       {{"a1", observed()}}, {}, {}, false,
       {"observe a1", "wait a2 " + busy}, {}, "", "", 5s},
      {"a batch of another scope does not wait for an observed one",
       {batch("a1", "A", 1, 0, batches::kPhaseRunning), batch("b1", "B", 2)},
       {{"a1", observed()}}, {}, {}, false,
       {"observe a1", "wait b1 "}, {"b1"}, "b1", "", 5s},
      {"a paused agent holds its scope, without shortening the sleep",
       {batch("a1", "A", 1), batch("a2", "A", 2), batch("b1", "B", 3, 20'000)},
       {{"a1", paused()}}, {}, {}, false,
       {"wait a1 agent_access_paused", "wait a2 agent_access_paused", "wait b1 "}, {"b1"}, "",
       "", 20s},
      {"a member whose history entry was not stored holds its scope",
       {batch("a1", "A", 1), batch("a2", "A", 2)}, {{"a1", historyGoneAround()}}, {}, {}, false,
       {"wait a1 " + historyFailed, "wait a2 " + historyFailed}, {}, "", "", 5s},
      {"a batch with every member confirmed is finished and its scope goes on",
       {batch("a1", "A", 1), batch("a2", "A", 2)}, {},
       {result("a1.t", storage::kActionAck, true)}, {}, false,
       {"finish a1", "wait a2 "}, {"a2"}, "a2", "", 1h},
      {"an uncertain member waits for the user and holds its scope",
       {batch("a1", "A", 1), batch("a2", "A", 2), batch("b1", "B", 3)}, {},
       {result("a1.t", storage::kActionUncertain)}, {}, true,
       {"wait a1 execution_outcome_unknown", "wait a2 previous_batch_needs_review", "wait b1 "},
       {"b1"}, "b1", "", 5s},
      {"claude-code waiting for a permission",
       {batch("a1", "A", 1)}, {{"a1", module("claude-code")}},
       {result("a1.t", storage::kActionUncertain, false, "runtime_waiting_user")}, {}, true,
       {"wait a1 claude_background_permission_required"}, {}, "", "", 5s},
      {"another runtime waiting for the user is an unknown outcome",
       {batch("a1", "A", 1)}, {{"a1", module("codex")}},
       {result("a1.t", storage::kActionUncertain, false, "runtime_waiting_user")}, {}, true,
       {"wait a1 execution_outcome_unknown"}, {}, "", "", 5s},
      {"the permission code stays whatever the module",
       {batch("a1", "A", 1)}, {{"a1", module("codex")}},
       {result("a1.t", storage::kActionUncertain, false, kWaitClaudePermission)}, {}, true,
       {"wait a1 claude_background_permission_required"}, {}, "", "", 5s},
      {"without bindings an uncertain member does not hold the batch",
       {batch("a1", "A", 1)}, {}, {result("a1.t", storage::kActionUncertain)}, {}, false,
       {"wait a1 "}, {"a1"}, "a1", "", 1h},
      {"unknown reply receipts hold the scope",
       {batch("a1", "A", 1), batch("a2", "A", 2), batch("b1", "B", 3)}, {}, {},
       {{"a1", ReceiptCheck::kUnknown}}, false,
       {"wait a1 reply_outcome_unknown", "wait a2 reply_outcome_unknown", "wait b1 "},
       {"a1", "b1"}, "b1", "", 5s},
      {"invalid reply receipts hold the scope",
       {batch("a1", "A", 1), batch("a2", "A", 2)}, {}, {}, {{"a1", ReceiptCheck::kInvalid}},
       false, {"wait a1 reply_receipt_invalid", "wait a2 reply_receipt_invalid"}, {"a1"}, "", "",
       5s},
      {"a batch found running holds every delivery for the user",
       {batch("a1", "A", 1, 0, batches::kPhaseRunning), batch("b1", "B", 2)}, {}, {}, {}, false,
       {"wait a1 "}, {"a1"}, "", "a1", 1h},
      {"a batch not due keeps its wait code and sets the sleep; its scope waits with none",
       {batch("a1", "A", 1, 3000, batches::kPhaseWaiting, "runtime_busy"), batch("a2", "A", 2)},
       {}, {}, {}, false, {"wait a2 "}, {"a1"}, "", "", 3s},
      {"a batch past its deadline loses its wait code and goes",
       {batch("a1", "A", 1, -1, batches::kPhaseReady, "runtime_busy")}, {}, {}, {}, false,
       {"wait a1 "}, {"a1"}, "a1", "", 1h},
      {"the earliest deadline sets the sleep",
       {batch("a1", "A", 1, 7000), batch("b1", "B", 2, 3000)}, {}, {}, {}, false,
       {"wait a1 ", "wait b1 "}, {"a1", "b1"}, "", "", 3s},
      {"no sleep is longer than an hour",
       {batch("a1", "A", 1, 2 * 3'600'000)}, {}, {}, {}, false, {"wait a1 "}, {"a1"}, "", "",
       1h},
      {"no sleep is longer than 5 seconds while a batch is observed",
       {batch("a1", "A", 1, 0, batches::kPhaseDone), batch("b1", "B", 2, 30'000)},
       {{"a1", observed()}}, {}, {}, false, {"observe a1", "wait b1 "}, {"b1"}, "", "", 5s},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batches::BatchDisk snapshot;
    for (const batches::LocalBatch& b : c.batches)
      snapshot.batches[b.id] = b;
    ResultMap results;
    for (const storage::ResultRecord& r : c.results)
      results[r.id] = r;
    ScheduleFacts facts;
    facts.batches = c.facts;
    facts.holdUncertain = c.holdUncertain;

    // As the executor does: check the receipts the policy asks for, then ask again.
    std::vector<std::string> asked;
    ScheduleDecision decision = scheduleBatches(snapshot, facts, results, kNow);
    while (decision.checkReceipts && asked.size() < 10) {
      const std::string id = decision.checkReceipts->id;
      asked.push_back(id);
      auto given = c.receipts.find(id);
      facts.receipts[id] = given == c.receipts.end() ? ReceiptCheck::kSettled : given->second;
      decision = scheduleBatches(snapshot, facts, results, kNow);
    }

    std::vector<std::string> steps;
    for (const BatchStep& step : decision.steps)
      steps.push_back(describe(step));
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(idOf(decision.go), c.go);
    EXPECT_EQ(idOf(decision.running), c.running);
    EXPECT_EQ(decision.checkReceipts, nullptr);
    if (c.go.empty() && c.running.empty()) {
      EXPECT_EQ(decision.delay, c.delay);
    }
  }
}

}  // namespace
}  // namespace bridge::delivery
