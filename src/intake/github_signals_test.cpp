/*
 * Runs collectGithubSignals and routeGithubSignal against a HandoffWorld whose bridge has a fresh
 * batch store, one stored binding for a pull request and an empty signal store. Each test inserts
 * signal rows, runs one or more passes with the fixture's `hold`, then checks each row's status in
 * the store, the tasks the batch store holds and the lines logged. The same `hold` across passes
 * matters: holdSignalStore only locks once, and says "needs_attention" once, for a given hold.
 */
#include "intake/github_signals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "batches/local_batches.h"
#include "intake/handoff.h"
#include "protocol/keys.h"
#include "service/received_history.h"
#include "storage/lock.h"
#include "support/handoff_world.h"
#include "support/signal_store.h"

namespace bridge::intake {
namespace {

using testing::HandoffWorld;
using testing::payloadOf;
using testing::signalFor;
using testing::signalStatus;

class GithubSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captured before anything runs, so the "review-inbox" lines emitted by holdSignalStore can be
    // read back through inboxLines.
    log_ = std::make_unique<testing::StderrCapture>();
    Result<std::shared_ptr<batches::LocalBatches>> store =
        batches::openLocalBatches(bridge().layout.batchesFile());
    ASSERT_TRUE(store.ok()) << store.error().text();
    // Attached before any pass: routeGithubSignal returns kLocalBatchStoreUnavailable without a
    // batch store.
    bridge().batches = *store;
    handoff = world.task("unused", "42");
    // matchedOrigin reads this binding; without it every signal would be refused as
    // artifact_local_binding_missing.
    world.storeBinding(handoff);
    // An existing store file is needed: for a missing one, collectGithubSignals returns at once
    // and routes nothing.
    testing::createSignalStore(signals());
  }

  Bridge& bridge() { return world.bridge; }
  std::string signals() const { return world.bridge.layout.signalStorePath(); }
  void add(const GithubSignal& s) {
    // The row's time is the signal's receivedAt, which the pending query orders by.
    testing::insertSignal(signals(), s.id, payloadOf(s), s.receivedAt);
  }
  // The number of tasks in the batch store, that is, of signals enqueued so far.
  std::size_t held() const { return world.bridge.batches->snapshot().tasks.size(); }

  // The progress lines of `status` from the module that reports on the signal store.
  std::vector<json::Value> inboxLines(std::string_view status) const {
    return log_->lines("review-inbox", status);
  }

  HandoffWorld world;
  // The signal store's lock, kept from pass to pass as the collector keeps it.
  SignalStoreHold hold;
  protocol::Task handoff;  // the bound pull request the signals are about

 private:
  std::unique_ptr<testing::StderrCapture> log_;
};

TEST_F(GithubSignalsTest, RoutesASignalIntoAnAcknowledgedHandoff) {
  GithubSignal open = signalFor(handoff, "delivery-1");
  GithubSignal closed = signalFor(handoff, "delivery-2", 1700000001);
  closed.closed = true;
  add(open);
  add(closed);
  // One pass routes and marks both rows: an empty Error means the pass ended without failure.
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));

  EXPECT_EQ(signalStatus(signals(), open.id), "sent");
  EXPECT_EQ(signalStatus(signals(), closed.id), "sent");
  std::optional<batches::ReceivedTask> task = bridge().batches->heldTask(open.id);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->received);
  // signalTask makes an open artifact's substantive event a review and a closed one's a record, as
  // the closed signal checks below.
  EXPECT_EQ(task->task.executionKind, "review");
  EXPECT_EQ(task->task.status, "received");
  // positiveDecimal parses the payload's decimal repository id into this integer.
  EXPECT_EQ(task->task.repositoryId, 77);
  EXPECT_EQ(task->task.prNumber, 42);
  EXPECT_EQ(task->task.createdAt, 1700000000);
  EXPECT_EQ(task->task.originId, handoff.bindingId);
  EXPECT_EQ(task->task.routeProof, handoff.routeProof);
  EXPECT_EQ(task->task.targetSessionId, "session-1");  // from the binding
  ASSERT_TRUE(bridge().batches->heldTask(closed.id));
  EXPECT_EQ(bridge().batches->heldTask(closed.id)->task.executionKind, "record");

  // The history entry names its batch.
  Result<json::Value> history =
      json::parse(testing::readFile(bridge().layout.historyPath(open.id)));
  ASSERT_TRUE(history.ok());
  // attachHistory writes the batch's id into the received-history entry saveReceived created.
  EXPECT_EQ(testing::member(*history, "batch_id"), task->batchId);
}

// Each signal is refused with its code, and marked "failed" by a pass: it is never retried.
TEST_F(GithubSignalsTest, RefusedSignalsAreMarkedFailed) {
  using Edit = std::function<void(GithubSignal&)>;
  struct Case {
    std::string name, code;
    Edit edit;
  };
  // Each case passes validSignalIdentity unless that is what it breaks, so the later checks are
  // reached. For repository ids, positiveDecimal rejects "0" as not positive, "abc" and "+7"
  // because they do not begin with a digit, and 9223372036854775808, one past the largest int64_t,
  // because from_chars reports it out of range. The pass can mark a row failed only when settle
  // sees a task validation error or kRelationshipDeleted, so every code here must be one of those.
  const Case cases[] = {
      {"id of 31 characters", "artifact_identity_invalid",
       [](GithubSignal& s) { s.id.pop_back(); }},
      {"upper-case id", "artifact_identity_invalid",
       [](GithubSignal& s) {
         // validSignalIdentity compares the id with the hash prefix as given; this case expects a
         // case change to break that match.
         for (char& c : s.id)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"empty delivery id", "artifact_identity_invalid",
       [](GithubSignal& s) {
         s.sourceEventId.clear();
         // The id still matches the hash of "github:" with an empty event id, so only the
         // emptiness check refuses it.
         s.id = protocol::Hash("github:").substr(0, 32);
       }},
      {"object not on GitHub", "artifact_identity_invalid",
       [](GithubSignal& s) { s.object->provider = "gitee"; }},
      {"number 0", "artifact_identity_invalid", [](GithubSignal& s) { s.number = 0; }},
      {"received at 0", "artifact_identity_invalid", [](GithubSignal& s) { s.receivedAt = 0; }},
      {"no binding for the object", "artifact_local_binding_missing",
       [](GithubSignal& s) { s.object = testing::githubPR("43"); }},
      {"binding id differs", "artifact_binding_mismatch",
       [](GithubSignal& s) { s.localBindingId = "other"; }},
      {"repository id 0", "artifact_identity_invalid",
       [](GithubSignal& s) { s.repositoryId = "0"; }},
      {"repository id abc", "artifact_identity_invalid",
       [](GithubSignal& s) { s.repositoryId = "abc"; }},
      {"repository id with a sign", "artifact_identity_invalid",
       [](GithubSignal& s) { s.repositoryId = "+7"; }},
      {"repository id beyond 64 bits", "artifact_identity_invalid",
       [](GithubSignal& s) { s.repositoryId = "9223372036854775808"; }},
      {"two events", kInvalidGithubSignalResponse,
       [](GithubSignal& s) {
         // sourceEvents must yield exactly one review event; here it yields two.
         s.githubMessage =
             R"({"type":"github_pr_event","events":[{"event_type":"issue_comment"},{"event_type":"issue_comment"}]})";
       }},
      {"no events", kInvalidGithubSignalResponse,
       [](GithubSignal& s) { s.githubMessage = R"({"type":"github_pr_event","events":[]})"; }},
      {"not review events", kInvalidGithubSignalResponse,
       [](GithubSignal& s) { s.githubMessage = R"({"type":"note"})"; }},
  };
  // Numbering gives each case its own delivery id and time, so rows neither collide nor reorder;
  // the second loop rebuilds the same signals to find their ids.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    GithubSignal s = signalFor(handoff, "delivery-" + std::to_string(n), 1700000000 + n);
    c.edit(s);
    // Checked directly first, since a pass only records "failed" and hides the code.
    EXPECT_EQ(routeGithubSignal(bridge(), s).text(), c.code);
    add(s);
  }
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    GithubSignal s = signalFor(handoff, "delivery-" + std::to_string(n), 1700000000 + n);
    c.edit(s);
    EXPECT_EQ(signalStatus(signals(), s.id), "failed");
  }
  // No refused signal reaches the batch store.
  EXPECT_EQ(held(), 0u);
}

TEST_F(GithubSignalsTest, UnreadableAndDeletedSignalsAreMarkedFailed) {
  GithubSignal good = signalFor(handoff, "delivery-1");
  // A payload that does not parse, and one whose id differs from its row's.
  testing::insertSignal(signals(), "row-1", "{not json", 1);
  // The payload decodes, but its id is not the row's "row-2", so it is refused too.
  testing::insertSignal(signals(), "row-2", payloadOf(good), 2);
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  EXPECT_EQ(signalStatus(signals(), "row-1"), "failed");
  EXPECT_EQ(signalStatus(signals(), "row-2"), "failed");

  // The relationship was deleted on this device.
  testing::insertRevocation(world.storePath(), bridge().cfg.device_id, handoff.bindingId);
  // Routing it now meets kRelationshipDeleted, which settle maps to "failed".
  add(good);
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  EXPECT_EQ(signalStatus(signals(), good.id), "failed");
  EXPECT_EQ(held(), 0u);
}

// A failure that is not the signal's own fault ends the round and leaves the signal pending.
TEST_F(GithubSignalsTest, OtherFailuresLeaveTheSignalPending) {
  GithubSignal first = signalFor(handoff, "delivery-1", 1);
  GithubSignal second = signalFor(handoff, "delivery-2", 2);
  add(first);
  add(second);
  // Reading the binding store then fails with a code that is not a validation error: settle
  // returns it, so the pass ends before marking the first row and never reaches the second.
  ASSERT_EQ(::chmod(world.storePath().c_str(), 0644), 0);
  EXPECT_EQ(collectGithubSignals(bridge(), hold).text(), "artifact_storage_permissions");
  EXPECT_EQ(signalStatus(signals(), first.id), "pending");
  EXPECT_EQ(signalStatus(signals(), second.id), "pending");

  // With the mode restored, a later pass routes both, since nothing was marked.
  ASSERT_EQ(::chmod(world.storePath().c_str(), 0600), 0);
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  EXPECT_EQ(signalStatus(signals(), first.id), "sent");
  EXPECT_EQ(signalStatus(signals(), second.id), "sent");
}

TEST_F(GithubSignalsTest, OnePassReadsTwentyOldestFirst) {
  // 25 signals received in reverse order of their delivery ids; two share a time (ties by id).
  std::vector<GithubSignal> all;
  for (int i = 0; i < 25; ++i) {
    // Times fall as i rises, so the 20 oldest are i = 5 to 24 and i = 0 to 4 wait for the next
    // pass.
    all.push_back(signalFor(handoff, "delivery-" + std::to_string(i), 1700000100 - i));
    add(all.back());
  }
  GithubSignal other = signalFor(handoff, "mail-1", 1);
  // These three rows are older than every GitHub row, so they would take places in the pass if the
  // query's source, status and consumer filters let them through.
  testing::insertSignal(signals(), other.id, payloadOf(other), 1, "gmail");
  GithubSignal settled = signalFor(handoff, "settled", 1);
  testing::insertSignal(signals(), settled.id, payloadOf(settled), 1, "github",
                        kGithubSignalConsumer, "sent");
  GithubSignal foreign = signalFor(handoff, "foreign", 1);
  testing::insertSignal(signals(), foreign.id, payloadOf(foreign), 1, "github", "mail_digest");

  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  for (int i = 0; i < 25; ++i)
    EXPECT_EQ(signalStatus(signals(), all[i].id), i >= 5 ? "sent" : "pending") << i;
  EXPECT_EQ(held(), 20u);
  // Rows of another source or consumer, or already settled, are not the bridge's.
  EXPECT_FALSE(bridge().batches->heldTask(other.id));
  EXPECT_FALSE(bridge().batches->heldTask(settled.id));
  EXPECT_FALSE(bridge().batches->heldTask(foreign.id));

  // The five left over are read now, as nothing else is pending.
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  for (const GithubSignal& s : all)
    EXPECT_EQ(signalStatus(signals(), s.id), "sent");
  EXPECT_EQ(held(), 25u);
}

// A pass that ended after the enqueue and before the mark: the next one attaches the batch
// history again and marks the signal, without enqueueing it twice.
TEST_F(GithubSignalsTest, SignalSeenAgainIsNotEnqueuedTwice) {
  GithubSignal s = signalFor(handoff, "delivery-1");
  add(s);
  // Routed without a mark, as if a pass had ended between enqueue and mark.
  ASSERT_FALSE(routeGithubSignal(bridge(), s));
  const batches::BatchDisk before = bridge().batches->snapshot();
  const std::string history = testing::readFile(bridge().layout.historyPath(s.id));

  // heldTask finds the task, so routeGithubSignal only calls attachHistory; the snapshot and the
  // history file must come out byte for byte the same.
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  EXPECT_EQ(signalStatus(signals(), s.id), "sent");
  EXPECT_EQ(bridge().batches->snapshot(), before);
  EXPECT_EQ(testing::readFile(bridge().layout.historyPath(s.id)), history);
}

TEST_F(GithubSignalsTest, StopsWhileDrainingOrInMaintenance) {
  GithubSignal s = signalFor(handoff, "delivery-1");
  add(s);
  bridge().run.drain = Context::background().withCancel();
  // A cancelled drain makes draining() true, and the loop returns before the first row.
  bridge().run.drain->cancel();
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  EXPECT_EQ(signalStatus(signals(), s.id), "pending");

  // Reset so that only maintenance stops the next pass; draining() must report true in maintenance
  // as well.
  bridge().run.drain.reset();
  bridge().run.enterMaintenance();
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  EXPECT_EQ(signalStatus(signals(), s.id), "pending");
  EXPECT_EQ(held(), 0u);
}

// Another bridge beside this one (a second configuration in the same folder) holds the lock
// beside the store: its signals are left to it, said once, and taken over when it lets go; the
// holder keeps the lock between passes, and a lock file removed under it no longer counts.
TEST_F(GithubSignalsTest, OneProcessAtATimeRoutesTheStore) {
  const std::string lockPath = signals() + ".lock";
  GithubSignal first = signalFor(handoff, "delivery-1", 1);
  add(first);
  {
    // The second argument is the code acquire returns to a later caller while this lock is held,
    // as holdSignalStore passes kSignalStorageInUse.
    Result<storage::LockFile> other = storage::LockFile::acquire(lockPath, "held");
    ASSERT_TRUE(other.ok()) << other.error().text();
    ASSERT_FALSE(collectGithubSignals(bridge(), hold));
    // A second refused pass must not log again: hold.inUseTold is already set.
    ASSERT_FALSE(collectGithubSignals(bridge(), hold));
    EXPECT_EQ(signalStatus(signals(), first.id), "pending");
    EXPECT_EQ(held(), 0u);
    std::vector<json::Value> told = inboxLines("needs_attention");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(testing::member(told[0], "error"),
              "signal_storage_in_use: another bridge routes the signals of " + signals());
  }
  // The other lock ended with its scope; this pass takes the lock, logs "healthy" and clears
  // inUseTold.
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  EXPECT_EQ(signalStatus(signals(), first.id), "sent");
  EXPECT_EQ(inboxLines("healthy").size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock stays held by `hold` after the pass, so a new acquire fails with its code.
  EXPECT_EQ(storage::LockFile::acquire(lockPath, "held").error().text(), "held");

  // The file is removed and another process locks a new one at the path: it is the holder now.
  ASSERT_EQ(::unlink(lockPath.c_str()), 0);
  Result<storage::LockFile> other = storage::LockFile::acquire(lockPath, "held");
  ASSERT_TRUE(other.ok()) << other.error().text();
  GithubSignal second = signalFor(handoff, "delivery-2", 2);
  add(second);
  // stillAt fails for the replaced file, the old lock is dropped, and the acquire meets the new
  // holder: the signal waits and, with inUseTold cleared earlier, "needs_attention" is logged a
  // second time.
  ASSERT_FALSE(collectGithubSignals(bridge(), hold));
  EXPECT_EQ(signalStatus(signals(), second.id), "pending");
  EXPECT_EQ(held(), 1u);
  EXPECT_EQ(inboxLines("needs_attention").size(), 2u);
}

// A lock file that is a link is refused, and nothing is routed.
TEST_F(GithubSignalsTest, LinkedLockFileIsRefused) {
  GithubSignal s = signalFor(handoff, "delivery-1");
  add(s);
  const std::string target = world.dir / "elsewhere.lock";
  // The link's target does not exist; acquiring with Links::kRefuse must refuse the link rather
  // than create the target through it.
  ASSERT_EQ(::symlink(target.c_str(), (signals() + ".lock").c_str()), 0);
  EXPECT_EQ(collectGithubSignals(bridge(), hold).text(),
            "private_path_unsafe: " + signals() + ".lock is a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(signalStatus(signals(), s.id), "pending");
}

TEST(GithubSignalStore, FileRules) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& dir)> make;
    std::string want;
  };
  // A store that is a link, not a regular file, or has group or other mode bits fails
  // checkSignalStore, since lstat describes the link itself. An empty private file passes the
  // check and fails later, when the pending query finds no tables.
  const Case cases[] = {
      {"missing", [](const std::string&, const std::string&) {}, ""},
      {"mode 0640",
       [](const std::string& path, const std::string&) {
         testing::createSignalStore(path);
         ::chmod(path.c_str(), 0640);
       },
       kSignalStorageUnavailable},
      {"link to a private store",
       [](const std::string& path, const std::string& dir) {
         testing::createSignalStore(dir + "/real.sqlite");
         std::filesystem::create_directories(std::filesystem::path(path).parent_path());
         ASSERT_EQ(::symlink((dir + "/real.sqlite").c_str(), path.c_str()), 0);
       },
       kSignalStorageUnavailable},
      {"directory",
       [](const std::string& path, const std::string&) {
         std::filesystem::create_directories(path);
         ::chmod(path.c_str(), 0700);
       },
       kSignalStorageUnavailable},
      {"empty file without tables",
       [](const std::string& path, const std::string&) {
         std::filesystem::create_directories(std::filesystem::path(path).parent_path());
         bridge::testing::writeFile(path, "", 0600);
       },
       "<error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffWorld world;
    Result<std::shared_ptr<batches::LocalBatches>> store =
        batches::openLocalBatches(world.bridge.layout.batchesFile());
    ASSERT_TRUE(store.ok());
    world.bridge.batches = *store;
    const std::string path = world.bridge.layout.signalStorePath();
    c.make(path, world.dir.path());
    // A fresh hold per case, so no lock or inUseTold state carries between worlds.
    SignalStoreHold caseHold;
    Error err = collectGithubSignals(world.bridge, caseHold);
    if (c.want == "<error>") {
      EXPECT_TRUE(err.failed());
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
    // The bridge never creates the store, nor a lock beside a store that is not there.
    if (c.name == "missing") {
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    }
  }
}

}  // namespace
}  // namespace bridge::intake
