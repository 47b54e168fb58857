/*
 * Tests native observation against a simulated runtime helper. Each test starts from one codex
 * task held on the desktop host, with its batch forced to "running" and its result written as
 * observed at `since_`. The test then scripts the helper's "observe" answer, moves the manual
 * clock and runs one observation step. It checks the result in memory, the batch phase and, where
 * needed, the state file on disk. `reset` deletes the store and state files and runs SetUp again,
 * so each case of a table starts from the same pending observation.
 */
#include "delivery/native_observation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "base/private_files.h"
#include "batches/local_batches.h"
#include "storage/state_file.h"
#include "support/handoff_world.h"
#include "support/runtime_sims.h"
#include "support/state_edit.h"

namespace bridge::delivery {
namespace {

using namespace std::chrono_literals;
using intake::testing::HandoffWorld;
using intake::testing::StderrCapture;
using runtime::testing::SimFixture;
using runtime::testing::textOf;

// One codex batch on the desktop host, "running" with its member observed since `since_`.
class ObservationTest : public ::testing::Test {
 protected:
  // Points the bridge at the simulated runtime node, helper and manifests, so that
  // observeNativeBatch invokes the simulation rather than a real runtime.
  void SetUp() override {
    Bridge& b = world_.bridge;
    b.cfg.runtime_node = sims_.bridge.cfg.runtime_node;
    b.cfg.runtime_helper = sims_.bridge.cfg.runtime_helper;
    b.cfg.runtime_manifests = sims_.bridge.cfg.runtime_manifests;
    b.cfg.timeout_seconds = 60;
    Result<std::shared_ptr<batches::LocalBatches>> store =
        batches::openLocalBatches(b.layout.batchesFile());
    ASSERT_TRUE(store.ok()) << store.error().text();
    b.batches = *store;

    protocol::WorkContext context;
    context.runtime = "codex";
    context.instanceId = "inst-1";
    context.conversationRef = "session-1";
    context.sessionRef = "session-1";
    context.host = "desktop";
    task_ = world_.task("task-1", "42", context);
    task_.targetAgentId = "inst-1";
    // enqueue returns an Error, so ASSERT_FALSE means it succeeded. The batch it creates is then
    // forced to "running", the phase an observed batch keeps until it finishes, as the
    // still-observed cases expect.
    ASSERT_FALSE(b.batches->enqueue(task_, clock_.now(), nullptr, true));
    ASSERT_FALSE(b.batches->update([](batches::BatchDisk& disk) -> Error {
      for (auto& [id, batch] : disk.batches)
        batch.phase = batches::kPhaseRunning;
      return {};
    }));
    // An empty reason is the pending state: the delivery was handed over and nothing is known yet.
    observing("");
  }

  Bridge& bridge() { return world_.bridge; }

  // Starts again from an empty store and state.
  void reset() {
    ::unlink(bridge().batches->file().c_str());
    ::unlink(bridge().layout.statePath.c_str());
    // Unlinking removes only the files; the in-memory state is cleared here as well, and SetUp
    // reopens the store from the removed file so it starts empty.
    bridge().state.reset(storage::Disk{});
    SetUp();
  }

  // The member observed with `reason`, written at `since_`.
  void observing(const std::string& reason, const std::string& action = "observing") {
    ASSERT_FALSE(bridge().state.update([&](storage::Disk& state) -> Error {
      storage::ResultRecord& r = state.results["task-1"];
      r.id = "task-1";
      r.leaseToken = task_.leaseToken;
      r.action = action;
      r.error = reason;
      // startedAt sits two seconds before `since_`, so a finished result can be checked to keep
      // its original start time rather than take the clock's.
      r.startedAt = since_ - 2;
      r.updated = since_;
      return {};
    }));
  }

  batches::LocalBatch batch() {
    batches::BatchDisk disk = bridge().batches->snapshot();
    // The fixture holds exactly one batch, so the first entry is it.
    return disk.batches.begin()->second;
  }

  Error observe() {
    batches::BatchDisk disk = bridge().batches->snapshot();
    return observeNativeBatch(bridge(), recovery_, Context::background(),
                              disk.batches.begin()->second, disk, clock_);
  }

  storage::ResultRecord result() {
    const auto& results = bridge().state.disk().results;
    auto it = results.find("task-1");
    // A missing record compares as a default ResultRecord, so assertions fail instead of
    // dereferencing end().
    return it == results.end() ? storage::ResultRecord{} : it->second;
  }

  HandoffWorld world_;
  RecoveryMemo recovery_;
  SimFixture sims_;
  ManualClock clock_{std::chrono::system_clock::now()};
  // Initialised after `clock_` because members are built in declaration order, so `since_` is the
  // clock's start in Unix seconds.
  const std::int64_t since_ = clock_.unixSeconds();
  protocol::Task task_;
};

// Only status "ok" without an error acks, and only status "error" with another error fails. Status
// "error" carrying runtime_waiting_user and "ok" carrying an error both count as unusable answers.
// Only status "waiting_user" records the waiting reason, and "pending" leaves the record
// untouched.
TEST_F(ObservationTest, AnswersAreClassified) {
  struct Case {
    const char* observe;  // the helper's script for "observe"
    std::string action;   // the member's action afterwards
    std::string error;    // and its error (the reason while observed)
    bool rewritten;       // still observed: the observation was written again (its time moved)
  };
  const Case cases[] = {
      {R"({"result":{"status":"ok"}})", "ack", "", true},
      {R"({"result":{"status":"ok","error":"odd"}})", "observing", "codex_observer_unavailable",
       true},
      {R"({"result":{"status":"error","error":"runtime_execution_failed"}})", "fail",
       "runtime_execution_failed", true},
      {R"({"result":{"status":"error","error":"runtime_waiting_user"}})", "observing",
       "codex_observer_unavailable", true},
      {R"({"result":{"status":"waiting_user","error":"runtime_waiting_user"}})", "observing",
       "runtime_waiting_user", true},
      {R"({"result":{"status":"pending"}})", "observing", "", false},
      {R"({"exit_code":1})", "observing", "codex_observer_unavailable", true},
      {R"({"raw":"not json"})", "observing", "codex_observer_unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.observe);
    reset();
    sims_.helper(std::string(R"({"observe":)") + c.observe + "}");
    // Ten seconds is far below the five-minute grace. Any rewrite now gives `updated` a new value,
    // which is what `rewritten` checks.
    clock_.advance(10s);
    ASSERT_FALSE(observe());
    storage::ResultRecord r = result();
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.error, c.error);
    if (c.action == "ack" || c.action == "fail") {
      EXPECT_TRUE(r.confirmed);
      EXPECT_EQ(batch().phase, batches::kPhaseDone);
      EXPECT_EQ(r.startedAt, since_ - 2);
    } else {
      EXPECT_FALSE(r.confirmed);
      EXPECT_EQ(batch().phase, batches::kPhaseRunning);
      EXPECT_EQ(r.updated != since_, c.rewritten);
    }
    storage::Disk disk;
    ASSERT_FALSE(readPrivate(bridge().layout.statePath, disk));
    EXPECT_EQ(disk.results["task-1"], r);  // what memory says is what the file says
  }
}

// The reason is already "unavailable", and an unavailable answer does not rewrite it. At 299s
// `updated` stays at `since_`; one more second reaches kObserverGrace (300s) and turns the outcome
// uncertain.
TEST_F(ObservationTest, AnUnavailableObserverTurnsUncertainFiveMinutesAfterTheReasonWasWritten) {
  sims_.helper(R"({"observe":{"exit_code":1}})");
  observing("codex_observer_unavailable");
  clock_.advance(299s);
  ASSERT_FALSE(observe());
  EXPECT_EQ(result().action, "observing");
  EXPECT_EQ(result().updated, since_);

  clock_.advance(1s);
  ASSERT_FALSE(observe());  // "execution_outcome_unknown" from completion counts as success
  EXPECT_EQ(result().action, "uncertain");
  EXPECT_EQ(result().error, "execution_outcome_unknown");
  // An uncertain batch stays "running" for the user to decide, but the wake signal is still
  // raised.
  EXPECT_EQ(batch().phase, batches::kPhaseRunning);
  EXPECT_TRUE(bridge().batches->wake.take());

  // Another reason does not count towards the five minutes: it starts them again.
  reset();
  clock_.advance(400s);
  ASSERT_FALSE(observe());
  EXPECT_EQ(result().action, "observing");
  EXPECT_EQ(result().error, "codex_observer_unavailable");
  EXPECT_EQ(result().updated, clock_.unixSeconds());
}

// An "uncertain" record with startedAt 0 in a running batch is the record written just before the
// runtime was invoked. It counts as observed and is only timed out, never classified.
TEST_F(ObservationTest, TheFenceOfAnInterruptedEnqueueIsObservedAndOnlyTimesOut) {
  sims_.helper(R"({"observe":{"exit_code":1}})");
  observing("", "uncertain");
  ASSERT_FALSE(bridge().state.update([](storage::Disk& state) -> Error {
    state.results["task-1"].startedAt = 0;
    return {};
  }));
  batches::BatchDisk disk = bridge().batches->snapshot();
  ASSERT_TRUE(
      nativeObservation(bridge().cfg, bridge().state.disk(), disk.batches.begin()->second, disk));

  const storage::ResultRecord fence = result();
  clock_.advance(200s);
  ASSERT_FALSE(observe());
  // 200s after `since_` the fence is left exactly as it was, even though the helper is
  // unavailable.
  EXPECT_EQ(result(), fence);  // nothing changes while an uncertain fence waits

  // 200s plus 100s reaches the 300s grace. The resulting "execution_outcome_unknown" record is no
  // longer treated as under observation.
  clock_.advance(100s);
  ASSERT_FALSE(observe());
  EXPECT_EQ(result().action, "uncertain");
  EXPECT_EQ(result().error, "execution_outcome_unknown");
  disk = bridge().batches->snapshot();
  EXPECT_FALSE(
      nativeObservation(bridge().cfg, bridge().state.disk(), disk.batches.begin()->second, disk));
}

// Two steps with the same waiting answer log one "native-approval" notice: the second step finds
// the reason unchanged.
TEST_F(ObservationTest, ApprovalNoticeOnlyWhenTheReasonChanges) {
  sims_.helper(R"({"observe":{"result":{"status":"waiting_user"}}})");
  StderrCapture log;
  ASSERT_FALSE(observe());
  ASSERT_FALSE(observe());
  std::vector<json::Value> notices = log.lines("native-approval");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(intake::testing::member(notices[0], "runtime"), "codex");
  EXPECT_EQ(intake::testing::member(notices[0], "status"), "waiting");
  EXPECT_EQ(intake::testing::member(notices[0], "batch_id"), batch().id);
}

TEST_F(ObservationTest, ADigestIsObservedUnderItsBatchIdWithoutMessage) {
  // Turning passthrough off makes the batch a digest, which the helper is asked about under
  // "batch-" plus the batch id and with an empty message.
  ASSERT_FALSE(bridge().batches->update([](batches::BatchDisk& disk) -> Error {
    for (auto& [id, b] : disk.batches)
      b.passthrough = false;
    return {};
  }));
  sims_.helper(R"({"observe":{"result":{"status":"pending"}}})");
  ASSERT_FALSE(observe());
  std::vector<json::Value> calls = sims_.helperCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(textOf(calls[0], "mode"), "observe");
  const json::Value* input = calls[0].find("input");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(textOf(*input, "id"), "batch-" + batch().id);
  EXPECT_EQ(textOf(*input, "message"), "");
}

// claude-code counts only on the desktop host, and codex also on the CLI host and in phase "done".
// An "uncertain" record counts only while the batch is "running".
TEST_F(ObservationTest, OnlyObservedRuntimesAndStatesCount) {
  struct Case {
    std::string runtime, host, action, phase;
    bool observed;
  };
  const Case cases[] = {
      {"codex", "desktop", "observing", "running", true},
      {"codex", "cli", "observing", "done", true},
      {"claude-code", "desktop", "observing", "running", true},
      {"claude-code", "cli", "observing", "running", false},
      {"opencode", "", "observing", "running", true},
      {"deepseek-harness", "", "observing", "running", true},
      {"hermes", "desktop", "observing", "running", false},
      {"codex", "desktop", "ack", "running", false},
      {"codex", "desktop", "uncertain", "running", true},  // the fence
      {"codex", "desktop", "uncertain", "ready", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime + "/" + c.host + "/" + c.action + "/" + c.phase);
    // Each case edits copies of the snapshot and batch, not the store, so cases do not leak into
    // one another; only the result is rewritten in the state.
    batches::BatchDisk disk = bridge().batches->snapshot();
    batches::LocalBatch b = disk.batches.begin()->second;
    b.phase = c.phase;
    disk.tasks["task-1"].task.workContext->runtime = c.runtime;
    disk.tasks["task-1"].task.workContext->host = c.host;
    bridge::testing::editState(bridge().state, [&](storage::Disk& state) {
      storage::ResultRecord& r = state.results["task-1"];
      r.action = c.action;
      r.error.clear();
      r.startedAt = 0;
    });
    EXPECT_EQ(nativeObservation(bridge().cfg, bridge().state.disk(), b, disk), c.observed);
  }
}

}  // namespace
}  // namespace bridge::delivery
