// The executor against the runtime helper simulator, on a hand-moved clock: the timers of
// observation (5 seconds apart, 300 seconds of grace) and of a deferred batch (30 seconds) are
// stepped through instead of waited for.

#include "delivery/executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "base/private_files.h"
#include "batches/local_batches.h"
#include "desktop/resolution.h"
#include "service/received_history.h"
#include "storage/state_file.h"
#include "support/handoff_world.h"
#include "support/runtime_sims.h"

namespace bridge::delivery {
namespace {

using namespace std::chrono_literals;
using intake::testing::HandoffWorld;
using runtime::testing::SimFixture;
using runtime::testing::textOf;

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() : clock_(std::chrono::system_clock::now()) {
    storage::Config& cfg = world_.bridge.cfg;
    cfg.openclaw_bin = sims_.bridge.cfg.openclaw_bin;
    cfg.runtime_node = sims_.bridge.cfg.runtime_node;
    cfg.runtime_helper = sims_.bridge.cfg.runtime_helper;
    cfg.runtime_manifests = sims_.bridge.cfg.runtime_manifests;
    cfg.timeout_seconds = 60;
    world_.bridge.run.drain = drain_;
  }

  void SetUp() override {
    Result<std::shared_ptr<batches::LocalBatches>> store =
        batches::openLocalBatches(bridge().layout.batchesFile());
    ASSERT_TRUE(store.ok()) << store.error().text();
    bridge().batches = *store;
  }

  void TearDown() override {
    ctx_.cancel();
    running_ = {};
  }

  Bridge& bridge() { return world_.bridge; }

  // A bound handoff for a desktop-hosted runtime on the simulator's instance.
  protocol::Task runtimeTask(const std::string& id, const std::string& runtime,
                             const std::string& pr = "42") {
    protocol::WorkContext context;
    context.runtime = runtime;
    context.instanceId = "inst-1";
    context.conversationRef = "session-1";
    context.sessionRef = "session-1";
    context.host = "desktop";
    protocol::Task task = world_.task(id, pr, context);
    task.targetAgentId = "inst-1";
    world_.storeBinding(task);
    return task;
  }

  void hold(const protocol::Task& task) {
    ASSERT_FALSE(bridge().batches->enqueue(task, clock_.now(), nullptr, true));
  }

  void start() {
    running_ = std::jthread([this] {
      result_ = executeReviewBatches(bridge(), resolutions_.get(), ctx_, clock_);
      returned_ = true;
    });
  }

  // Waits (at most 10 s of real time) until `ready` holds.
  bool eventually(const std::function<bool()>& ready) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until)
        return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Moves the clock by `step` until `ready` holds: each step wakes the executor once it waits,
  // whatever it was doing when the test moved the clock. A step ends early when `progress`
  // changes (the executor reacted).
  bool advanceUntil(const std::function<bool()>& ready, std::chrono::milliseconds step, int steps,
                    const std::function<std::size_t()>& progress = {}) {
    for (int i = 0; i < steps; ++i) {
      const std::size_t before = progress ? progress() : 0;
      clock_.advance(step);
      auto until = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < until) {
        if (ready())
          return true;
        if (progress && progress() != before) {
          std::this_thread::sleep_for(50ms);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    return ready();
  }

  // The state file's result of `id`, as published.
  storage::ResultRecord result(const std::string& id) {
    storage::Disk disk;
    Error err = readPrivate(bridge().layout.statePath, disk);
    auto it = disk.results.find(id);
    return err || it == disk.results.end() ? storage::ResultRecord{} : it->second;
  }

  batches::LocalBatch batchOf(const std::string& taskID) {
    // The file with its journal, as a reader outside the store sees them.
    Result<batches::BatchDisk> read = batches::readLocalBatches(bridge().batches->file());
    if (!read)
      return {};
    batches::BatchDisk& disk = *read;
    auto held = disk.tasks.find(taskID);
    return held == disk.tasks.end() ? batches::LocalBatch{} : disk.batches[held->second.batchId];
  }

  std::size_t calls(const std::string& mode) {
    std::size_t n = 0;
    for (const json::Value& call : sims_.helperCalls())
      n += textOf(call, "mode") == mode;
    return n;
  }

  HandoffWorld world_;
  SimFixture sims_;
  ManualClock clock_;
  Context ctx_ = Context::background().withCancel();
  Context drain_ = Context::background().withCancel();
  std::shared_ptr<desktop::ResolutionQueue> resolutions_;
  Error result_;
  std::atomic<bool> returned_{false};
  std::jthread running_;
};

TEST_F(ExecutorTest, AnEnqueuedDeliveryWhoseObserverStaysUnavailableTurnsUncertainAfter300s) {
  sims_.helper(R"({"observe": {"exit_code": 1}})");
  const protocol::Task task = runtimeTask("task-1", "deepseek-harness");
  hold(task);
  start();

  // Enqueued ("pending"), then the first observation finds the observer unavailable.
  ASSERT_TRUE(eventually([&] {
    storage::ResultRecord r = result("task-1");
    return r.action == "observing" && r.error == "runtime_observer_unavailable";
  }));
  const storage::ResultRecord marked = result("task-1");
  EXPECT_EQ(calls("enqueue"), 1u);
  EXPECT_EQ(calls("execute"), 0u);
  EXPECT_EQ(batchOf("task-1").phase, batches::kPhaseRunning);
  EXPECT_FALSE(marked.confirmed);
  EXPECT_GT(marked.startedAt, 0);

  // Observations 5 seconds apart change nothing before the grace is over: the reason was written
  // once, and its time is what the 300 seconds count from.
  const std::size_t before = calls("observe");
  auto observations = [&] { return calls("observe"); };
  ASSERT_TRUE(advanceUntil([&] { return calls("observe") >= before + 2; }, 6s, 10, observations));
  EXPECT_EQ(result("task-1"), marked);
  for (const json::Value& call : sims_.helperCalls()) {
    if (textOf(call, "mode") != "observe")
      continue;
    const json::Value* input = call.find("input");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(textOf(*input, "id"), "task-1");  // a pass-through batch keeps the task id
    EXPECT_EQ(textOf(*input, "message"), "");
  }

  ASSERT_TRUE(
      advanceUntil([&] { return result("task-1").action == "uncertain"; }, 60s, 10, observations));
  EXPECT_GE(clock_.unixSeconds() - marked.updated, 300);
  EXPECT_EQ(result("task-1").error, "execution_outcome_unknown");
  EXPECT_FALSE(result("task-1").confirmed);
  // Held for the user: never delivered again, never guessed.
  ASSERT_TRUE(
      eventually([&] { return batchOf("task-1").waitReason == std::string(kWaitOutcomeUnknown); }));
  EXPECT_EQ(batchOf("task-1").phase, batches::kPhaseRunning);
  EXPECT_EQ(calls("enqueue"), 1u);

  ctx_.cancel();
  running_ = {};
  EXPECT_EQ(result_.text(), "context canceled");
}

TEST_F(ExecutorTest, AnObservedBatchFinishesWhenTheRuntimeReportsSuccess) {
  sims_.helper(R"({"observe": [{"result": {"status": "pending"}}, {"result": {"status": "ok"}}]})");
  hold(runtimeTask("task-1", "opencode"));
  start();
  ASSERT_TRUE(eventually([&] { return calls("observe") >= 1; }));
  ASSERT_TRUE(advanceUntil([&] { return batchOf("task-1").phase == batches::kPhaseDone; }, 6s, 5));
  const storage::ResultRecord r = result("task-1");
  EXPECT_EQ(r.action, "ack");
  EXPECT_TRUE(r.confirmed);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(calls("observe"), 2u);
}

TEST_F(ExecutorTest, ADeferredBatchGoesBackWithItsReasonForThirtySeconds) {
  sims_.helper(R"({"execute": [{"result": {"status": "deferred", "error": "runtime_busy"}}, {}]})");
  hold(runtimeTask("task-1", "hermes"));
  const std::int64_t startMs = clock_.unixMillis();
  start();

  ASSERT_TRUE(eventually([&] { return result("task-1").action == "deferred"; }));
  ASSERT_TRUE(eventually([&] { return batchOf("task-1").waitReason == "runtime_busy"; }));
  batches::LocalBatch held = batchOf("task-1");
  EXPECT_EQ(held.phase, batches::kPhaseReady);
  EXPECT_EQ(held.deadlineMs, startMs + 30000);
  EXPECT_EQ(result("task-1").error, "runtime_busy");

  clock_.advance(29s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls("execute"), 1u);

  ASSERT_TRUE(advanceUntil([&] { return batchOf("task-1").phase == batches::kPhaseDone; }, 1s, 3));
  EXPECT_EQ(calls("execute"), 2u);
  EXPECT_EQ(result("task-1").action, "ack");
  EXPECT_TRUE(result("task-1").confirmed);
  EXPECT_EQ(batchOf("task-1").waitReason, "");
}

TEST_F(ExecutorTest, ABatchFoundRunningWaitsForTheUserUntilResolvedOrDrained) {
  // A batch left "running" with no result at all: the executor blocks claims and waits.
  const protocol::Task task = runtimeTask("task-1", "hermes");
  hold(task);
  ASSERT_FALSE(bridge().batches->update([](batches::BatchDisk& disk) -> Error {
    for (auto& [id, batch] : disk.batches)
      batch.phase = batches::kPhaseRunning;
    return {};
  }));
  resolutions_ = std::make_shared<desktop::ResolutionQueue>();
  start();
  ASSERT_TRUE(eventually([&] { return bridge().batches->blocked.load(); }));

  // A resolution request reaches it while it waits; with nothing uncertain it is refused.
  desktop::ResolutionRequest request;
  request.request = "r1";
  request.task = "task-1";
  request.action = "ack";
  std::shared_ptr<desktop::ResolutionAnswer> answer = request.answer;
  ASSERT_EQ(resolutions_->put(Context::background(), request, 5s),
            desktop::ResolutionQueue::Handover::kTaken);
  std::optional<Error> got = answer->wait(Context::background().withTimeout(5s));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text(), "no_uncertain_task_or_invalid_resolution");

  // Still waiting after that pass; nothing was delivered.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned_);
  EXPECT_TRUE(bridge().batches->blocked.load());
  EXPECT_EQ(calls("execute") + calls("check"), 0u);

  drain_.cancel();
  running_ = {};
  EXPECT_FALSE(result_) << result_.text();
}

TEST_F(ExecutorTest, AFenceThatCannotBeWrittenIsTakenBackAndTheBatchTriedAgain) {
  // The state file's name is taken by a directory: publishing the fence fails before anything
  // reached the agent, so nothing may stay "uncertain" and the batch is simply tried again.
  ASSERT_EQ(::mkdir(bridge().layout.statePath.c_str(), 0700), 0);
  hold(runtimeTask("task-1", "hermes"));
  start();
  ASSERT_TRUE(eventually([&] { return calls("check") >= 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls("execute"), 0u);
  EXPECT_NE(batchOf("task-1").phase, batches::kPhaseRunning);

  ASSERT_EQ(::rmdir(bridge().layout.statePath.c_str()), 0);
  ASSERT_TRUE(advanceUntil([&] { return batchOf("task-1").phase == batches::kPhaseDone; }, 6s, 5));
  EXPECT_EQ(calls("execute"), 1u);
  EXPECT_EQ(result("task-1").action, "ack");
  EXPECT_EQ(batchOf("task-1").waitReason, "");
}

TEST_F(ExecutorTest, ARunningPhaseThatLandedKeepsItsFenceForTheUser) {
  // The store's move to "running" reaches its journal whole, but flushing it fails and so does
  // cutting it away again: the store goes back in memory and refuses every later change, while
  // the disk says "running". Nothing may be delivered, and the fence must stay, so that the next
  // run, which reads "running", holds the batch for the user.
  std::atomic<bool> landed{false};
  batches::JournalWriter writer{
      [&](const AppendFile& file, std::string_view bytes) -> Error {
        Error err = appendDurably(file, bytes);
        if (err || landed || bytes.find(R"("phase":"running")") == std::string_view::npos)
          return err;
        landed = true;
        return Error::fromErrno("sync " + file.path(), EIO);
      },
      [&](const AppendFile& file, std::uint64_t length) -> Error {
        if (landed)
          return Error::fromErrno("truncate " + file.path(), EIO);
        return truncateDurably(file, length);
      }};
  Result<std::shared_ptr<batches::LocalBatches>> store =
      batches::openLocalBatches(bridge().layout.batchesFile(), {}, writer);
  ASSERT_TRUE(store.ok()) << store.error().text();
  bridge().batches = *store;
  hold(runtimeTask("task-1", "hermes"));
  start();
  ASSERT_TRUE(advanceUntil([&] { return landed.load(); }, 6s, 3));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls("execute"), 0u);
  EXPECT_EQ(bridge().batches->update([](batches::BatchDisk&) { return Error{}; }).code(),
            batches::kLocalBatchJournalUnknown);
  EXPECT_NE(bridge().batches->snapshot().batches.begin()->second.phase, batches::kPhaseRunning);
  // A drain ends the run at its next try, which fails as well.
  drain_.cancel();
  ASSERT_TRUE(advanceUntil([&] { return returned_.load(); }, 6s, 3));
  running_ = {};
  EXPECT_EQ(calls("execute"), 0u);

  EXPECT_EQ(batchOf("task-1").phase, batches::kPhaseRunning);
  EXPECT_EQ(result("task-1").action, "uncertain");

  // The next run reads "running": the delivery may have started, so the batch waits for the
  // user, who settles it.
  Result<std::shared_ptr<batches::LocalBatches>> reopened =
      batches::openLocalBatches(bridge().layout.batchesFile());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  bridge().batches = *reopened;
  drain_ = Context::background().withCancel();
  bridge().run.drain = drain_;
  returned_ = false;
  resolutions_ = std::make_shared<desktop::ResolutionQueue>();
  start();
  ASSERT_TRUE(advanceUntil(
      [&] { return batchOf("task-1").waitReason == "execution_outcome_unknown"; }, 6s, 3));
  EXPECT_EQ(batchOf("task-1").phase, batches::kPhaseRunning);
  EXPECT_EQ(result("task-1").action, "uncertain");
  EXPECT_EQ(calls("execute"), 0u);

  desktop::ResolutionRequest request;
  request.request = "r1";
  request.task = "task-1";
  request.action = "fail";
  std::shared_ptr<desktop::ResolutionAnswer> answer = request.answer;
  ASSERT_EQ(resolutions_->put(Context::background(), request, 5s),
            desktop::ResolutionQueue::Handover::kTaken);
  std::optional<Error> got = answer->wait(Context::background().withTimeout(5s));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got) << got->text();
  EXPECT_TRUE(eventually([&] { return batchOf("task-1").phase == batches::kPhaseDone; }));

  drain_.cancel();
  running_ = {};
}

TEST_F(ExecutorTest, AFailingBatchIsRetriedAfterFiveSecondsWhileAnotherWaitsForTheUser) {
  intake::testing::StderrCapture log;
  sims_.helper(R"({"execute": {"exit_code": 1}})");
  hold(runtimeTask("held", "hermes"));  // ends uncertain and waits for the user
  clock_.advance(1ms);
  protocol::Task broken = runtimeTask("broken", "hermes");
  broken.object = intake::testing::githubPR("7");  // another scope
  broken.bindingId = HandoffWorld::bindingIdFor("7");
  broken.originId = broken.bindingId;
  broken.message = "not a JSON object";  // the batch message cannot be built
  hold(broken);
  auto failures = [&] {
    std::size_t n = 0;
    for (const json::Value& line : log.lines("hermes"))
      n += intake::testing::member(line, "error") == "invalid_reply_source";
    return n;
  };
  start();
  ASSERT_TRUE(eventually([&] { return result("held").action == "uncertain" && failures() >= 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(failures(), 1u);  // no retry at once just because some other result is uncertain
  ASSERT_TRUE(advanceUntil([&] { return failures() >= 2; }, 6s, 3));
  EXPECT_EQ(failures(), 2u);
}

// A held task whose history entry does not read holds its own batch (and its scope) only: the
// batch of another scope is delivered, the entry is told once, and its batch goes once the
// entry is mended.
TEST_F(ExecutorTest, AHeldTaskWhoseHistoryDoesNotReadWaitsAlone) {
  const protocol::Task poisoned = runtimeTask("poisoned", "hermes");
  const std::string history = bridge().layout.historyPath(poisoned.id);
  ASSERT_FALSE(makePrivateDirectories(bridge().layout.historyDirectory()));
  bridge::testing::writeFile(history, "{{{", 0600);
  hold(poisoned);
  clock_.advance(1ms);
  hold(runtimeTask("other", "hermes", "7"));  // another scope
  bridge::testing::StderrCapture log;
  start();
  ASSERT_TRUE(advanceUntil([&] { return batchOf("other").phase == batches::kPhaseDone; }, 6s, 5));
  ASSERT_TRUE(advanceUntil(
      [&] { return batchOf("poisoned").waitReason == service::kLocalHistoryWriteFailed; }, 6s, 3));
  for (int pass = 0; pass < 2; ++pass) {  // later passes go around it without a word
    clock_.advance(6s);
    std::this_thread::sleep_for(200ms);
  }
  const std::vector<json::Value> told = log.lines("review-journal", "needs_attention");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(textOf(told[0], "error").find(history), std::string::npos);
  EXPECT_EQ(calls("execute"), 1u);

  ASSERT_EQ(::unlink(history.c_str()), 0);
  ASSERT_TRUE(
      advanceUntil([&] { return batchOf("poisoned").phase == batches::kPhaseDone; }, 6s, 5));
  EXPECT_EQ(calls("execute"), 2u);
}

// The module, pause and delivery-mode rules for the first member's work context.
// Result recovery fails on every pass (the history folder is a file: no entry can be read or
// written): nothing is delivered, every failure is told with the file, and the executor still
// ends when drained or when the service enters maintenance, whether or not some other outcome
// waits for the user.
// Parameters: (another outcome is uncertain, maintenance rather than a drain).
class ExecutorStallTest : public ExecutorTest,
                          public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(ExecutorStallTest, AFailingRecoveryEndsOnDrainOrMaintenance) {
  const auto [uncertain, maintenance] = GetParam();
  const protocol::Task task = runtimeTask("task-1", "hermes");
  const std::string history = bridge().layout.historyDirectory();
  ASSERT_FALSE(makePrivateDirectories(bridge().layout.statePath + ".history"));
  bridge::testing::writeFile(history, "in the way", 0600);
  hold(task);
  if (uncertain) {
    ASSERT_FALSE(bridge().state.update([](storage::Disk& disk) -> Error {
      storage::ResultRecord& record = disk.results["task-0"];
      record.id = "task-0";
      record.action = storage::kActionUncertain;
      return {};
    }));
  }
  bridge::testing::StderrCapture log;
  start();
  ASSERT_TRUE(eventually([&] { return !log.lines("review-journal", "needs_attention").empty(); }))
      << log.text();
  if (!uncertain) {
    // Tried again, and told again, on each later pass.
    ASSERT_TRUE(advanceUntil(
        [&] { return log.lines("review-journal", "needs_attention").size() >= 2; }, 6s, 3));
  }
  const std::string told = textOf(log.lines("review-journal", "needs_attention")[0], "error");
  EXPECT_NE(told.find(history), std::string::npos) << told;
  EXPECT_EQ(bridge().batches->blocked.load(), uncertain);

  if (maintenance)
    bridge().run.enterMaintenance();
  else
    drain_.cancel();
  EXPECT_TRUE(eventually([&] { return returned_.load(); }));
  running_ = {};
  EXPECT_FALSE(result_) << result_.text();
  EXPECT_EQ(calls("execute") + calls("check"), 0u);
}

INSTANTIATE_TEST_SUITE_P(UncertainOrNot, ExecutorStallTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                           return std::string(std::get<0>(info.param) ? "Uncertain"
                                                                      : "NothingUncertain") +
                                  (std::get<1>(info.param) ? "Maintenance" : "Drain");
                         });

}  // namespace
}  // namespace bridge::delivery
