// One delivery attempt of a batch (executeLocalBatch).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/event_log.h"
#include "base/private_files.h"
#include "batches/local_batches.h"
#include "delivery/batch_message.h"
#include "delivery/completion.h"
#include "delivery/executor.h"
#include "delivery/native_observation.h"
#include "desktop/relationship_deletion.h"
#include "intake/artifact_bindings.h"
#include "intake/handoff.h"
#include "intake/original_sender.h"
#include "intake/route_proof.h"
#include "replies/reply_receipts.h"
#include "runtime/gateway.h"
#include "runtime/runtime_call.h"
#include "storage/state_file.h"

namespace bridge::delivery {

namespace {

// Holds the batch with `code` until `deadlineMs`, by one store update.
Error holdBatch(Bridge& bridge, const std::string& batchID, const std::string& code,
                std::int64_t deadlineMs, bool backToReady = false) {
  return bridge.batches->update([&](batches::BatchDisk& disk) -> Error {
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

Error setPhase(Bridge& bridge, const std::string& batchID, const char* phase) {
  return bridge.batches->update([&](batches::BatchDisk& disk) -> Error {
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

  // Every member is checked again right before delivery.
  for (const std::string& member : batch.members) {
    auto held = snapshot.tasks.find(member);
    if (held == snapshot.tasks.end())
      return Error(batches::kLocalBatchSourceMissing);
    const protocol::Task& task = held->second.task;
    if (Error err = intake::verifyHandoff(bridge.cfg, bridge.layout, task)) {
      const std::string code(err.code());
      if (code == intake::kRelationshipDeleted)
        return desktop::deleteRelationship(bridge, task.bindingId);
      if (!intake::taskValidationError(code))
        return err;
      eventLog().emitBatchDiagnostic(batch.members, "waiting", code);
      return holdBatch(bridge, batch.id, code,
                       clock.unixMillis() + std::chrono::milliseconds(kRetryHold).count());
    }
    if ((task.executionKind == "feishu_comment_reference" ||
         task.executionKind == "lark_comment_reference") &&
        !intake::confirmedTaskSource(bridge.cfg, bridge.layout, task).confirmed) {
      return finishLocalBatch(bridge, recovery, batch, snapshot, "fail",
                              failedWith("feishu_origin_not_confirmed"), clock);
    }
  }

  const std::string module = batchAgentModule(batch, snapshot);
  const bool needsAgent = batch.passthrough || !batch.opinions.empty();

  if (needsAgent) {
    if (Error err = runtime::runtimePreflight(bridge.cfg, gatewayReady, run, delivered)) {
      const std::string code(err.code());
      if (code == runtime::kWaitingUser)
        eventLog().notifyApproval(batch.id, module, "waiting");
      if (definitiveSessionFailure(code)) {
        if (intake::nativeRuntime(module))
          emit(module, "needs_attention", err);
        return finishLocalBatch(bridge, recovery, batch, snapshot, "fail", failedWith(code), clock);
      }
      emit(module, "needs_attention", err);
      eventLog().emitBatchDiagnostic(batch.members, "waiting", code);
      return holdBatch(bridge, batch.id, code,
                       clock.unixMillis() + std::chrono::milliseconds(kRetryHold).count());
    }
  }
  if (bridge.run.draining())
    return {};

  if (needsAgent && bridge.cfg.artifact_bindings) {
    if (Error err = replies::createReplyManifest(bridge.cfg, bridge.layout, batch, delivered))
      return err;
  }

  // The fence: from here on the outcome is unknown until something says otherwise.
  SavedResults saved;
  const std::int64_t now = clock.unixSeconds();
  for (const std::string& member : batch.members) {
    const auto& results = bridge.state.disk().results;
    auto existing = results.find(member);
    saved[member] = existing == results.end()
                        ? std::nullopt
                        : std::optional<storage::ResultRecord>(existing->second);
  }
  Error fenced = bridge.state.update([&](storage::Disk& content) -> Error {
    for (const std::string& member : batch.members) {
      storage::ResultRecord fence;
      fence.id = member;
      fence.leaseToken = snapshot.tasks.at(member).task.leaseToken;
      fence.action = storage::kActionUncertain;
      fence.updated = now;
      content.results[member] = std::move(fence);
    }
    return {};
  });
  if (fenced) {
    restoreResults(bridge.state, saved);
    return fenced;
  }
  if (Error err = setPhase(bridge, batch.id, batches::kPhaseRunning)) {
    // A store that may say "running" on disk keeps the fence beside it: the batch is the user's
    // to settle, in this run or the next.
    if (!batches::updateMayHaveLanded(err))
      restoreResults(bridge.state, saved);
    return err;
  }

  if (!needsAgent)
    return finishLocalBatch(bridge, recovery, batch, snapshot, "ack", runtime::GatewayExecution{},
                            clock);

  emit(module, "executing");
  const bool enqueueOnly =
      delivered.workContext && nativeEnqueue(bridge.cfg, *delivered.workContext);
  const runtime::GatewayExecution outcome =
      runtime::executeRuntime(bridge.cfg, run, delivered, enqueueOnly);

  if (enqueueOnly && outcome.status == "pending") {
    emit(module, "execution_enqueued");
    return saveNativeObservation(bridge, batch, "", outcome.started, clock);
  }
  if (enqueueOnly && outcome.status == "unknown") {
    emit(module, "execution_finished");
    return saveNativeObservation(bridge, batch, "runtime_observer_unavailable", outcome.started,
                                 clock);
  }
  emit(module, "execution_finished");

  if (delivered.workContext && outcome.status == "deferred") {
    emit(module, "needs_attention", Error(outcome.error));
    eventLog().emitBatchDiagnostic(batch.members, "waiting", outcome.error);
    if (Error err =
            holdBatch(bridge, batch.id, outcome.error,
                      clock.unixMillis() + std::chrono::milliseconds(kRetryHold).count(), true)) {
      return err;
    }
    return bridge.state.update([&](storage::Disk& content) -> Error {
      for (const std::string& member : batch.members) {
        storage::ResultRecord& record = content.results[member];
        record.action = storage::kActionDeferred;
        record.error = outcome.error;
      }
      return {};
    });
  }

  if (outcome.status != "waiting_user") {
    std::string action = outcome.error.empty() ? "ack" : "fail";
    if (outcome.error == runtime::kOutcomeUnknown)
      action = storage::kActionUncertain;
    Error finished = finishLocalBatch(bridge, recovery, batch, snapshot, action, outcome, clock);
    if (!finished) {
      if (intake::nativeRuntime(module) && !outcome.error.empty() &&
          outcome.error != "hermes_original_conversation_mismatch") {
        emit(module, "needs_attention", Error(outcome.error));
      } else {
        emit(module, "healthy");
      }
    }
    return finished;
  }

  eventLog().notifyApproval(batch.id, module, module == "codex" ? "waiting" : "review");
  if (module == "codex")
    return saveNativeObservation(bridge, batch, outcome.error, outcome.started, clock);
  return finishLocalBatch(bridge, recovery, batch, snapshot, "uncertain", outcome, clock);
}

}  // namespace bridge::delivery
