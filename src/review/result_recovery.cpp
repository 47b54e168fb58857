#include "review/result_recovery.h"

#include <string>
#include <vector>

#include "base/clock.h"
#include "replies/reply_receipts.h"
#include "review/completion.h"
#include "service/received_history.h"
#include "store/local_batches.h"

namespace bridge::review {

namespace {

// The memo of a held task whose history entry is stored and names its batch: neither ever
// changes again, so later calls in this process need not read the entry.
std::string attachedMemo(const std::string& taskID) {
  return "history:" + taskID;
}

// Publishes the results worked out so far as the state file's content.
Error publishWorking(storage::StateFile& state, const storage::Disk& working) {
  return state.update([&](storage::Disk& content) -> Error {
    content = working;
    return {};
  });
}

bool codexTask(const store::ReceivedTask& held) {
  return held.task.workContext && held.task.workContext->runtime == "codex";
}

// Walks the results: applies resolutions, confirms what is settled and writes it into the
// history, and collects in `settled` the tasks that still need the state file published and
// their held task marked finished.
Error walkResults(Bridge& bridge, storage::Disk& working, const store::BatchDisk& snapshot,
                  std::int64_t now, std::vector<std::string>& settled) {
  const bool bindings = bridge.cfg.artifact_bindings;
  for (auto it = working.results.begin(); it != working.results.end(); ++it) {
    const std::string& key = it->first;
    auto found = snapshot.tasks.find(key);
    const store::ReceivedTask* held = found == snapshot.tasks.end() ? nullptr : &found->second;
    storage::ResultRecord record = it->second;

    // A codex run that stopped to wait for the user is observed again, not failed.
    if (held && codexTask(*held) && bindings && record.action == storage::kActionFail &&
        record.error == runtime::kWaitingUser) {
      if (!bridge.batches)
        return Error(store::kLocalBatchSourceMissing);
      Error err = bridge.batches->update([&](store::BatchDisk& disk) -> Error {
        if (auto batch = disk.batches.find(held->batchId); batch != disk.batches.end())
          batch->second.phase = store::kPhaseRunning;
        return {};
      });
      if (err)
        return err;
      record.action = storage::kActionObserving;
      record.confirmed = false;
      it->second = record;
      if (Error published = publishWorking(bridge.state, working))
        return published;
    }

    if (record.action == storage::kActionObserving) {
      if (Error err = service::saveHistoryResult(bridge.layout, record))
        return err;
      continue;
    }
    if (record.action == storage::kActionDeferred)
      continue;

    const bool manualFailure =
        (record.action == storage::kActionUncertain && record.resolution == storage::kActionFail) ||
        (record.action == storage::kActionFail && record.confirmed && record.error.empty());
    if (record.action == storage::kActionUncertain) {
      if (record.resolution != storage::kActionAck && record.resolution != storage::kActionFail) {
        // Only the user settles it; a task the store no longer holds cannot be resolved, and
        // must not stop recovery of everything else.
        if (bindings)
          continue;
        return Error(runtime::kOutcomeUnknown);
      }
      record.action = record.resolution;
      record.resolution.clear();
      record.error.clear();
      record.updated = now;
    }
    if (!held)
      continue;

    const bool markFailure = manualFailure && record.id == key;
    // Settled on an earlier call: confirmed, written into the history, the task finished.
    if (record.confirmed && held->finished && held->task.message.empty() && !markFailure)
      continue;
    if (markFailure)
      record.error = "delivery_confirmed_not_delivered";
    record.confirmed = true;
    it->second = record;
    if (Error err = service::saveHistoryResult(bridge.layout, record))
      return err;
    settled.push_back(key);
  }
  return {};
}

}  // namespace

Error recoverHandoffResults(Bridge& bridge, Clock& clock) {
  const store::BatchDisk snapshot =
      bridge.batches ? bridge.batches->snapshot() : store::BatchDisk{};

  for (const auto& [id, held] : snapshot.tasks) {
    std::string memo = attachedMemo(id);
    if (bridge.memo.checked.count(memo))
      continue;
    if (Error err = service::saveReceived(bridge.layout, bridge.cfg.received_ack, id, held.task))
      return err;
    if (Error err = store::attachBatchHistory(bridge.batches.get(), bridge.layout,
                                              bridge.cfg.handoff_version == 2, id))
      return err;
    bridge.memo.checked.emplace(std::move(memo), true);
  }

  std::vector<std::string> settled;
  storage::Disk working = bridge.state.disk();
  const Error walked = walkResults(bridge, working, snapshot, clock.unixSeconds(), settled);
  // One state file and one store write for everything settled in this call, also when the walk
  // stopped early: what was walked stays settled. The task is marked finished only after its
  // confirmed result is in the state file and the history.
  if (!settled.empty()) {
    if (Error err = publishWorking(bridge.state, working))
      return walked ? walked : err;
    if (!bridge.batches)
      return walked ? walked : Error(store::kLocalBatchSourceMissing);
    Error err = bridge.batches->update([&](store::BatchDisk& disk) -> Error {
      for (const std::string& key : settled) {
        if (auto task = disk.tasks.find(key); task != disk.tasks.end()) {
          task->second.finished = true;
          task->second.task.message.clear();
        }
      }
      return {};
    });
    if (err)
      return walked ? walked : err;
  }
  if (walked)
    return walked;

  if (bridge.cfg.artifact_bindings) {
    for (const auto& [id, batch] : snapshot.batches)
      replies::closeUndeliveredReplies(bridge, batch);
  }
  return {};
}

}  // namespace bridge::review
