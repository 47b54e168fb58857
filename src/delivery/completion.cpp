/*
 * Records the outcome of a delivered batch and applies a user's "ack" or "fail" to a batch whose
 * outcome is unknown. finishLocalBatch builds one record per member with completionRecord and
 * publishes them all in a single state update. It then stores each record in the received history,
 * and for a known outcome runs result recovery and marks the batch "done". resolveQueuedBatch
 * checks every member of the batch that holds a task before writing any resolution, then runs
 * recovery. resolveLocalBatch opens the batch store from its file only when that file exists, runs
 * resolveQueuedBatch, and folds both journals into their files.
 */
#include "delivery/completion.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/event_log.h"
#include "batches/local_batches.h"
#include "delivery/result_recovery.h"
#include "service/received_history.h"

namespace bridge::delivery {

namespace {

// A batch with no passthrough and no opinions only records its tasks: its members are marked
// recordOnly, and an "ack" for them carries a skip reason.
bool recordOnly(const batches::LocalBatch& batch) {
  return !batch.passthrough && batch.opinions.empty();
}

}  // namespace

storage::ResultRecord completionRecord(const batches::LocalBatch& batch,
                                       const batches::BatchDisk& snapshot,
                                       const std::string& member, std::string_view action,
                                       const runtime::GatewayExecution& outcome, std::int64_t now) {
  storage::ResultRecord r;
  r.id = member;
  // The lease token comes from the task in the snapshot. A member missing from snapshot.tasks
  // keeps the default token and can never count as a confirmed self reply.
  auto held = snapshot.tasks.find(member);
  if (held != snapshot.tasks.end())
    r.leaseToken = held->second.task.leaseToken;
  r.action = std::string(action);
  r.updated = now;
  r.startedAt = outcome.started;
  // The exit code is kept only for a run that started (started > 0). A GatewayExecution with
  // notStarted set and exitCode 0 therefore leaves the record's exitCode at its default.
  if (outcome.started > 0)
    r.exitCode = outcome.exitCode;
  r.durationMs = outcome.durationMs;
  r.error = outcome.error;
  r.permissionTools = outcome.permissionTools;
  r.recordOnly = recordOnly(batch);
  // Only a record-only batch finished "ack" gets a skip reason: "confirmed_self_reply" when the
  // held task is marked so, otherwise "record_only".
  if (r.recordOnly && action == storage::kActionAck) {
    const bool selfReply = held != snapshot.tasks.end() && held->second.confirmedSelfReply;
    r.skipReason = selfReply ? "confirmed_self_reply" : "record_only";
  }
  if (outcome.notStarted)
    r.failureCause = storage::kRuntimeNotStarted;
  return r;
}

Error finishLocalBatch(Bridge& bridge, RecoveryMemo& recovery, const batches::LocalBatch& batch,
                       const batches::BatchDisk& snapshot, std::string_view action,
                       const runtime::GatewayExecution& outcome, Clock& clock) {
  // One timestamp, in seconds, stamps every member, so the members of a batch share the same
  // `updated` value.
  const std::int64_t now = clock.unixSeconds();
  std::vector<storage::ResultRecord> records;
  records.reserve(batch.members.size());
  // The records are built before the update, so the update callback only stores them and the same
  // records feed the history step below.
  for (const std::string& member : batch.members)
    records.push_back(completionRecord(batch, snapshot, member, action, outcome, now));
  // All members go into one state update. If it fails, the function returns before the history,
  // recovery or the batch store is touched.
  Error published = bridge.state.update([&](storage::Disk& state) -> Error {
    for (const storage::ResultRecord& record : records)
      state.results[record.id] = record;
    return {};
  });
  if (published)
    return published;
  // A member whose history entry cannot take its result is recorded all the same (the state
  // file holds it); recovery tries the entry again and confirms the result once it is written.
  for (const storage::ResultRecord& record : records) {
    // The history is written member by member. The first failure returns at once, and members
    // saved before it keep their entries.
    Result<bool> saved = service::saveHistoryResultAround(bridge.layout, *bridge.skipped, record);
    if (!saved)
      return saved.error();
  }
  if (action == storage::kActionUncertain || action == storage::kActionFail)
    eventLog().emitBatchDiagnostic(batch.members, action, outcome.error);
  // An "uncertain" outcome stops once it is recorded: no recovery runs and the batch keeps its
  // phase (the tests expect "running") until the user resolves it.
  if (action == storage::kActionUncertain)
    return Error(runtime::kOutcomeUnknown);
  // Recovery runs before the batch is marked "done". If recovery returns an error, the phase is
  // left unchanged.
  if (Error err = recoverHandoffResults(bridge, recovery, clock))
    return err;
  if (!bridge.batches)
    return Error(batches::kLocalBatchSourceMissing);
  // The batch is looked up by id in the live store rather than in the snapshot. A batch no longer
  // there yields kLocalBatchSourceMissing.
  return bridge.batches->update([&](batches::BatchDisk& disk) -> Error {
    auto found = disk.batches.find(batch.id);
    if (found == disk.batches.end())
      return Error(batches::kLocalBatchSourceMissing);
    found->second.phase = batches::kPhaseDone;
    return {};
  });
}

Resolution resolveQueuedBatch(Bridge& bridge, RecoveryMemo& recovery, const std::string& taskID,
                              const std::string& action) {
  // handled=false means the store does not hold the task: there is no store at all, or heldTask
  // finds nothing.
  if (!bridge.batches)
    return {false, {}};
  const std::optional<batches::ReceivedTask> held = bridge.batches->heldTask(taskID);
  if (!held)
    return {false, {}};
  // The action is checked only after the task is found. An unknown task with a bad action is
  // therefore "not handled", while a held task with "maybe" is refused as handled.
  if (action != storage::kActionAck && action != storage::kActionFail)
    return {true, Error(kNoUncertainTask)};
  const batches::BatchDisk part = bridge.batches->snapshotOfBatch(held->batchId);
  auto batch = part.batches.find(held->batchId);
  if (batch == part.batches.end())
    return {true, Error(kNoUncertainTask)};

  const auto& results = bridge.state.disk().results;
  bool changes = false;
  // This validation pass writes nothing, which makes the call all or nothing. Example: a1 is
  // uncertain and a2 is confirmed "ack". A request of "ack" passes, while "fail" is refused at a2
  // and a1 keeps no resolution either.
  for (const std::string& member : batch->second.members) {
    auto found = results.find(member);
    if (found == results.end())
      return {true, Error(kNoUncertainTask)};
    const storage::ResultRecord& r = found->second;
    if (r.action != storage::kActionUncertain && !(r.action == action && r.confirmed))
      return {true, Error(kNoUncertainTask)};
    if (!r.resolution.empty() && r.resolution != action)
      return {true, Error(kNoUncertainTask)};
    // changes turns true only when an uncertain member does not yet carry this resolution. A
    // repeat of the same request writes nothing and only reruns recovery.
    changes = changes || (r.action == storage::kActionUncertain && r.resolution != action);
  }

  if (changes) {
    Error err = bridge.state.update([&](storage::Disk& state) -> Error {
      for (const std::string& member : batch->second.members) {
        storage::ResultRecord& r = state.results[member];
        // Members already confirmed with this action are left untouched; only uncertain ones
        // receive the resolution for recovery to apply.
        if (r.action == storage::kActionUncertain)
          r.resolution = action;
      }
      return {};
    });
    if (err)
      return {true, err};
  }
  // Recovery runs even when nothing changed, so a resolution written by an earlier call that
  // stopped before recovery is still applied.
  return {true, recoverHandoffResults(bridge, recovery)};
}

Resolution resolveLocalBatch(Bridge& bridge, const std::string& taskID, const std::string& action) {
  const std::string file = bridge.layout.batchesFile();
  struct stat st {};
  // lstat is checked before the store is opened, so a missing file returns "not handled" without
  // creating a store. Any other stat error is reported as handled.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return {false, {}};
    return {true, Error::fromErrno("stat " + file, errno)};
  }
  Result<std::shared_ptr<batches::LocalBatches>> store = batches::openLocalBatches(file);
  if (!store)
    return {true, store.error()};
  // The opened store stays installed on the bridge after the call returns.
  bridge.batches = *store;
  RecoveryMemo recovery;
  Resolution resolved = resolveQueuedBatch(bridge, recovery, taskID, action);
  // A refused request, or a task this store does not hold, changed nothing: the command writes
  // nothing either, and what an earlier run left in the journals stays there for the next
  // writer to fold.
  if (!resolved.handled || resolved.error.is(kNoUncertainTask))
    return resolved;
  // Like `run`, the command leaves the batch store and the state as one whole file each. A
  // failure loses nothing (the journal still holds the change), so it does not turn a done
  // resolution into a failed one.
  if (Error folded = bridge.batches->checkpoint())
    emit("local-batches", "checkpoint_failed", folded);
  // The state journal is folded after the store's journal. Each failure is only logged, and
  // `resolved` is returned unchanged.
  if (Error folded = bridge.state.checkpoint())
    emit("state", "checkpoint_failed", folded);
  return resolved;
}

}  // namespace bridge::delivery
