/*
 * Exercises completion and resolution against a CompletionWorld fixture, which holds a bridge with
 * a batch store and a state file. The tests cover an uncertain finish, a record-only finish, the
 * fields of a completion record, all-or-nothing resolution, repeated resolution, a failed publish,
 * and resolution through a store opened on demand. Time comes from a manual clock, so record
 * timestamps are exact.
 */
#include "delivery/completion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/completion_world.h"

namespace bridge::delivery {
namespace {

using testing::batchID;
using testing::CompletionWorld;
using testing::objectOf;
using testing::reviewMessage;
using testing::StderrCapture;

// One event body reused as the content of each review task message.
const std::string kEvent =
    R"({"event_type":"issue_comment","action":"created","comment_id":5,"body":"x"})";

class CompletionTest : public ::testing::Test {
 protected:
  // Reads the batch from a fresh snapshot, so it shows the phase the code under test left in the
  // store.
  batches::LocalBatch batch(const std::string& id) {
    return world.bridge.batches->snapshot().batches.at(id);
  }
  Error finish(const std::string& id, std::string_view action,
               const runtime::GatewayExecution& outcome) {
    // The batch and the snapshot handed to finishLocalBatch come from the same snapshot, as
    // completionRecord looks members' tasks up in it.
    batches::BatchDisk snapshot = world.bridge.batches->snapshot();
    return finishLocalBatch(world.bridge, world.recovery, snapshot.batches.at(id), snapshot, action,
                            outcome, clock);
  }
  // Fixed at 1800000000 Unix seconds; every record finished through `finish` gets updated ==
  // 1800000000.
  ManualClock clock{std::chrono::system_clock::from_time_t(1800000000)};
  // A delivered batch of two review tasks, members t1 and t2, results "uncertain".
  std::string deliveredPair(char c = 'a') {
    const std::string id = batchID(c);
    const std::string p = std::string(1, c);
    // The single opinion keeps the batch from being record-only, so its results carry no skip
    // reason; phase "running" is the state after a delivery.
    world.addBatch(id,
                   {world.task(p + "1", reviewMessage({kEvent})),
                    world.task(p + "2", reviewMessage({kEvent}))},
                   {batches::OpinionRef{p + "1", 0, "k", "f", ""}}, false, batches::kPhaseRunning);
    world.result(p + "1", "uncertain");
    world.result(p + "2", "uncertain");
    return id;
  }
  CompletionWorld world;
};

TEST_F(CompletionTest, UncertainOutcomeWaitsForTheUser) {
  StderrCapture log;
  const std::string id = deliveredPair();
  runtime::GatewayExecution outcome;
  outcome.error = "execution_outcome_unknown";
  outcome.started = 1700000100;
  outcome.exitCode = -1;
  outcome.durationMs = 3600000;

  // The uncertain finish returns the outcome-unknown error and leaves the batch "running".
  EXPECT_EQ(finish(id, "uncertain", outcome).text(), "execution_outcome_unknown");
  EXPECT_EQ(batch(id).phase, batches::kPhaseRunning);
  storage::Disk saved = world.savedState();
  for (const std::string member : {"a1", "a2"}) {
    const storage::ResultRecord& r = saved.results.at(member);
    EXPECT_EQ(r.action, "uncertain");
    EXPECT_EQ(r.error, "execution_outcome_unknown");
    // The lease tokens come from the world's tasks, which completionRecord copies from the
    // snapshot.
    EXPECT_EQ(r.leaseToken, "lease-" + member);
    EXPECT_EQ(r.startedAt, 1700000100);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.updated, 1800000000);
    EXPECT_FALSE(r.confirmed);
    EXPECT_FALSE(r.recordOnly);
    json::Value history = world.history(member);
    ASSERT_NE(history.find("result"), nullptr);
    EXPECT_EQ(history.find("result")->find("action")->text(), "uncertain");
  }
  // Both members are uncertain, so the delivery log must hold exactly one line per member, in
  // member order.
  std::vector<json::Value> lines = log.lines("delivery");
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(intake::testing::member(lines[i], "task_id"), i == 0 ? "a1" : "a2");
    EXPECT_EQ(intake::testing::member(lines[i], "status"), "uncertain");
    EXPECT_EQ(intake::testing::member(lines[i], "error"), "execution_outcome_unknown");
  }
}

TEST_F(CompletionTest, RecordOnlyBatchIsSettledAndDone) {
  const std::string id = batchID('a');
  // No opinions and passthrough false make this batch record-only.
  world.addBatch(id, {world.task("r1", reviewMessage({})), world.task("r2", reviewMessage({}))}, {},
                 false, batches::kPhaseRunning);
  // Only r1 is marked a confirmed self reply, so the two members must end up with different skip
  // reasons.
  ASSERT_FALSE(world.bridge.batches->update([](batches::BatchDisk& disk) -> Error {
    disk.tasks.at("r1").confirmedSelfReply = true;
    return {};
  }));

  // A default GatewayExecution has started 0, so no exit code is recorded.
  ASSERT_FALSE(finish(id, "ack", runtime::GatewayExecution{}));
  EXPECT_EQ(batch(id).phase, batches::kPhaseDone);
  storage::Disk saved = world.savedState();
  EXPECT_EQ(saved.results.at("r1").skipReason, "confirmed_self_reply");
  EXPECT_EQ(saved.results.at("r2").skipReason, "record_only");
  for (const std::string member : {"r1", "r2"}) {
    const storage::ResultRecord& r = saved.results.at(member);
    EXPECT_TRUE(r.recordOnly);
    EXPECT_TRUE(r.confirmed);  // result recovery ran
    EXPECT_EQ(r.action, "ack");
    EXPECT_FALSE(r.exitCode);  // never started
    EXPECT_TRUE(world.bridge.batches->heldTask(member)->finished);
  }
}

TEST_F(CompletionTest, RecordCarriesTheOutcome) {
  const std::string id = deliveredPair();
  batches::LocalBatch b = batch(id);
  batches::BatchDisk snapshot = world.bridge.batches->snapshot();
  runtime::GatewayExecution started;
  started.started = 1700000000;
  started.exitCode = 3;
  started.durationMs = 1500;
  started.error = "runtime_failed";
  started.permissionTools = {"Bash"};
  // The batch still has its opinion, so a "fail" record carries no skip reason and, having
  // started, no failure cause.
  storage::ResultRecord r = completionRecord(b, snapshot, "a1", "fail", started, 1700000010);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.startedAt, 1700000000);
  EXPECT_EQ(r.durationMs, 1500);
  EXPECT_EQ(r.error, "runtime_failed");
  EXPECT_EQ(r.permissionTools, std::vector<std::string>{"Bash"});
  EXPECT_EQ(r.updated, 1700000010);
  EXPECT_TRUE(r.skipReason.empty());
  EXPECT_TRUE(r.failureCause.empty());

  runtime::GatewayExecution never;
  never.notStarted = true;
  never.exitCode = 0;
  never.error = "runtime_execution_not_started";
  // notStarted sets the failure cause. The explicit exitCode 0 is dropped because started stays 0.
  r = completionRecord(b, snapshot, "a1", "fail", never, 1);
  EXPECT_FALSE(r.exitCode);
  EXPECT_EQ(r.failureCause, "runtime_execution_not_started");
  // skip reasons only for a record-only batch finished "ack".
  b.opinions.clear();
  // With its opinions cleared, the batch is record-only. "fail" still gets no skip reason, while
  // "ack" gives a1 "record_only", as a1 is not marked a self reply.
  EXPECT_TRUE(completionRecord(b, snapshot, "a1", "fail", never, 1).skipReason.empty());
  EXPECT_EQ(completionRecord(b, snapshot, "a1", "ack", {}, 1).skipReason, "record_only");
}

TEST_F(CompletionTest, ResolutionIsAllOrNothingPerBatch) {
  struct Case {
    std::string name;
    std::function<void(CompletionWorld&)> prepare;  // changes the results of a1 and a2
    std::string action;
    bool handled;
    std::string error;
  };
  // The cases that pass are "both uncertain", a member already confirmed with the same action, and
  // a pending resolution equal to the request. Every other case must be refused with the state
  // left intact.
  const std::vector<Case> cases = {
      {"both uncertain", [](CompletionWorld&) {}, "ack", true, ""},
      {"one already acknowledged, ack", [](CompletionWorld& w) { w.result("a2", "ack", "", true); },
       "ack", true, ""},
      {"one already acknowledged, fail",
       [](CompletionWorld& w) { w.result("a2", "ack", "", true); }, "fail", true, kNoUncertainTask},
      {"one acknowledged but unconfirmed", [](CompletionWorld& w) { w.result("a2", "ack"); }, "ack",
       true, kNoUncertainTask},
      {"one without a result",
       [](CompletionWorld& w) {
         bridge::testing::editState(w.bridge.state,
                                    [](storage::Disk& s) { s.results.erase("a2"); });
       },
       "ack", true, kNoUncertainTask},
      {"another pending resolution",
       [](CompletionWorld& w) {
         bridge::testing::editState(
             w.bridge.state, [](storage::Disk& s) { s.results.at("a2").resolution = "fail"; });
       },
       "ack", true, kNoUncertainTask},
      {"the same pending resolution",
       [](CompletionWorld& w) {
         bridge::testing::editState(
             w.bridge.state, [](storage::Disk& s) { s.results.at("a2").resolution = "ack"; });
       },
       "ack", true, ""},
      {"wrong action", [](CompletionWorld&) {}, "maybe", true, kNoUncertainTask},
  };
  for (const Case& c : cases) {
    // Each case builds its own world, so one case's writes never reach another.
    CompletionWorld w;
    const std::string id = batchID('a');
    w.addBatch(id, {w.task("a1", reviewMessage({kEvent})), w.task("a2", reviewMessage({kEvent}))},
               {batches::OpinionRef{"a1", 0, "k", "f", ""}}, false, batches::kPhaseRunning);
    w.result("a1", "uncertain");
    w.result("a2", "uncertain");
    c.prepare(w);
    // A copy taken before the call; a refused case must leave the in-memory state equal to it.
    const storage::Disk before = w.bridge.state.disk();

    Resolution r = resolveQueuedBatch(w.bridge, w.recovery, "a1", c.action);
    EXPECT_EQ(r.handled, c.handled) << c.name;
    EXPECT_EQ(r.error.text(), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(w.bridge.state.disk(), before) << c.name;
      continue;
    }
    // Result recovery applied the resolution to every member.
    for (const std::string member : {"a1", "a2"}) {
      const storage::ResultRecord& rec = w.bridge.state.disk().results.at(member);
      EXPECT_EQ(rec.action, c.action) << c.name;
      EXPECT_TRUE(rec.confirmed) << c.name;
      EXPECT_TRUE(rec.resolution.empty()) << c.name;
      EXPECT_TRUE(w.bridge.batches->heldTask(member)->finished) << c.name;
    }
    // The resolution was published: the saved file matches memory.
    EXPECT_EQ(w.savedState(), w.bridge.state.disk()) << c.name;
  }
}

TEST_F(CompletionTest, ResolvingTwiceTheSameWay) {
  const std::string id = deliveredPair();
  // Resolving through a2 also settles a1, because both belong to the same batch.
  ASSERT_FALSE(resolveQueuedBatch(world.bridge, world.recovery, "a2", "fail").error);
  const storage::Disk once = world.bridge.state.disk();
  // After a "fail" resolution, recovery leaves a1's error as "delivery_confirmed_not_delivered".
  EXPECT_EQ(once.results.at("a1").error, "delivery_confirmed_not_delivered");
  // Both members are now confirmed "fail", so the request passes the checks, writes nothing, and
  // the state stays identical.
  Resolution again = resolveQueuedBatch(world.bridge, world.recovery, "a1", "fail");
  EXPECT_TRUE(again.handled);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(world.bridge.state.disk(), once);
  // A different answer to an already settled batch is refused.
  EXPECT_EQ(resolveQueuedBatch(world.bridge, world.recovery, "a1", "ack").error.text(),
            kNoUncertainTask);

  // A task the store does not hold is not this function's to answer.
  Resolution unknown = resolveQueuedBatch(world.bridge, world.recovery, "zz", "ack");
  EXPECT_FALSE(unknown.handled);
  EXPECT_FALSE(unknown.error);
}

TEST_F(CompletionTest, FailedPublishPutsTheResultsBack) {
  deliveredPair();
  const storage::Disk before = world.bridge.state.disk();
  // The state file's directory is a regular file: nothing can be published.
  std::ofstream(world.dir / "blocker") << "x";
  // The state path now lies under a regular file, so the state update cannot publish.
  world.bridge.locate(world.dir / "blocker/bridge.json.state");
  Resolution r = resolveQueuedBatch(world.bridge, world.recovery, "a1", "ack");
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(r.error);
  // The failed publish leaves the in-memory results as they were before the call.
  EXPECT_EQ(world.bridge.state.disk(), before);
}

TEST_F(CompletionTest, ResolveLocalBatchOpensTheStoreOnDemand) {
  deliveredPair();
  const std::string path = world.bridge.layout.statePath;
  storage::Disk state = world.bridge.state.disk();

  // A bridge with the same configuration and state but no batch store, as the `resolve` command
  // starts.
  Bridge fresh;
  fresh.cfg = world.bridge.cfg;
  fresh.locate(path);
  fresh.state.reset(state);
  Resolution r = resolveLocalBatch(fresh, "a1", "ack");
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.error) << r.error.text();
  ASSERT_TRUE(fresh.batches);
  // Resolving through a1 also settles a2.
  EXPECT_EQ(fresh.state.disk().results.at("a2").action, "ack");

  // No store file for this partition: not handled, nothing created.
  Bridge other;
  other.cfg = world.bridge.cfg;
  // A different device id gives another partition, whose store file does not exist.
  other.cfg.device_id = "device-9";
  other.locate(path);
  r = resolveLocalBatch(other, "a1", "ack");
  EXPECT_FALSE(r.handled);
  EXPECT_FALSE(r.error);
  // The missing-file path creates no store file.
  EXPECT_FALSE(std::filesystem::exists(other.layout.batchesFile()));
}

}  // namespace
}  // namespace bridge::delivery
