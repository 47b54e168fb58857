#include "delivery/executor_delivery.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/event_log.h"
#include "base/private_files.h"
#include "batches/local_batches.h"
#include "delivery/batch_message.h"
#include "delivery/completion.h"
#include "delivery/executor_rules.h"
#include "delivery/native_observation.h"
#include "desktop/relationship_deletion.h"
#include "intake/artifact_bindings.h"
#include "intake/handoff.h"
#include "intake/original_sender.h"
#include "intake/route_proof.h"
#include "protocol/codes.h"
#include "replies/reply_receipts.h"
#include "runtime/gateway.h"
#include "runtime/runtime_call.h"
#include "storage/state_file.h"

namespace bridge::delivery {

namespace {

// A hermes delivery into another conversation than the task's: the user is not asked about it.
constexpr std::string_view kHermesConversationMismatch = "hermes_original_conversation_mismatch";

// Holds the batch with `code` until `deadlineMs`, by one store update.
Error holdBatch(batches::LocalBatches& store, const std::string& batchID, const std::string& code,
                std::int64_t deadlineMs, bool backToReady = false) {
  return store.update([&](batches::BatchDisk& disk) -> Error {
    auto it = disk.batches.find(batchID);
    if (it == disk.batches.end())
      return Error(batches::kLocalBatchSourceMissing);
    if (backToReady)
      it->second.phase = batches::kPhaseReady;
    it->second.waitReason = code;
    it->second.deadlineMs = deadlineMs;
    return {};
  });
}

Error setPhase(batches::LocalBatches& store, const std::string& batchID, const char* phase) {
  return store.update([&](batches::BatchDisk& disk) -> Error {
    auto it = disk.batches.find(batchID);
    if (it == disk.batches.end())
      return Error(batches::kLocalBatchSourceMissing);
    it->second.phase = phase;
    return {};
  });
}

// The members' results as they were before the delivery touched them.
using SavedResults = std::map<std::string, std::optional<storage::ResultRecord>>;

// Puts the saved results back and publishes them. Used only while the runtime has not been
// invoked: a fence that never protected a delivery must not ask the user about one.
void restoreResults(storage::StateFile& state, const SavedResults& saved) {
  Error err = state.update([&](storage::Disk& content) -> Error {
    for (const auto& [id, record] : saved) {
      if (record)
        content.results[id] = *record;
      else
        content.results.erase(id);
    }
    return {};
  });
  if (err)
    emit("review-journal", "needs_attention", err);
}

runtime::GatewayExecution failedWith(std::string code) {
  runtime::GatewayExecution outcome;
  outcome.error = std::move(code);
  return outcome;
}

// Holds the batch for kRetryHold with `code`, told as a "waiting" diagnostic of every member.
Error retryLater(Bridge& bridge, const batches::LocalBatch& batch, const std::string& code,
                 Clock& clock, bool backToReady = false) {
  eventLog().emitBatchDiagnostic(batch.members, "waiting", code);
  return holdBatch(*bridge.batches, batch.id, code,
                   clock.unixMillis() + std::chrono::milliseconds(kRetryHold).count(), backToReady);
}

// One delivery attempt: the batch, the store as the executor took it, and its agent's module.
struct Attempt {
  const batches::LocalBatch& batch;
  const batches::BatchDisk& snapshot;
  std::string module;
  RecoveryMemo& recovery;  // the executor's, for the result recovery that settling runs
};

// A member whose handoff no longer verifies: its relationship goes when the desktop client
// deleted it, a fault of the task holds the batch, anything else ends the attempt.
Error refusedMember(Bridge& bridge, const batches::LocalBatch& batch, const protocol::Task& task,
                    const Error& err, Clock& clock) {
  const std::string code(err.code());
  if (code == intake::kRelationshipDeleted)
    return desktop::deleteRelationship(bridge, task.bindingId);
  if (!intake::taskValidationError(code))
    return err;
  return retryLater(bridge, batch, code, clock);
}

bool confirmsSource(const protocol::Task& task) {
  return task.executionKind == protocol::kKindFeishuComment ||
         task.executionKind == protocol::kKindLarkComment;
}

// Step 1: every member is checked again right before delivery. Nullopt: all still hold.
std::optional<Error> recheckMembers(Bridge& bridge, const Attempt& attempt, Clock& clock) {
  for (const std::string& member : attempt.batch.members) {
    auto held = attempt.snapshot.tasks.find(member);
    if (held == attempt.snapshot.tasks.end())
      return Error(batches::kLocalBatchSourceMissing);
    const protocol::Task& task = held->second.task;
    if (Error err = intake::verifyHandoff(bridge.cfg, bridge.layout, task))
      return refusedMember(bridge, attempt.batch, task, err, clock);
    if (confirmsSource(task) &&
        !intake::confirmedTaskSource(bridge.cfg, bridge.layout, task).confirmed) {
      return finishLocalBatch(bridge, attempt.recovery, attempt.batch, attempt.snapshot,
                              storage::kActionFail, failedWith("feishu_origin_not_confirmed"),
                              clock);
    }
  }
  return std::nullopt;
}

// An agent that cannot be reached: a session that is gone or not the task's fails the batch,
// anything else holds it.
Error refusedPreflight(Bridge& bridge, const Attempt& attempt, const Error& err, Clock& clock) {
  const std::string code(err.code());
  if (code == runtime::kWaitingUser)
    eventLog().notifyApproval(attempt.batch.id, attempt.module, "waiting");
  if (definitiveSessionFailure(code)) {
    if (intake::nativeRuntime(attempt.module))
      emit(attempt.module, "needs_attention", err);
    return finishLocalBatch(bridge, attempt.recovery, attempt.batch, attempt.snapshot,
                            storage::kActionFail, failedWith(code), clock);
  }
  emit(attempt.module, "needs_attention", err);
  return retryLater(bridge, attempt.batch, code, clock);
}

// Step 2: the agent can be reached, the bridge is not draining and the batch's reply manifest is
// written. Nullopt: go on to the fence.
std::optional<Error> preflight(Bridge& bridge, bool& gatewayReady, const Context& run,
                               const Attempt& attempt, const protocol::Task& delivered,
                               bool needsAgent, Clock& clock) {
  if (needsAgent) {
    if (Error err = runtime::runtimePreflight(bridge.cfg, gatewayReady, run, delivered))
      return refusedPreflight(bridge, attempt, err, clock);
  }
  if (bridge.run.draining())
    return Error{};
  if (needsAgent && bridge.cfg.artifact_bindings) {
    if (Error err =
            replies::createReplyManifest(bridge.cfg, bridge.layout, attempt.batch, delivered))
      return err;
  }
  return std::nullopt;
}

SavedResults savedResults(const storage::StateFile& state, const batches::LocalBatch& batch) {
  SavedResults saved;
  const auto& results = state.disk().results;
  for (const std::string& member : batch.members) {
    auto existing = results.find(member);
    saved[member] = existing == results.end()
                        ? std::nullopt
                        : std::optional<storage::ResultRecord>(existing->second);
  }
  return saved;
}

// Step 3, the fence: every member's result "uncertain" and the batch "running". From here on the
// outcome is unknown until something says otherwise. A fence that did not land is taken back.
Error fence(Bridge& bridge, const batches::LocalBatch& batch, const batches::BatchDisk& snapshot,
            Clock& clock) {
  const SavedResults saved = savedResults(bridge.state, batch);
  const std::int64_t now = clock.unixSeconds();
  Error fenced = bridge.state.update([&](storage::Disk& content) -> Error {
    for (const std::string& member : batch.members) {
      storage::ResultRecord record;
      record.id = member;
      record.leaseToken = snapshot.tasks.at(member).task.leaseToken;
      record.action = storage::kActionUncertain;
      record.updated = now;
      content.results[member] = std::move(record);
    }
    return {};
  });
  if (fenced) {
    restoreResults(bridge.state, saved);
    return fenced;
  }
  if (Error err = setPhase(*bridge.batches, batch.id, batches::kPhaseRunning)) {
    // A store that may say "running" on disk keeps the fence beside it: the batch is the user's
    // to settle, in this run or the next.
    if (!batches::updateMayHaveLanded(err))
      restoreResults(bridge.state, saved);
    return err;
  }
  return {};
}

// Step 4: the runtime delivers the message.
runtime::GatewayExecution invoke(const storage::Config& cfg, const Context& run,
                                 const Attempt& attempt, const protocol::Task& delivered,
                                 bool enqueueOnly) {
  emit(attempt.module, "executing");
  return runtime::executeRuntime(cfg, run, delivered, enqueueOnly);
}

// An enqueue-only delivery the runtime took ("pending") or may have taken ("unknown"): it is
// observed from now on.
Error settleEnqueued(Bridge& bridge, const Attempt& attempt,
                     const runtime::GatewayExecution& outcome, Clock& clock) {
  if (outcome.status == runtime::ExecutionStatus::kPending) {
    emit(attempt.module, "execution_enqueued");
    return saveNativeObservation(bridge, attempt.batch, "", outcome.started, clock);
  }
  emit(attempt.module, "execution_finished");
  return saveNativeObservation(bridge, attempt.batch, kObserverUnavailable, outcome.started, clock);
}

// A runtime that deferred the delivery: the batch goes back to "ready" for kRetryHold and every
// member's result says "deferred".
Error settleDeferred(Bridge& bridge, const Attempt& attempt,
                     const runtime::GatewayExecution& outcome, Clock& clock) {
  emit(attempt.module, "needs_attention", Error(outcome.error));
  if (Error err = retryLater(bridge, attempt.batch, outcome.error, clock, true))
    return err;
  return bridge.state.update([&](storage::Disk& content) -> Error {
    for (const std::string& member : attempt.batch.members) {
      storage::ResultRecord& record = content.results[member];
      record.action = storage::kActionDeferred;
      record.error = outcome.error;
    }
    return {};
  });
}

// A runtime that waits for the user: codex is observed until it goes on, the others' outcome is
// the user's to settle.
Error settleWaitingUser(Bridge& bridge, const Attempt& attempt,
                        const runtime::GatewayExecution& outcome, Clock& clock) {
  const bool codex = attempt.module == runtime::kCodex;
  eventLog().notifyApproval(attempt.batch.id, attempt.module, codex ? "waiting" : "review");
  if (codex)
    return saveNativeObservation(bridge, attempt.batch, outcome.error, outcome.started, clock);
  return finishLocalBatch(bridge, attempt.recovery, attempt.batch, attempt.snapshot,
                          storage::kActionUncertain, outcome, clock);
}

// A delivery that ended: "ack" without an error, "uncertain" with an unknown outcome, else "fail".
Error settleFinished(Bridge& bridge, const Attempt& attempt,
                     const runtime::GatewayExecution& outcome, Clock& clock) {
  std::string action = outcome.error.empty() ? storage::kActionAck : storage::kActionFail;
  if (outcome.error == runtime::kOutcomeUnknown)
    action = storage::kActionUncertain;
  Error finished = finishLocalBatch(bridge, attempt.recovery, attempt.batch, attempt.snapshot,
                                    action, outcome, clock);
  if (!finished) {
    if (intake::nativeRuntime(attempt.module) && !outcome.error.empty() &&
        outcome.error != kHermesConversationMismatch) {
      emit(attempt.module, "needs_attention", Error(outcome.error));
    } else {
      emit(attempt.module, "healthy");
    }
  }
  return finished;
}

// Step 5: the outcome recorded.
Error settle(Bridge& bridge, const Attempt& attempt, const protocol::Task& delivered,
             bool enqueueOnly, const runtime::GatewayExecution& outcome, Clock& clock) {
  using runtime::ExecutionStatus;
  if (enqueueOnly &&
      (outcome.status == ExecutionStatus::kPending || outcome.status == ExecutionStatus::kUnknown))
    return settleEnqueued(bridge, attempt, outcome, clock);
  emit(attempt.module, "execution_finished");
  if (delivered.workContext && outcome.status == ExecutionStatus::kDeferred)
    return settleDeferred(bridge, attempt, outcome, clock);
  if (outcome.status == ExecutionStatus::kWaitingUser)
    return settleWaitingUser(bridge, attempt, outcome, clock);
  return settleFinished(bridge, attempt, outcome, clock);
}

}  // namespace

Error executeLocalBatch(Bridge& bridge, RecoveryMemo& recovery, bool& gatewayReady,
                        const Context& ctx, const batches::LocalBatch& batch,
                        const batches::BatchDisk& snapshot, Clock& clock) {
  if (bridge.run.draining())
    return {};
  Result<protocol::Task> built = batchMessage(bridge.cfg, bridge.layout, batch, snapshot);
  if (!built)
    return built.error();
  const protocol::Task& delivered = *built;
  const Context run = ctx.withTimeout(runtime::agentTimeout(bridge.cfg.timeout_seconds));
  CancelOnExit cancelRun{run};
  const Attempt attempt{batch, snapshot, batchAgentModule(batch, snapshot), recovery};
  const bool needsAgent = batch.passthrough || !batch.opinions.empty();

  if (std::optional<Error> stop = recheckMembers(bridge, attempt, clock))
    return *stop;
  if (std::optional<Error> stop =
          preflight(bridge, gatewayReady, run, attempt, delivered, needsAgent, clock))
    return *stop;
  if (Error err = fence(bridge, batch, snapshot, clock))
    return err;
  if (!needsAgent)
    return finishLocalBatch(bridge, recovery, batch, snapshot, storage::kActionAck,
                            runtime::GatewayExecution{}, clock);
  const bool enqueueOnly =
      delivered.workContext && nativeEnqueue(bridge.cfg, *delivered.workContext);
  const runtime::GatewayExecution outcome =
      invoke(bridge.cfg, run, attempt, delivered, enqueueOnly);
  return settle(bridge, attempt, delivered, enqueueOnly, outcome, clock);
}

}  // namespace bridge::delivery
