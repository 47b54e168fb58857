/*
 * Tests gatherStatus and both renderers against a temporary bridge home filled by the bridge's own
 * writers. StatusHome owns the temporary folder and keeps in-memory copies of the state file and
 * batch store. It rewrites the whole file after each added result or batch, so calls accumulate,
 * while each event is saved as its own journal file. Each test fills a home, gathers with a fixed
 * clock, and checks the report's fields, the text output or the parsed JSON. Secrets and bodies
 * planted by the helpers are searched for in the last test.
 */
#include "cli/status_report.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/private_files.h"
#include "batches/batch_codec.h"
#include "cli/status_json.h"
#include "cli/status_text.h"
#include "notify/event_journal.h"
#include "notify/events.h"
#include "notify/policy.h"
#include "storage/state_file.h"
#include "support/handoff_world.h"

namespace bridge::cli {
namespace {

using intake::testing::TempDir;

// Fixed clock for every gather: an outcome updated at 1700000000 has waited 3700 seconds, shown as
// 1h01m in the text.
constexpr std::int64_t kNow = 1700003700;
// Batch ids of 64 characters, one letter each, so the three stay distinct and have the same width
// in the expected text.
const std::string kUncertainBatch(64, 'a');
const std::string kHeldBatch(64, 'b');
const std::string kDoneBatch(64, 'c');

// A bridge home written by the bridge's own writers: the state file, the batch store of one
// partition and its notification journal.
class StatusHome {
 public:
  // The configuration file itself is never written; the state path beside it and a fixed
  // 64-character partition make the layout name the files the helpers write.
  StatusHome() : config_(dir_ / "bridge.json") {
    layout_.statePath = config_ + ".state";
    layout_.partition = std::string(64, 'e');
  }

  const std::string& config() const { return config_; }
  const storage::StorageLayout& layout() const { return layout_; }

  // Adds or replaces the result for id and rewrites the whole state file; the lease token planted
  // here must never reach either output. ASSERT_FALSE here leaves only this helper, not the
  // calling test.
  void result(const std::string& id, const char* action, std::int64_t updated) {
    storage::ResultRecord record;
    record.id = id;
    record.leaseToken = "lease-secret-" + id;
    record.action = action;
    record.updated = updated;
    state_.results[id] = record;
    ASSERT_FALSE(storage::saveState(layout_.statePath, state_));
  }

  // Files each member as a held task of the batch. For a new id, createdMs is the store's batch
  // count after insertion, so earlier batches sort first within a phase. Only a done batch marks
  // its tasks finished. Every task targets owner/repo#7 and carries a body and a lease token that
  // must never be shown.
  void batch(const std::string& id, const char* phase, std::vector<std::string> members,
             const std::string& reason = "", std::int64_t deadlineMs = 0) {
    batches::LocalBatch& batch = store_.batches[id];
    batch.id = id;
    batch.scope = "scope";
    batch.phase = phase;
    batch.waitReason = reason;
    batch.deadlineMs = deadlineMs;
    batch.createdMs = static_cast<std::int64_t>(store_.batches.size());
    batch.members = members;
    for (const std::string& member : members) {
      batches::ReceivedTask& held = store_.tasks[member];
      held.batchId = id;
      held.finished = std::string(phase) == batches::kPhaseDone;
      held.task.id = member;
      held.task.repo = "owner/repo";
      held.task.prNumber = 7;
      held.task.message = "BODY-" + std::string(200, 'x');
      held.task.leaseToken = "lease-secret-" + member;
    }
    writeStore();
  }

  // Publishes the whole encoded store as a private file, replaced by rename, after every added
  // batch.
  void writeStore() {
    ASSERT_FALSE(publishPrivateBytes(layout_.batchesFile(), batches::encodeBatchDisk(store_),
                                     Publish::kRename));
  }

  // One event of the journal with one delivery in `status`.
  std::string event(const std::string& task, const char* status, const std::string& title,
                    std::int64_t updated) {
    notify::NotificationEvent event;
    // The key is 63 'd' characters plus a counter, so each event in one home gets its own key.
    event.key = std::string(63, 'd') + std::to_string(events_++);
    event.taskId = task;
    event.handling = "agent";
    event.title = title;
    event.text = "BODY-" + std::string(200, 'y');
    notify::NotificationDelivery delivery;
    delivery.target.provider = "feishu";
    delivery.target.id = std::string(64, '1');
    // A policy target must match both this id and this key for retry to be offered, and the key
    // must never be printed.
    delivery.target.key = "target-key-secret";
    delivery.target.name = "Team chat";
    delivery.target.kind = "webhook";
    delivery.status = status;
    // Every status except sent carries an error code, which the text output prints after the
    // target.
    delivery.error = std::string(status) == notify::kSent ? "" : "feishu_delivery_outcome_unknown";
    delivery.updated = updated;
    event.deliveries.push_back(delivery);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function and this one
    // returns the key.
    EXPECT_FALSE(notify::saveNotificationEvent(layout_.noticesDirectory(), &event));
    return event.key;
  }

  StatusReport gather() const { return gatherStatus(config_, layout_, kNow, "bridge"); }

  // On a render or parse failure, the failure is recorded and an empty value is returned.
  json::Value gatherJSON() const {
    Result<std::string> text = renderStatusJSON(gather());
    EXPECT_TRUE(text);
    Result<json::Value> parsed = json::parse(text ? *text : "");
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : json::Value();
  }

 private:
  TempDir dir_;
  std::string config_;
  storage::StorageLayout layout_;
  storage::Disk state_;
  batches::BatchDisk store_;
  int events_ = 0;
};

// Scalars are compared as their text, so a number reads as "3700"; a missing key gives a marker
// instead of dereferencing null.
std::string text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v ? v->text() : "<absent>";
}

// An uncertain batch of two tasks beside a batch held behind it and a finished one: both tasks
// wait, oldest first, with the exact command lines; the held batches come by phase; the rest is
// counted.
TEST(StatusReport, UncertainBatchOfTwoAndAHeldBatch) {
  StatusHome home;
  // Added first, the done batch gets createdMs 1. It is counted by phase but not held, and its
  // task t0 is the one finished task of the four.
  home.batch(kDoneBatch, batches::kPhaseDone, {"t0"});
  home.batch(kUncertainBatch, batches::kPhaseRunning, {"t1", "t2"}, "execution_outcome_unknown",
             1700000000000);
  home.batch(kHeldBatch, batches::kPhaseWaiting, {"t3"}, "previous_batch_needs_review",
             1700000010000);
  // t1, updated at 1700000000, is older than t2 at 1700000140, so it is listed first. Their waits
  // are 3700 s and 3560 s (59m20s).
  home.result("t0", storage::kActionAck, 1690000000);
  home.result("t2", storage::kActionUncertain, 1700000140);
  home.result("t1", storage::kActionUncertain, 1700000000);

  const std::string config = home.config();
  EXPECT_EQ(renderStatusText(home.gather()),
            "bridge: stopped\n"
            "waiting for you: 2 outcome(s)\n"
            "  task t1  batch " +
                kUncertainBatch +
                "  target owner/repo#7  waited 1h01m\n"
                "    ack:  bridge -config " +
                config +
                " resolve -task t1 -action ack\n"
                "    fail: bridge -config " +
                config +
                " resolve -task t1 -action fail\n"
                "  task t2  batch " +
                kUncertainBatch +
                "  target owner/repo#7  waited 59m20s\n"
                "    ack:  bridge -config " +
                config +
                " resolve -task t2 -action ack\n"
                "    fail: bridge -config " +
                config +
                " resolve -task t2 -action fail\n"
                "held batches:\n"
                "  running  " +
                kUncertainBatch +
                "  2 task(s)  reason execution_outcome_unknown"
                "  deadline 2023-11-14T22:13:20Z\n"
                "  waiting  " +
                kHeldBatch +
                "  1 task(s)  reason previous_batch_needs_review"
                "  deadline 2023-11-14T22:13:30Z\n"
                "outcomes: ack 1, uncertain 2\n"
                "batches: done 1, running 1, waiting 1\n"
                "tasks: 4 held, 1 finished\n"
                "notifications: 0 event(s); deliveries none\n");

  json::Value report = home.gatherJSON();
  // True because two outcomes are uncertain.
  EXPECT_TRUE(report.find("waits_for_user")->asBool());
  const auto& waiting = report.find("waiting_outcomes")->items();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(text(waiting[0], "task_id"), "t1");
  EXPECT_EQ(text(waiting[0], "batch_id"), kUncertainBatch);
  EXPECT_EQ(text(waiting[0], "target"), "owner/repo#7");
  EXPECT_EQ(text(waiting[0], "waited_seconds"), "3700");
  EXPECT_EQ(text(waiting[1], "fail_command"),
            "bridge -config " + config + " resolve -task t2 -action fail");
  // The running batch outranks the waiting one whatever their creation order, so the waiting batch
  // comes second and the done batch is left out.
  const auto& held = report.find("held_batches")->items();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(text(held[1], "batch_id"), kHeldBatch);
  EXPECT_EQ(text(held[1], "wait_reason"), "previous_batch_needs_review");
  EXPECT_EQ(text(held[1], "deadline_ms"), "1700000010000");
  EXPECT_EQ(text(held[1], "tasks"), "1");
  // A home without notification files still reports no problem.
  EXPECT_EQ(report.find("problems")->items().size(), 0u);
}

// The lock's holder is named; a configuration path with a space is quoted in the commands.
TEST(StatusReport, RunningHolderAndQuotedConfiguration) {
  StatusHome home;
  home.result("t1", storage::kActionUncertain, kNow);
  const std::string lockPath = home.config() + ".lock";
  // Holds an exclusive flock on the config's lock file from this process while gathering, so the
  // report names this process as holder.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  StatusReport report = home.gather();
  ::close(fd);
  EXPECT_EQ(report.running.state, "running");
  EXPECT_EQ(report.running.pid, ::getpid());
  // Closing the descriptor drops the flock, so a second gather sees no holder.
  EXPECT_EQ(home.gather().running.state, "stopped");

  // The command line of an unusual path or id.
  EXPECT_EQ(shellQuote("/home/a b/it's.json"), "'/home/a b/it'\\''s.json'");
  // The space and the quote in the first path force single quotes, with each quote written as
  // '\''; this path has only plain characters and comes back as is.
  EXPECT_EQ(shellQuote("/home/ab/bridge.json"), "/home/ab/bridge.json");
  // Empty text is never plain: it becomes two quotes, so the shell still sees an argument.
  EXPECT_EQ(shellQuote(""), "''");
}

// Deliveries to settle: an uncertain one, or one left running, is settled by ack or fail and
// waits for the user; a failed one waits for nothing and is offered retry while the policy
// still holds its target; each with the exact input of `notifications resolve`; a sent one is
// only counted.
TEST(StatusReport, NotificationDeliveriesToSettle) {
  struct Case {
    const char* status;
    bool targetKept;  // the policy still holds the delivery's target
    std::vector<std::string> outcomes;
    bool listed;
    bool waits;
  };
  // Non-failed statuses get ack and fail with or without the policy. A failed one gets retry only
  // when its target is kept and never makes the report wait. Sent is only counted.
  const Case cases[] = {
      {notify::kUncertain, true, {"ack", "fail"}, true, true},
      {notify::kRunning, false, {"ack", "fail"}, true, true},
      {notify::kFailed, true, {"retry"}, true, false},
      {notify::kFailed, false, {}, true, false},
      {notify::kSent, true, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.targetKept ? " kept" : " removed"));
    StatusHome home;
    const std::string key = home.event("t9", c.status, "New comment on owner/repo #7", 100);
    // The policy target repeats both the delivery target's id and key; without this file no target
    // is kept.
    if (c.targetKept) {
      notify::NotificationPolicy policy;
      policy.version = 1;
      policy.enabled = true;
      policy.scope = "all";
      policy.targets.emplace_back();
      policy.targets.back().id = std::string(64, '1');
      policy.targets.back().key = "target-key-secret";
      ASSERT_FALSE(publishPrivateJSON(home.layout().noticesDirectory() + "/policy.json", policy,
                                      Publish::kRename));
    }
    StatusReport report = home.gather();
    // Each home holds one event with one delivery, so its status is counted exactly once.
    EXPECT_EQ(report.counts.deliveries, (std::map<std::string, std::int64_t>{{c.status, 1}}));
    EXPECT_EQ(report.waitsForUser(), c.waits);
    if (!c.listed) {
      EXPECT_TRUE(report.deliveries.empty());
      continue;
    }
    ASSERT_EQ(report.deliveries.size(), 1u);
    const StuckDelivery& stuck = report.deliveries[0];
    EXPECT_EQ(stuck.event, key);
    EXPECT_EQ(stuck.preview, "New comment on owner/repo #7");
    ASSERT_EQ(stuck.resolutions.size(), c.outcomes.size());
    const std::string dir = home.layout().noticesDirectory();
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      EXPECT_EQ(stuck.resolutions[i].outcome, c.outcomes[i]);
      // The settle input names only the notices folder, the event key, the outcome and the target
      // id; the target's key, name and provider are left out.
      EXPECT_EQ(stuck.resolutions[i].input,
                "{\"dir\":\"" + dir + "\",\"event\":\"" + key + "\",\"outcome\":\"" +
                    c.outcomes[i] + "\",\"target\":{\"id\":\"" + std::string(64, '1') + "\"}}");
    }
    // Text output is checked only for cases with an outcome, and only for the first resolution's
    // line.
    if (c.outcomes.empty())
      continue;
    std::string out = renderStatusText(report);
    // The expected text gives the input as a single-quoted environment assignment in front of the
    // command.
    EXPECT_NE(out.find("notifications to settle:\n  " + std::string(c.status) + "  event " + key +
                       "  task t9  to Team chat (" + std::string(64, '1') +
                       ")  error feishu_delivery_outcome_unknown\n"
                       "    \"New comment on owner/repo #7\"\n"
                       "    " +
                       c.outcomes[0] + ": PIVREX_NOTIFICATION_INPUT='" +
                       stuck.resolutions[0].input + "' bridge notifications resolve\n"),
              std::string::npos)
        << out;
  }
}

// A store the bridge would refuse is named with its code, and the outcomes of the state file are
// still reported (without a batch or target).
TEST(StatusReport, BrokenStoreIsNamedBesideTheRest) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* code;
  };
  // Each case breaks only the batch store. A mode other than 0600, an unknown version and a task
  // naming a missing batch each have their own code, while bad JSON and a wrong field type both
  // give file_unreadable.
  const Case cases[] = {
      {"not JSON", "{not json", 0600, "file_unreadable"},
      {"readable by others", "{\"version\":1,\"batches\":{},\"tasks\":{},\"latest\":{}}", 0644,
       "file_requires_mode_0600"},
      {"another version", "{\"version\":2,\"batches\":{},\"tasks\":{},\"latest\":{}}", 0600,
       "unsupported_local_batch_version"},
      {"a task without its batch",
       "{\"version\":1,\"batches\":{},\"tasks\":{\"t1\":{\"task\":{\"id\":\"t1\"},"
       "\"batch_id\":\"" +
           kUncertainBatch + "\"}},\"latest\":{}}",
       0600, "invalid_local_batch_state"},
      {"a message that is not text",
       "{\"version\":1,\"batches\":{},\"tasks\":{\"t1\":{\"task\":{\"message\":7}}},"
       "\"latest\":{}}",
       0600, "file_unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusHome home;
    // Updated 5 seconds before kNow, so it is printed as waited 5s.
    home.result("t1", storage::kActionUncertain, kNow - 5);
    const std::filesystem::path file = home.layout().batchesFile();
    // The partition folders are made private first, so only the batch file is at fault and exactly
    // one problem is expected.
    ASSERT_FALSE(makePrivateDirectories(file.parent_path().string()));
    bridge::testing::writeFile(file, c.content, c.mode);

    StatusReport report = home.gather();
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].file, "batches");
    EXPECT_EQ(report.problems[0].code, c.code);
    ASSERT_EQ(report.waiting.size(), 1u);
    // With no readable store, no task maps to a batch, so the text shows - for both batch and
    // target.
    EXPECT_EQ(report.waiting[0].batchId, "");
    std::string out = renderStatusText(report);
    EXPECT_NE(out.find("  task t1  batch -  target -  waited 5s\n"), std::string::npos) << out;
    EXPECT_NE(out.find("problem: batches " + std::string(c.code) + " ("), std::string::npos) << out;
  }
}

// Nothing secret and no body reaches either output; free text is cut to 60 characters.
TEST(StatusReport, NoSecretAndNoBodyInTheOutput) {
  StatusHome home;
  home.batch(kUncertainBatch, batches::kPhaseRunning, {"t1"}, "execution_outcome_unknown");
  home.result("t1", storage::kActionUncertain, kNow);
  // The title is 21 characters, then 60 z's, then the tail. A 60-character cut ends inside the
  // z's, so the tail, starting at offset 81, is never shown.
  const std::string title = "A title that goes on " + std::string(60, 'z') + " TAIL-SECRET";
  // The expected preview starts at 'A', so the leading newline is dropped by the one-line cut.
  home.event("t1", notify::kUncertain, "\n" + title, 100);

  StatusReport report = home.gather();
  ASSERT_EQ(report.deliveries.size(), 1u);
  EXPECT_EQ(report.deliveries[0].preview, title.substr(0, 60));
  Result<std::string> asJSON = renderStatusJSON(report);
  ASSERT_TRUE(asJSON);
  // Both outputs are searched for the lease tokens, the task and event bodies, the tail past the
  // cut and the target key.
  for (const std::string& out : {renderStatusText(report), *asJSON}) {
    for (const char* secret : {"lease-secret", "BODY-", "TAIL-SECRET", "target-key-secret"})
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  }
}

}  // namespace
}  // namespace bridge::cli
