/*
 * Tests deleteRelationship and deleteRelationshipOffline on a HandoffWorld fixture, which supplies
 * a bridge, a binding store and a configuration path. Each test holds tasks with hold(), which
 * saves the received task and enqueues it into a batch of its own. It then shapes batches with
 * setPhase, join and rename and results with setResult, and revokes a binding in the store.
 * Effects are read back from the batch store snapshot, from the state file through stateOnDisk and
 * from the received history through historyResult, so each change is checked in memory and on
 * disk.
 */
#include "desktop/relationship_deletion.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/private_files.h"
#include "batches/local_batches.h"
#include "service/received_history.h"
#include "support/handoff_world.h"
#include "support/state_edit.h"

namespace bridge::desktop {
namespace {

using intake::testing::HandoffWorld;
using intake::testing::readFile;

const std::string kPartition(64, 'a');

class RelationshipDeletionTest : public ::testing::Test {
 protected:
  // The partition is the same 64 'a' that the offline tests pass, so the fixture and the offline
  // command find one layout. The binding store must exist before revoke() can insert into it and
  // artifactRevoked can answer.
  void SetUp() override {
    log_ = std::make_unique<intake::testing::StderrCapture>();
    bridge().layout.partition = kPartition;
    intake::testing::createBindingStore(world.storePath());
  }

  Bridge& bridge() { return world.bridge; }
  // Puts a result into the state in memory, as the bridge would have loaded it.
  void setResult(const std::string& id, const storage::ResultRecord& r) {
    bridge::testing::editState(bridge().state,
                               [&](storage::Disk& state) { state.results[id] = r; });
  }
  std::string batchFile() { return bridge().layout.batchesFile(); }

  void openStore() {
    Result<std::shared_ptr<batches::LocalBatches>> store = batches::openLocalBatches(batchFile());
    ASSERT_TRUE(store.ok()) << store.error().text();
    bridge().batches = *store;
  }

  // Receives and holds a task of binding `number`; it opens a batch of its own. Returns the
  // batch id.
  std::string hold(const std::string& id, const std::string& number) {
    // The store is opened on the first hold only. A test that never holds, like
    // WithoutBatchStoreThereIsNothingToClose, keeps bridge().batches null and has no store file.
    if (!bridge().batches)
      openStore();
    protocol::Task t = world.task(id, number);
    EXPECT_FALSE(service::saveReceived(bridge().layout, bridge().cfg.received_ack, t.id, t));
    EXPECT_FALSE(bridge().batches->enqueue(t, std::chrono::system_clock::now(), nullptr, true));
    // Each held task opens its own batch, so the returned id names a batch whose only member is
    // `id`.
    return bridge().batches->heldTask(id)->batchId;
  }
  void setPhase(const std::string& batch, const char* phase) {
    ASSERT_FALSE(bridge().batches->update([&](batches::BatchDisk& d) -> Error {
      d.batches.at(batch).phase = phase;
      // A wait reason is set so that the tests can check that closing a batch clears it.
      d.batches.at(batch).waitReason = "previous_batch_in_progress";
      return {};
    }));
  }
  // Moves task `id` into `batch`, making a batch of several members.
  void join(const std::string& id, const std::string& batch) {
    // The task's own batch is erased so the task belongs to one batch only. The target batch then
    // has several members, possibly of different bindings.
    ASSERT_FALSE(bridge().batches->update([&](batches::BatchDisk& d) -> Error {
      batches::ReceivedTask& t = d.tasks.at(id);
      d.batches.erase(t.batchId);
      t.batchId = batch;
      d.batches.at(batch).members.push_back(id);
      return {};
    }));
  }
  // Gives a batch another id (which orders it among the others).
  void rename(const std::string& from, const std::string& to) {
    // The task entries are repointed too, so heldTask(member)->batchId still names an existing
    // batch after the rename.
    ASSERT_FALSE(bridge().batches->update([&](batches::BatchDisk& d) -> Error {
      batches::LocalBatch b = d.batches.at(from);
      d.batches.erase(from);
      b.id = to;
      for (const std::string& member : b.members)
        d.tasks.at(member).batchId = to;
      d.batches[to] = b;
      return {};
    }));
  }
  void revoke(const std::string& number) {
    intake::testing::insertRevocation(world.storePath(), "device-1",
                                      HandoffWorld::bindingIdFor(number));
  }
  batches::LocalBatch batch(const std::string& id) {
    return bridge().batches->snapshot().batches.at(id);
  }
  json::Value historyResult(const std::string& id) {
    std::string text;
    // A missing history file makes readPrivateText fail. The null value then shows that no history
    // entry was written.
    if (readPrivateText(bridge().layout.historyPath(id), text))
      return json::Value();
    json::Value entry = json::parse(text).value();
    const json::Value* result = entry.find("result");
    return result ? *result : json::Value();
  }
  static storage::ResultRecord result(const std::string& id, const std::string& action,
                                      std::int64_t startedAt) {
    storage::ResultRecord r;
    r.id = id;
    r.action = action;
    r.startedAt = startedAt;
    // A fixed `updated` lets a stored record be compared whole with a freshly built one.
    r.updated = 1700000000;
    return r;
  }
  storage::Disk stateOnDisk() {
    storage::Disk d;
    // A missing state file fails the test, so this is called only after a deletion has published
    // the state.
    EXPECT_FALSE(readPrivate(bridge().layout.statePath, d));
    return d;
  }

  HandoffWorld world;
  std::unique_ptr<intake::testing::StderrCapture> log_;
};

// A revocation of binding "2" does not fence binding "1". The refusal leaves the batch file byte
// for byte unchanged and writes no state file.
TEST_F(RelationshipDeletionTest, RefusedUnlessRevoked) {
  const std::string b = hold("t1", "1");
  const std::string before = readFile(batchFile());
  revoke("2");  // another binding
  EXPECT_EQ(deleteRelationship(bridge(), HandoffWorld::bindingIdFor("1")).text(),
            "relationship_delete_not_fenced");
  EXPECT_EQ(readFile(batchFile()), before);
  EXPECT_EQ(batch(b).phase, "waiting");
  EXPECT_NE(::access(bridge().layout.statePath.c_str(), F_OK), 0);  // no state file written

  ::chmod(world.storePath().c_str(), 0644);
  // With the store's mode widened, artifactRevoked fails with its own error, and
  // deleteRelationship passes that error through unchanged.
  EXPECT_EQ(deleteRelationship(bridge(), HandoffWorld::bindingIdFor("1")).text(),
            "artifact_storage_permissions");
}

// Without hold() there is no batches file. openStore's lstat gets ENOENT and sets `absent`, so the
// call succeeds without creating the store or the state file.
TEST_F(RelationshipDeletionTest, WithoutBatchStoreThereIsNothingToClose) {
  revoke("1");
  ASSERT_FALSE(deleteRelationship(bridge(), HandoffWorld::bindingIdFor("1")));
  EXPECT_NE(::access(bridge().layout.statePath.c_str(), F_OK), 0);
  EXPECT_NE(::access((bridge().layout.statePath + ".batches").c_str(), F_OK), 0);
  EXPECT_FALSE(bridge().batches);
}

// Every batch here has one task of binding "1" except `other`. "started" has startedAt > 0, and
// "uncertain" and "observing" have open actions, so started() keeps them. "deferred" has neither,
// so it is closed, and "running" is skipped by its phase. Only waiting, ready and deferred become
// done.
TEST_F(RelationshipDeletionTest, ClosesQueuedBatchesAndLeavesStartedOnes) {
  const std::string waiting = hold("waiting", "1");
  const std::string ready = hold("ready", "1");
  setPhase(ready, "ready");
  const std::string started = hold("started", "1");
  setResult("started", result("started", "ack", 1700000000));
  const std::string uncertain = hold("uncertain", "1");
  setResult("uncertain", result("uncertain", "uncertain", 0));
  const std::string observing = hold("observing", "1");
  setResult("observing", result("observing", "observing", 0));
  const std::string deferred = hold("deferred", "1");
  setResult("deferred", result("deferred", "deferred", 0));
  const std::string running = hold("running", "1");
  setPhase(running, "running");
  const std::string other = hold("other", "2");
  revoke("1");

  ASSERT_FALSE(deleteRelationship(bridge(), HandoffWorld::bindingIdFor("1")));

  for (const std::string& id : {waiting, ready, deferred}) {
    batches::LocalBatch closed = batch(id);
    EXPECT_EQ(closed.phase, "done");
    EXPECT_EQ(closed.waitReason, "");
  }
  for (const char* task : {"waiting", "ready", "deferred"}) {
    SCOPED_TRACE(task);
    EXPECT_TRUE(bridge().batches->heldTask(task)->finished);
    // The outcome comes from intake::relationshipDeletedOutcome. The record in memory must equal
    // the one on disk, and the history entry must carry the same skip reason.
    const storage::ResultRecord r = stateOnDisk().results.at(task);
    EXPECT_EQ(r.skipReason, "relationship_deleted");
    EXPECT_EQ(r.error, "relationship_deleted");
    EXPECT_EQ(r.action, "ack");
    EXPECT_TRUE(r.recordOnly);
    EXPECT_TRUE(r.confirmed);
    EXPECT_EQ(r.id, task);
    EXPECT_EQ(r.leaseToken, "");
    EXPECT_GT(r.updated, 0);
    EXPECT_EQ(bridge().state.disk().results.at(task), r);
    EXPECT_EQ(intake::testing::member(historyResult(task), "skip_reason"), "relationship_deleted");
  }
  EXPECT_EQ(batch(started).phase, "waiting");
  EXPECT_EQ(batch(uncertain).phase, "waiting");
  EXPECT_EQ(batch(observing).phase, "waiting");
  EXPECT_EQ(batch(running).phase, "running");
  EXPECT_EQ(batch(other).phase, "waiting");
  for (const char* task : {"started", "uncertain", "observing", "running", "other"})
    EXPECT_FALSE(bridge().batches->heldTask(task)->finished) << task;
  EXPECT_EQ(stateOnDisk().results.count("other"), 0u);
  // A started batch keeps its existing result exactly, so the deletion only adds results for the
  // members it closes.
  EXPECT_EQ(stateOnDisk().results.at("started"), result("started", "ack", 1700000000));

  // The store on disk holds the change.
  Result<std::shared_ptr<batches::LocalBatches>> reread = batches::openLocalBatches(batchFile());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)->snapshot(), bridge().batches->snapshot());
}

// A queued batch that mixes bindings refuses the whole deletion; no batch is closed, not even
// one visited before the mixed one.
TEST_F(RelationshipDeletionTest, MixedBatchChangesNothing) {
  // 64 '0' orders before 64 'f', so the pure batch is visited before the mixed one. If batches
  // were closed while visiting, `pure` would be done before the mismatch was found.
  const std::string pure(64, '0');
  const std::string mixed(64, 'f');
  rename(hold("pure", "1"), pure);
  rename(hold("mine", "1"), mixed);
  hold("theirs", "2");
  join("theirs", mixed);
  setPhase(mixed, "ready");
  revoke("1");
  const std::string before = readFile(batchFile());

  EXPECT_EQ(deleteRelationship(bridge(), HandoffWorld::bindingIdFor("1")).text(),
            "relationship_batch_mismatch");
  EXPECT_EQ(readFile(batchFile()), before);
  EXPECT_EQ(batch(pure).phase, "waiting");
  EXPECT_NE(::access(bridge().layout.statePath.c_str(), F_OK), 0);
  // No history entry either, since history is written only after the whole store has been checked.
  EXPECT_TRUE(historyResult("pure").isNull());
}

// The confirmed result of "done-before" is left as it is, because only members without a confirmed
// result get the deleted outcome. It still goes into the history, since every member's result is
// saved, so the history shows runtime_failed.
TEST_F(RelationshipDeletionTest, ConfirmedResultIsKeptButStillRecorded) {
  const std::string b = hold("done-before", "1");
  hold("second", "1");
  join("second", b);
  storage::ResultRecord confirmed;
  confirmed.id = "done-before";
  confirmed.action = "fail";
  confirmed.error = "runtime_failed";
  confirmed.updated = 1600000000;
  confirmed.confirmed = true;
  setResult("done-before", confirmed);
  revoke("1");

  ASSERT_FALSE(deleteRelationship(bridge(), HandoffWorld::bindingIdFor("1")));
  EXPECT_EQ(batch(b).phase, "done");
  EXPECT_EQ(stateOnDisk().results.at("done-before"), confirmed);
  EXPECT_EQ(stateOnDisk().results.at("second").skipReason, "relationship_deleted");
  EXPECT_EQ(intake::testing::member(historyResult("done-before"), "error"), "runtime_failed");
  EXPECT_TRUE(bridge().batches->heldTask("done-before")->finished);
  EXPECT_TRUE(bridge().batches->heldTask("second")->finished);
}

// The offline command builds its own Bridge from world.config. The fixture's bridge serves only to
// prepare files.
class OfflineDeletionTest : public RelationshipDeletionTest {};

TEST_F(OfflineDeletionTest, ArgumentRules) {
  const std::string binding = HandoffWorld::bindingIdFor("1");
  struct Case {
    std::string binding, device, partition;
    bool valid;
  };
  // Upper-case hex is valid for both ids. The invalid cases cover binding lengths 31 and 33,
  // partition lengths 63 and 65, a non-hex 'g', a "../" partition of the right length, an empty
  // device, a space, a slash and non-ASCII bytes. Devices of 128 and 129 characters mark the
  // length limit.
  const Case cases[] = {
      {binding, "device-1", kPartition, true},
      {"0123456789ABCDEF0123456789ABCDEF", "device-1", std::string(64, 'F'), true},
      {binding.substr(0, 31), "device-1", kPartition, false},
      {binding + "0", "device-1", kPartition, false},
      {binding, "device-1", kPartition.substr(0, 63), false},
      {binding, "device-1", kPartition + "a", false},
      {"g" + binding.substr(1), "device-1", kPartition, false},
      {binding, "device-1", "../" + kPartition.substr(3), false},
      {binding, "", kPartition, false},
      {binding, "device 1", kPartition, false},
      {binding, "device/1", kPartition, false},
      {binding, "d\xC3\xA9vice", kPartition, false},
      {binding, std::string(128, 'd'), kPartition, true},
      {binding, std::string(129, 'd'), kPartition, false},
  };
  for (const Case& c : cases) {
    Error err = deleteRelationshipOffline(world.config, c.binding, c.device, c.partition);
    // Valid arguments pass the checks, the lock and the state version, and fail at the revocation
    // check because nothing is revoked.
    if (c.valid) {
      // Well-formed, so the arguments pass; the binding is not revoked.
      EXPECT_EQ(err.text(), "relationship_delete_not_fenced") << c.binding << " " << c.device;
    } else {
      EXPECT_EQ(err.text(), "invalid_relationship_request") << c.binding << " " << c.device;
    }
  }
}

TEST_F(OfflineDeletionTest, LockAndStateVersion) {
  const std::string binding = HandoffWorld::bindingIdFor("1");
  revoke("1");
  {
    // An exclusive flock held by the test makes LockFile::acquire refuse. Closing the descriptor
    // releases it for the cases below.
    int fd = ::open((world.config + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(deleteRelationshipOffline(world.config, binding, "device-1", kPartition).text(),
              "bridge_already_running");
    ::close(fd);
  }
  struct Case {
    const char* state;
    std::string code;
  };
  // Versions 2 and 0 are refused. A file without a version field is accepted like version 1, and
  // unparsable text fails with an error that starts with the state path.
  const Case cases[] = {
      {R"({"version":2,"links":{},"results":{}})", "unsupported_data_version"},
      {R"({"version":0,"links":{},"results":{}})", "unsupported_data_version"},
      {R"({"links":{},"results":{}})", ""},
      {R"({"version":1})", ""},
      {"not json", bridge().layout.statePath + ": json"},  // named as every reader names it
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(publishPrivateBytes(bridge().layout.statePath, c.state, Publish::kRename));
    Error err = deleteRelationshipOffline(world.config, binding, "device-1", kPartition);
    // Only the prefix is compared. An empty code matches any text, so success is checked
    // separately.
    EXPECT_EQ(err.text().substr(0, c.code.size()), c.code) << c.state;
    if (c.code.empty()) {
      EXPECT_FALSE(err) << c.state;
    }
    EXPECT_EQ(readFile(bridge().layout.statePath),
              c.state);  // no store, nothing to close, nothing written
  }
  ::chmod(bridge().layout.statePath.c_str(), 0644);
  // The same call, with the state file's mode widened, is refused with file_requires_mode_0600.
  EXPECT_EQ(deleteRelationshipOffline(world.config, binding, "device-1", kPartition).text(),
            "file_requires_mode_0600");
}

// The partition may be given in capitals; the store directory is named in lower case.
TEST_F(OfflineDeletionTest, UpperCasePartitionFindsTheStore) {
  const std::string b = hold("t1", "1");
  // The in-memory store is dropped so that only the file on disk carries the held batch. The
  // offline command must open that file from its own layout.
  bridge().batches.reset();
  revoke("1");
  std::string upper = kPartition;
  // Upper-casing gives 64 'A', which is valid hex. toLowerASCII turns it back into 64 'a', the
  // directory that hold() wrote into.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(
      deleteRelationshipOffline(world.config, HandoffWorld::bindingIdFor("1"), "device-1", upper));
  // The store is reopened from disk to see what the offline command wrote there.
  openStore();
  EXPECT_EQ(batch(b).phase, "done");
  EXPECT_EQ(stateOnDisk().results.at("t1").skipReason, "relationship_deleted");
  EXPECT_EQ(intake::testing::member(historyResult("t1"), "skip_reason"), "relationship_deleted");
  // The configuration file was never needed.
  EXPECT_NE(::access(world.config.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace bridge::desktop
