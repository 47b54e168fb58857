#include "delivery/result_recovery.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/event_log.h"
#include "base/private_files.h"
#include "batches/batch_history.h"
#include "batches/local_batches.h"
#include "replies/reply_receipts.h"
#include "runtime/runtime_call.h"
#include "service/received_history.h"

namespace bridge::delivery {

namespace {

bool codexTask(const batches::ReceivedTask& held) {
  return held.task.workContext && held.task.workContext->runtime == runtime::kCodex;
}

// What the walk needs of a held task.
struct HeldView {
  std::string batchId;
  bool codex = false;
  bool finished = false;
  bool messageEmpty = true;
};

// One result the walk may act on, with its held task (none when the store no longer holds it).
struct Candidate {
  std::string key;
  storage::ResultRecord record;
  std::optional<HeldView> held;
};

// True when walking `record` would change nothing: a confirmed "ack" or "fail" whose task is
// finished and no longer holds its message, with no mark to add. Nearly every result of a long
// history is one of these, so the walk never copies or visits them.
bool settledForGood(const std::string& key, const storage::ResultRecord& record,
                    const batches::ReceivedTask* held, bool bindings) {
  const bool fail = record.action == storage::kActionFail;
  if (!fail && record.action != storage::kActionAck)
    return false;
  if (!held)
    return true;  // nothing is done for a result whose task is gone
  if (fail && bindings && codexTask(*held) && record.error == runtime::kWaitingUser)
    return false;
  const bool markFailure = fail && record.confirmed && record.error.empty() && record.id == key;
  return record.confirmed && held->finished && held->task.message.empty() && !markFailure;
}

// The results the walk may act on, in key order. Results and held tasks are both keyed by task
// id, so one pass over the two maps side by side finds each result's task.
std::vector<Candidate> candidates(const storage::Disk& state, const batches::BatchDisk& disk,
                                  bool bindings) {
  std::vector<Candidate> out;
  auto task = disk.tasks.begin();
  for (const auto& [key, record] : state.results) {
    while (task != disk.tasks.end() && task->first < key)
      ++task;
    const batches::ReceivedTask* held =
        task != disk.tasks.end() && task->first == key ? &task->second : nullptr;
    if (settledForGood(key, record, held, bindings))
      continue;
    Candidate c{key, record, std::nullopt};
    if (held)
      c.held =
          HeldView{held->batchId, codexTask(*held), held->finished, held->task.message.empty()};
    out.push_back(std::move(c));
  }
  return out;
}

// candidates for the results named in `keys` (in key order) only; a key whose result is gone or
// settled for good leaves `keys`.
std::vector<Candidate> candidatesAmong(const storage::Disk& state, const batches::BatchDisk& disk,
                                       bool bindings, std::set<std::string>& keys) {
  std::vector<Candidate> out;
  for (auto key = keys.begin(); key != keys.end();) {
    auto record = state.results.find(*key);
    auto task = disk.tasks.find(*key);
    const batches::ReceivedTask* held = task == disk.tasks.end() ? nullptr : &task->second;
    if (record == state.results.end() || settledForGood(*key, record->second, held, bindings)) {
      key = keys.erase(key);
      continue;
    }
    Candidate c{*key, record->second, std::nullopt};
    if (held)
      c.held =
          HeldView{held->batchId, codexTask(*held), held->finished, held->task.message.empty()};
    out.push_back(std::move(c));
    ++key;
  }
  return out;
}

// The results this call walks. Recovery keeps the keys of the results not settled for good
// (`unsettledResults`) and adds those the state file reports changed since the last call, so
// that a long history of settled results is walked once per process, not on every call.
std::vector<Candidate> resultsToWalk(Bridge& bridge, RecoveryMemo& memo,
                                     const storage::StateFile::ChangedResults& changed) {
  const bool bindings = bridge.cfg.artifact_bindings;
  std::set<std::string>& unsettled = memo.unsettledResults;
  unsettled.insert(changed.keys.begin(), changed.keys.end());
  std::vector<Candidate> walk;
  auto find = [&](const batches::BatchDisk& disk) {
    if (!changed.all) {
      walk = candidatesAmong(bridge.state.disk(), disk, bindings, unsettled);
      return;
    }
    walk = candidates(bridge.state.disk(), disk, bindings);
    unsettled.clear();
    for (const Candidate& c : walk)
      unsettled.insert(unsettled.end(), c.key);
  };
  if (bridge.batches) {
    bridge.batches->read(find);
  } else {
    find(batches::BatchDisk{});
  }
  return walk;
}

// Publishes the results changed so far.
Error publishChanges(storage::StateFile& state,
                     const std::map<std::string, storage::ResultRecord>& changes) {
  return state.update([&](storage::Disk& content) -> Error {
    for (const auto& [key, record] : changes)
      content.results[key] = record;
    return {};
  });
}

// Walks the candidates: applies resolutions, confirms what is settled and writes it into the
// history, and collects in `settled` the tasks that still need the state file published and
// their held task marked finished; `changes` holds every result changed and not yet published.
Error walkResults(Bridge& bridge, std::vector<Candidate>& walk, std::int64_t now,
                  std::map<std::string, storage::ResultRecord>& changes,
                  std::vector<std::string>& settled) {
  const bool bindings = bridge.cfg.artifact_bindings;
  for (Candidate& c : walk) {
    const std::string& key = c.key;
    const HeldView* held = c.held ? &*c.held : nullptr;
    storage::ResultRecord record = c.record;

    // A codex run that stopped to wait for the user is observed again, not failed.
    if (held && held->codex && bindings && record.action == storage::kActionFail &&
        record.error == runtime::kWaitingUser) {
      if (!bridge.batches)
        return Error(batches::kLocalBatchSourceMissing);
      Error err = bridge.batches->update([&](batches::BatchDisk& disk) -> Error {
        if (auto batch = disk.batches.find(held->batchId); batch != disk.batches.end())
          batch->second.phase = batches::kPhaseRunning;
        return {};
      });
      if (err)
        return err;
      record.action = storage::kActionObserving;
      record.confirmed = false;
      changes[key] = record;
      if (Error published = publishChanges(bridge.state, changes))
        return published;
      changes.clear();
    }

    if (record.action == storage::kActionObserving) {
      Result<bool> saved = service::saveHistoryResultAround(bridge.layout, *bridge.skipped, record);
      if (!saved)
        return saved.error();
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
    if (record.confirmed && held->finished && held->messageEmpty && !markFailure)
      continue;
    if (markFailure)
      record.error = storage::kConfirmedNotDelivered;
    record.confirmed = true;
    // A result whose history entry cannot take it stays as it was (not confirmed, its task held)
    // and is walked again on the next call; the other results are settled meanwhile.
    Result<bool> saved = service::saveHistoryResultAround(bridge.layout, *bridge.skipped, record);
    if (!saved)
      return saved.error();
    if (!*saved)
      continue;
    changes[key] = record;
    settled.push_back(key);
  }
  return {};
}

// Writes again the history entry of a finished task whose file is gone. The task no longer holds
// its message (it was cleared once the outcome was recorded), so the entry holds the rest of the
// handoff, its batch and its result. Told once: the message cannot come back.
Error rebuildFinishedHistory(Bridge& bridge, const batches::ReceivedTask& held) {
  const std::string& id = held.task.id;
  if (Error err = service::saveReceived(bridge.layout, false, id, held.task))
    return err;
  if (Error err = batches::attachBatchHistory(bridge.batches.get(), bridge.layout,
                                              bridge.cfg.handoff_version == 2, id))
    return err;
  const auto& results = bridge.state.disk().results;
  if (auto result = results.find(id); result != results.end()) {
    if (Error err = service::saveHistoryResult(bridge.layout, result->second))
      return err;
  }
  emit("review-journal", "needs_attention",
       Error(std::string(service::kReceivedPayloadMissingLocally) + ": " +
             bridge.layout.historyPath(id) + ": written again without its message"));
  return {};
}

// Stores the received history entry of one held task and makes it name its batch.
Error storeHistory(Bridge& bridge, const std::string& id) {
  // Nearly always so for a task held before this process started: one read of the entry,
  // where storing and attaching would read it twice.
  if (batches::historyNamesBatch(bridge.layout, id))
    return {};
  std::optional<batches::ReceivedTask> held = bridge.batches->heldTask(id);
  if (!held)
    return {};
  if (held->finished) {
    std::string text;
    if (isNotFound(readPrivateText(bridge.layout.historyPath(id), text)))
      return rebuildFinishedHistory(bridge, *held);
  }
  if (Error err = service::saveReceived(bridge.layout, bridge.cfg.received_ack, id, held->task))
    return err;
  return batches::attachBatchHistory(bridge.batches.get(), bridge.layout,
                                     bridge.cfg.handoff_version == 2, id);
}

// Stores the received history entry of every held task not yet seen in this process and makes
// it name its batch. The store hands each new task over once; one that could not be done yet
// stays in the memo, first in line for the next call. An entry that fails for its own data
// (see historyEntryFault) is gone around and tried again on every call; a failure of the disk
// stops the call.
Error attachHistories(Bridge& bridge, RecoveryMemo& memo) {
  if (!bridge.batches)
    return {};
  std::vector<std::string>& unseen = memo.historyUnseen;
  std::vector<std::string> added = bridge.batches->takeAddedTasks();
  // A result of a task the store did not hold was settled for good; with its task held it may
  // need settling again.
  memo.unsettledResults.insert(added.begin(), added.end());
  unseen.insert(unseen.end(), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
  std::vector<std::string> skipped;
  std::size_t done = 0;
  Error err;
  for (; done < unseen.size(); ++done) {
    const std::string& id = unseen[done];
    Error failed = storeHistory(bridge, id);
    if (!failed) {
      bridge.skipped->clear(service::kHistoryPass, id);
      continue;
    }
    if (!service::historyEntryFault(failed)) {
      err = failed;
      break;
    }
    service::skipHistoryEntry(*bridge.skipped, bridge.layout, "review-journal", id, failed);
    skipped.push_back(id);
  }
  unseen.erase(unseen.begin(), unseen.begin() + static_cast<std::ptrdiff_t>(done));
  unseen.insert(unseen.begin(), std::make_move_iterator(skipped.begin()),
                std::make_move_iterator(skipped.end()));
  return err;
}

// Recovery keeps the tasks whose results say they certainly never reached the agent and whose
// batch has not yet been given its closing receipt. Such results are few, and a closed batch
// stays closed: they are found in every result once per process, and afterwards among the
// results changed since (those the state file reports at the start of a call, and those the
// call settles), so that neither the results nor the batches of a long history are walked on
// every call.
void noteUndelivered(const Bridge& bridge, RecoveryMemo& memo,
                     const std::vector<std::string>& keys) {
  const auto& results = bridge.state.disk().results;
  for (const std::string& key : keys) {
    auto found = results.find(key);
    if (found != results.end() && replies::settledAsUndelivered(found->second))
      memo.undeliveredUnclosed.insert(key);
  }
}
void noteUndelivered(const Bridge& bridge, RecoveryMemo& memo,
                     const storage::StateFile::ChangedResults& changed) {
  if (!changed.all) {
    noteUndelivered(bridge, memo, changed.keys);
    return;
  }
  std::set<std::string>& unclosed = memo.undeliveredUnclosed;
  unclosed.clear();
  for (const auto& [key, result] : bridge.state.disk().results) {
    if (replies::settledAsUndelivered(result))
      unclosed.insert(unclosed.end(), key);
  }
}

// Gives every batch whose members all certainly never reached the agent its closing receipt,
// among the batches of the tasks noted (see noteUndelivered).
void closeUndelivered(const Bridge& bridge, RecoveryMemo& memo) {
  if (!bridge.batches)
    return;
  std::set<std::string>& unclosed = memo.undeliveredUnclosed;
  const auto& results = bridge.state.disk().results;
  auto undeliveredTask = [&](const std::string& key) {
    auto result = results.find(key);
    return result != results.end() && replies::settledAsUndelivered(result->second);
  };
  if (unclosed.empty())
    return;

  std::vector<batches::LocalBatch> undelivered;
  bridge.batches->read([&](const batches::BatchDisk& disk) {
    std::set<std::string> candidates;  // the batches of those tasks, each looked at once
    for (auto it = unclosed.begin(); it != unclosed.end();) {
      if (!undeliveredTask(*it)) {  // its result was replaced or removed since
        it = unclosed.erase(it);
        continue;
      }
      if (auto held = disk.tasks.find(*it); held != disk.tasks.end())
        candidates.insert(held->second.batchId);
      ++it;
    }
    for (const std::string& id : candidates) {
      auto found = disk.batches.find(id);
      if (found == disk.batches.end())
        continue;
      const batches::LocalBatch& batch = found->second;
      const bool all = !batch.members.empty() &&
                       std::all_of(batch.members.begin(), batch.members.end(), undeliveredTask);
      if (all)
        undelivered.push_back(batch);
    }
  });
  for (const batches::LocalBatch& batch : undelivered) {
    if (replies::closeUndeliveredReplies(bridge, memo.closedBatches, batch)) {
      for (const std::string& member : batch.members)
        unclosed.erase(member);
    }
  }
}

}  // namespace

Error recoverHandoffResults(Bridge& bridge, RecoveryMemo& memo, Clock& clock) {
  if (Error err = attachHistories(bridge, memo))
    return err;

  const storage::StateFile::ChangedResults changed = bridge.state.takeChangedResults();
  if (bridge.cfg.artifact_bindings)
    noteUndelivered(bridge, memo, changed);
  std::vector<Candidate> walk = resultsToWalk(bridge, memo, changed);

  std::map<std::string, storage::ResultRecord> changes;
  std::vector<std::string> settled;
  const Error walked = walkResults(bridge, walk, clock.unixSeconds(), changes, settled);
  // One state file and one store write for everything settled in this call, also when the walk
  // stopped early: what was walked stays settled. The task is marked finished only after its
  // confirmed result is in the state file and the history.
  if (!settled.empty()) {
    if (Error err = publishChanges(bridge.state, changes))
      return walked ? walked : err;
    if (!bridge.batches)
      return walked ? walked : Error(batches::kLocalBatchSourceMissing);
    Error err = bridge.batches->update([&](batches::BatchDisk& disk) -> Error {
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
    noteUndelivered(bridge, memo, settled);
    closeUndelivered(bridge, memo);
  }
  return {};
}

}  // namespace bridge::delivery
