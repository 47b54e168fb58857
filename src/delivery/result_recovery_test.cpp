#include "delivery/result_recovery.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/private_files.h"
#include "storage/state_file.h"
#include "support/completion_world.h"

namespace bridge::delivery {
namespace {

using batches::kPhaseDone;
using batches::kPhaseRunning;
using batches::OpinionRef;
using delivery::testing::batchID;
using delivery::testing::CompletionWorld;
using delivery::testing::reviewMessage;

std::string readText(const std::string& path) {
  std::string text;
  EXPECT_FALSE(readPrivateText(path, text));
  return text;
}

class ResultRecoveryTest : public ::testing::Test {
 protected:
  // One running batch per task; the task's runtime is `runtime` ("" for OpenClaw).
  void held(char c, const std::string& taskID, const std::string& runtime = "",
            const std::string& phase = batches::kPhaseDone) {
    protocol::Task task = world.task(taskID, "hello");
    if (!runtime.empty()) {
      task.workContext.emplace();
      task.workContext->runtime = runtime;
    }
    world.addBatch(batchID(c), {task}, {}, true, phase, "scope-" + taskID, true);
  }
  const storage::ResultRecord& saved(const std::string& id) {
    state = world.savedState();
    return state.results.at(id);
  }
  std::optional<batches::ReceivedTask> task(const std::string& id) {
    return world.bridge.batches->heldTask(id);
  }

  CompletionWorld world;
  storage::Disk state;
};

TEST_F(ResultRecoveryTest, SettlesAckAndFailAndAttachesTheHistory) {
  held('a', "t1");
  held('b', "t2");
  world.result("t1", "ack");
  world.result("t2", "fail", "runtime_failed");

  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_TRUE(saved("t1").confirmed);
  EXPECT_EQ(saved("t2").error, "runtime_failed");
  EXPECT_TRUE(saved("t2").confirmed);
  for (const std::string id : {"t1", "t2"}) {
    std::optional<batches::ReceivedTask> t = task(id);
    EXPECT_TRUE(t->finished);
    EXPECT_TRUE(t->task.message.empty());
    json::Value history = world.history(id);
    EXPECT_EQ(history.find("batch_id")->text(), id == "t1" ? batchID('a') : batchID('b'));
    EXPECT_TRUE(history.find("result")->find("confirmed")->asBool());
  }
}

TEST_F(ResultRecoveryTest, CodexWaitingForTheUserGoesBackToObservation) {
  held('a', "cx", "codex");
  held('b', "cc", "claude-code");
  world.result("cx", "fail", "runtime_waiting_user", true);
  world.result("cc", "fail", "runtime_waiting_user");

  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_EQ(saved("cx").action, "observing");
  EXPECT_FALSE(saved("cx").confirmed);
  EXPECT_EQ(saved("cx").error, "runtime_waiting_user");
  EXPECT_EQ(world.bridge.batches->snapshot().batches.at(batchID('a')).phase,
            batches::kPhaseRunning);
  EXPECT_FALSE(task("cx")->finished);
  EXPECT_EQ(world.history("cx").find("result")->find("action")->text(), "observing");
  // Only codex: claude-code's failure is settled as it is.
  EXPECT_EQ(saved("cc").action, "fail");
  EXPECT_TRUE(saved("cc").confirmed);
  EXPECT_EQ(world.bridge.batches->snapshot().batches.at(batchID('b')).phase, batches::kPhaseDone);
}

TEST_F(ResultRecoveryTest, ManualFailuresAreMarkedNotDelivered) {
  held('a', "m1");
  held('b', "m2");
  held('c', "m3");
  world.result("m1", "uncertain", "execution_outcome_unknown", false,
               [](storage::ResultRecord& r) { r.resolution = "fail"; });
  world.result("m2", "fail", "", true);
  world.result("m3", "uncertain", "execution_outcome_unknown", false,
               [](storage::ResultRecord& r) { r.resolution = "ack"; });

  ManualClock clock{std::chrono::system_clock::from_time_t(1800000000)};
  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery, clock));
  EXPECT_EQ(saved("m1").action, "fail");
  EXPECT_EQ(saved("m1").error, "delivery_confirmed_not_delivered");
  EXPECT_TRUE(saved("m1").resolution.empty());
  EXPECT_EQ(saved("m1").updated, 1800000000);
  EXPECT_EQ(saved("m2").error, "delivery_confirmed_not_delivered");
  EXPECT_EQ(saved("m3").action, "ack");
  EXPECT_TRUE(saved("m3").error.empty());
  EXPECT_TRUE(saved("m3").confirmed);
  // A batch that certainly never reached the agent holds nothing back any more.
  EXPECT_TRUE(world.recovery.closedBatches.count(batchID('a')));
}

TEST_F(ResultRecoveryTest, LeavesWhatOnlyTheUserOrTheRuntimeCanSettle) {
  held('a', "d1");
  held('b', "u1");
  world.result("d1", "deferred", "runtime_busy");
  world.result("u1", "uncertain", "execution_outcome_unknown");
  // An uncertain result of a task the store does not hold (another partition, say).
  world.result("gone", "uncertain", "execution_outcome_unknown");
  const storage::Disk before = world.bridge.state.disk();

  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_EQ(world.bridge.state.disk(), before);
  EXPECT_FALSE(task("d1")->finished);
  EXPECT_FALSE(task("u1")->finished);

  // Without artifact bindings an unresolved outcome is an error.
  world.bridge.cfg.artifact_bindings = false;
  EXPECT_EQ(recoverHandoffResults(world.bridge, world.recovery).text(),
            "execution_outcome_unknown");
}

TEST_F(ResultRecoveryTest, SettledResultsAreNotWrittenAgain) {
  held('a', "s1");
  held('b', "s2");
  world.result("s1", "ack");
  world.result("s2", "fail", "", true);
  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  const std::size_t feed = world.feedRecords();
  struct stat history {};
  ASSERT_EQ(::stat(world.bridge.layout.historyPath("s1").c_str(), &history), 0);
  struct stat store {};
  ASSERT_EQ(::stat(world.bridge.batches->file().c_str(), &store), 0);
  struct stat stateFile {};
  ASSERT_EQ(::stat(world.bridge.layout.statePath.c_str(), &stateFile), 0);

  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_EQ(world.feedRecords(), feed);
  struct stat after {};
  ASSERT_EQ(::stat(world.bridge.layout.historyPath("s1").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, history.st_ino);
  ASSERT_EQ(::stat(world.bridge.batches->file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, store.st_ino);
  ASSERT_EQ(::stat(world.bridge.layout.statePath.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, stateFile.st_ino);

  // A new result is still settled.
  held('c', "s3");
  world.result("s3", "ack");
  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_TRUE(saved("s3").confirmed);
  EXPECT_TRUE(task("s3")->finished);
}

TEST_F(ResultRecoveryTest, ResultsWithoutATaskBetweenHeldOnesDoNotHideThem) {
  // Results and held tasks are matched by key in one pass: results of tasks the store does not
  // hold sort before, between and after the held ones, and each held one is still settled.
  world.result("a0", "ack");
  held('a', "b1");
  world.result("b1", "ack");
  world.result("b2", "fail", "runtime_failed");
  held('b', "c3");
  world.result("c3", "fail", "runtime_failed");
  world.result("c4", "uncertain", "execution_outcome_unknown");
  world.result("z9", "ack");

  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  for (const char* settled : {"b1", "c3"}) {
    EXPECT_TRUE(saved(settled).confirmed) << settled;
    EXPECT_TRUE(task(settled)->finished) << settled;
  }
  for (const char* untouched : {"a0", "b2", "c4", "z9"})
    EXPECT_FALSE(saved(untouched).confirmed) << untouched;
  EXPECT_EQ(saved("c4").action, "uncertain");
}

TEST_F(ResultRecoveryTest, AfterTheFirstWalkChangedResultsAndNewTasksAreStillSettled) {
  // With the state file of `run` (its journal), recovery walks every result once and then only
  // those not settled for good and those changed since.
  Result<storage::StateFile> opened = storage::openStateFile(world.dir / "bridge.json");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  world.bridge.state = std::move(*opened);
  auto put = [&](const std::string& id, const std::string& action,
                 const std::string& resolution = "") {
    ASSERT_FALSE(world.bridge.state.update([&](storage::Disk& d) -> Error {
      storage::ResultRecord& r = d.results[id];
      r.id = id;
      r.leaseToken = "lease-" + id;
      r.action = action;
      r.error = action == "fail" ? "runtime_failed" : "";
      r.resolution = resolution;
      r.updated = 1700000000;
      return {};
    }));
  };
  held('a', "t1");
  put("t1", "ack");
  held('b', "u1");
  put("u1", "uncertain");
  put("r9", "ack");  // a task the store does not hold (yet)
  held('e', "t5");   // a task without a result yet
  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_TRUE(saved("t1").confirmed);
  EXPECT_EQ(saved("u1").action, "uncertain");
  EXPECT_FALSE(saved("r9").confirmed);

  // A new result, the user's answer to the uncertain one, the task of r9 arriving and the
  // result of t5.
  held('c', "t2");
  put("t2", "fail");
  put("u1", "uncertain", "ack");
  held('d', "r9");
  put("t5", "ack");
  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_TRUE(saved("t5").confirmed);
  EXPECT_TRUE(task("t5")->finished);
  EXPECT_TRUE(saved("t2").confirmed);
  EXPECT_TRUE(task("t2")->finished);
  EXPECT_EQ(saved("u1").action, "ack");
  EXPECT_TRUE(saved("u1").confirmed);
  EXPECT_TRUE(task("u1")->finished);
  EXPECT_TRUE(saved("r9").confirmed);
  EXPECT_TRUE(task("r9")->finished);
  EXPECT_TRUE(saved("t1").confirmed);
  // What is settled stays settled, and nothing is written again.
  const std::string journal = readText(storage::stateJournalPath(world.bridge.state.path()));
  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_EQ(readText(storage::stateJournalPath(world.bridge.state.path())), journal);
}

// A batch whose every member certainly never reached the agent gets its closing receipt also
// when that became known after the first walk, through a change recovery did not make.
TEST_F(ResultRecoveryTest, AfterTheFirstWalkUndeliveredBatchesAreStillClosed) {
  Result<storage::StateFile> opened = storage::openStateFile(world.dir / "bridge.json");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  world.bridge.state = std::move(*opened);
  held('a', "n1", "", kPhaseRunning);
  held('b', "n2", "", kPhaseRunning);
  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  const std::string closedA = batchID('a');
  EXPECT_FALSE(world.recovery.closedBatches.count(closedA));

  ASSERT_FALSE(world.bridge.state.update([&](storage::Disk& d) -> Error {
    storage::ResultRecord& r = d.results["n1"];
    r.id = "n1";
    r.leaseToken = "lease-n1";
    r.action = "fail";
    r.error = "runtime_execution_not_started";
    r.confirmed = true;
    r.updated = 1700000000;
    return {};
  }));
  // Settled for good already, as the executor leaves a delivery that never started.
  ASSERT_FALSE(world.bridge.batches->update([](batches::BatchDisk& d) -> Error {
    d.tasks.at("n1").finished = true;
    return {};
  }));
  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_TRUE(world.recovery.closedBatches.count(closedA));
  EXPECT_FALSE(world.recovery.closedBatches.count(batchID('b')));
  EXPECT_TRUE(world.recovery.undeliveredUnclosed.empty());
}

// An entry that fails for its own data is gone around: the results walked before and after it
// are settled, its own stays as it was until the entry is mended.
TEST_F(ResultRecoveryTest, OneHistoryEntryThatFailsLeavesTheRestSettled) {
  held('a', "a1");
  held('b', "h1");
  held('d', "z1");
  ASSERT_FALSE(
      recoverHandoffResults(world.bridge, world.recovery));  // every entry stored and attached
  const std::string h1 = world.bridge.layout.historyPath("h1");
  ASSERT_EQ(::chmod(h1.c_str(), 0644), 0);
  world.result("a1", "ack");  // walked before h1
  world.result("h1", "ack");
  world.result("z1", "ack");  // walked after it

  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_TRUE(saved("a1").confirmed);
  EXPECT_TRUE(task("a1")->finished);
  EXPECT_TRUE(saved("z1").confirmed);
  EXPECT_TRUE(task("z1")->finished);
  EXPECT_FALSE(saved("h1").confirmed);
  EXPECT_FALSE(task("h1")->finished);
  EXPECT_TRUE(world.bridge.skipped->skipped(service::kHistoryPass, "h1"));

  ASSERT_EQ(::chmod(h1.c_str(), 0600), 0);
  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_TRUE(saved("h1").confirmed);
  EXPECT_TRUE(task("h1")->finished);
  EXPECT_FALSE(world.bridge.skipped->skipped(service::kHistoryPass, "h1"));

  // A held task whose entry was lost, with no message to store again, is gone around too.
  held('c', "m1");
  std::filesystem::remove(world.bridge.layout.historyPath("m1"));
  ASSERT_FALSE(world.bridge.batches->update([](batches::BatchDisk& disk) -> Error {
    disk.tasks.at("m1").task.message.clear();
    return {};
  }));
  world.bridge.cfg.received_ack = true;
  ASSERT_FALSE(recoverHandoffResults(world.bridge, world.recovery));
  EXPECT_TRUE(world.bridge.skipped->skipped(service::kHistoryPass, "m1"));
}

}  // namespace
}  // namespace bridge::delivery
