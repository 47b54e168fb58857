// The executor loop (executeReviewBatches): one scheduling pass after another.

#include "delivery/executor.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/event_log.h"
#include "base/platform.h"
#include "base/wake.h"
#include "batches/local_batches.h"
#include "delivery/batch_schedule.h"
#include "delivery/completion.h"
#include "delivery/confirm_resolution.h"
#include "delivery/executor_delivery.h"
#include "delivery/executor_rules.h"
#include "delivery/native_observation.h"
#include "delivery/result_recovery.h"
#include "desktop/relationship_deletion.h"
#include "desktop/resolution.h"
#include "intake/artifact_bindings.h"
#include "replies/reply_receipts.h"
#include "service/received_history.h"

namespace bridge::delivery {

namespace {

class Executor {
 public:
  Executor(Bridge& bridge, desktop::ResolutionQueue* resolutions, const Context& ctx, Clock& clock)
      : bridge_(bridge),
        resolutions_(resolutions),
        ctx_(ctx),
        clock_(clock),
        store_(*bridge.batches),
        drained_(bridge.run.drain) {}

  Error run() {
    for (;;) {
      std::optional<Error> end = pass();
      if (end)
        return *end;
    }
  }

 private:
  // What a wait may wake for, beside the context and the timer.
  struct Wakes {
    bool store = false;
    bool resolutions = false;
    bool drain = false;
  };

  // Sleeps until `until` or one of `wakes`. Nullopt: go on with a new pass; otherwise the
  // executor returns this (success on a drain, the context's error when it ended). A resolution
  // request that woke the executor is performed before the next pass. Entering maintenance
  // always wakes it: the next pass then ends the executor.
  std::optional<Error> sleep(SystemTime until, Wakes wakes) {
    if (!startReleased_) {
      // Before its first wait the bridge has read the whole history once (both stores, and
      // every held task's received history); the allocator keeps what that freed unless told.
      releaseFreeHeap();
      startReleased_ = true;
    }
    WakeSignal* offered = resolutions_ && wakes.resolutions ? &resolutions_->offered : nullptr;
    WaitOutcome outcome = waitFor(ctx_, clock_, until,
                                  {wakes.store ? &store_.wake : nullptr, offered,
                                   wakes.drain && bridge_.run.drain ? &drained_.signal() : nullptr,
                                   &bridge_.run.maintenanceEntered});
    if (outcome.reason == WakeReason::kDone)
      return ctx_.err();
    if (outcome.reason == WakeReason::kSignal && outcome.signal == &drained_.signal())
      return Error{};
    if (outcome.reason == WakeReason::kSignal && outcome.signal == offered)
      takeResolution();
    return std::nullopt;
  }

  // Waits, with no time limit, for the user: a resolution request, the drain or cancellation.
  std::optional<Error> waitForUser() { return sleep(SystemTime::max(), Wakes{false, true, true}); }

  void takeResolution() {
    if (!resolutions_)
      return;
    if (std::optional<desktop::ResolutionRequest> request = resolutions_->tryTake())
      confirmResolution(bridge_, recovery_, *request);
  }

  bool anyUncertain() const { return !bridge_.state.uncertain().empty(); }

  bool memberUncertain(const batches::LocalBatch& batch) const {
    return uncertainMember(bridge_.state.disk().results, batch) != nullptr;
  }

  // wait(batch, code): the batch's wait reason, and a "waiting" diagnostic per member whenever
  // its code changes.
  Error markWait(const batches::LocalBatch& batch, const std::string& code) {
    if (batch.waitReason != code) {
      Error err = store_.update([&](batches::BatchDisk& disk) -> Error {
        auto it = disk.batches.find(batch.id);
        if (it != disk.batches.end())
          it->second.waitReason = code;
        return {};
      });
      if (err)
        return err;
    }
    for (const std::string& member : batch.members) {
      if (code.empty()) {
        lastWait_.erase(member);
        continue;
      }
      auto [it, added] = lastWait_.try_emplace(member, code);
      if (added || it->second != code) {
        eventLog().emitTaskDiagnostic(member, "waiting", code);
        it->second = code;
      }
    }
    return {};
  }

  // Deletes the relationships whose bindings the desktop client revoked.
  Error sweepRevocations() {
    std::set<std::string> bindings;
    store_.readOpen(
        [&](const batches::BatchDisk& disk, const batches::LocalBatches::OpenWork& open) {
          for (const std::string& id : open.tasks) {
            const batches::ReceivedTask& held = disk.tasks.at(id);
            if (!held.finished && !held.task.bindingId.empty())
              bindings.insert(held.task.bindingId);
          }
        });
    for (const std::string& binding : bindings) {
      Result<bool> revoked =
          intake::artifactRevoked(bridge_.layout.statePath, bridge_.cfg.device_id, binding);
      if (!revoked)
        return revoked.error();
      if (*revoked) {
        if (Error err = desktop::deleteRelationship(bridge_, binding))
          return err;
      }
    }
    return {};
  }

  // True for a batch not yet delivered with a member whose history entry recovery goes around.
  bool historyGoneAround(const batches::LocalBatch& batch) const {
    if (batch.phase != batches::kPhaseWaiting && batch.phase != batches::kPhaseReady)
      return false;
    return std::any_of(batch.members.begin(), batch.members.end(), [&](const std::string& id) {
      return bridge_.skipped->skipped(service::kHistoryPass, id);
    });
  }

  Error markDone(const batches::LocalBatch& batch) {
    for (const std::string& member : batch.members)
      lastWait_.erase(member);
    return store_.update([&](batches::BatchDisk& disk) -> Error {
      auto it = disk.batches.find(batch.id);
      if (it != disk.batches.end())
        it->second.phase = batches::kPhaseDone;
      return {};
    });
  }

  // One scheduling pass. Nullopt: start the next pass.
  std::optional<Error> pass() {
    if (ctx_.done())
      return ctx_.err();
    takeResolution();
    if (Error err = recoverHandoffResults(bridge_, recovery_, clock_))
      return recoveryFailed(err);
    if (bridge_.run.draining())
      return Error{};
    if (Error err = sweepRevocations())
      return err;
    const batches::BatchDisk snapshot = pendingSnapshot();
    return carryOut(decide(snapshot), snapshot);
  }

  std::optional<Error> recoveryFailed(const Error& err) {
    // Every failure is told: a recovery that keeps failing (a history file that no longer
    // reads) holds up every delivery, and only the user can mend the file.
    emit(kModuleReviewJournal, "needs_attention", err);
    // With an outcome only the user can settle, claims stop and the executor waits for the
    // user; otherwise recovery is tried again shortly. Either way a drain or maintenance ends
    // the executor, as it does elsewhere, although no pass gets past recovery while it fails.
    std::optional<Error> end;
    if (anyUncertain()) {
      store_.blocked.store(true);
      end = waitForUser();
    } else {
      end = sleep(clock_.now() + kBusyIdle, Wakes{true, false, true});
    }
    if (end)
      return end;
    if (bridge_.run.draining())
      return Error{};
    return std::nullopt;
  }

  // Only what a pass can act on is copied: the held tasks of finished batches (nearly all of
  // a long history) are not. A finished batch is still observed only while its results say
  // "observing": the state file keeps those few apart.
  batches::BatchDisk pendingSnapshot() const {
    const std::set<std::string>& observing = bridge_.state.observing();
    return store_.snapshotOf(
        std::vector<std::string>(observing.begin(), observing.end()),
        [&](const batches::LocalBatch& batch, const batches::BatchDisk& whole) {
          if (batch.phase != batches::kPhaseDone)
            return true;
          return !batch.members.empty() && observing.count(batch.members.front()) != 0 &&
                 nativeObservation(bridge_.cfg, bridge_.state.disk(), batch, whole);
        });
  }

  // What the policy needs to know of each batch the pass may look at.
  ScheduleFacts factsOf(const batches::BatchDisk& snapshot) const {
    ScheduleFacts facts;
    facts.holdUncertain = bridge_.cfg.artifact_bindings;
    for (const auto& [id, batch] : snapshot.batches) {
      BatchFacts& known = facts.batches[id];
      known.observed = nativeObservation(bridge_.cfg, bridge_.state.disk(), batch, snapshot);
      if (batch.phase == batches::kPhaseDone && !known.observed)
        continue;
      known.accessPaused = agentAccessPaused(bridge_.cfg, batch, snapshot);
      known.historyGoneAround = historyGoneAround(batch);
      known.module = batchAgentModule(batch, snapshot);
    }
    return facts;
  }

  // The scheduling decision of this pass. The reply receipts of a batch are checked (which may
  // drop the agent's own replies from it) only when the policy comes to that batch.
  ScheduleDecision decide(const batches::BatchDisk& snapshot) {
    ScheduleFacts facts = factsOf(snapshot);
    const std::int64_t nowMs = clock_.unixMillis();
    ScheduleDecision decision =
        scheduleBatches(snapshot, facts, bridge_.state.disk().results, nowMs);
    while (decision.checkReceipts) {
      const batches::LocalBatch& batch = *decision.checkReceipts;
      facts.receipts[batch.id] = checkReceipts(batch, snapshot);
      decision = scheduleBatches(snapshot, facts, bridge_.state.disk().results, nowMs);
    }
    return decision;
  }

  ReceiptCheck checkReceipts(const batches::LocalBatch& batch, const batches::BatchDisk& snapshot) {
    const replies::ReconcileResult settled =
        replies::reconcileReplyReceipts(bridge_, batch, snapshot);
    if (settled.error)
      return ReceiptCheck::kInvalid;
    return settled.ready ? ReceiptCheck::kSettled : ReceiptCheck::kUnknown;
  }

  // Writes the decision's steps, then delivers, waits for the user or sleeps as it says.
  std::optional<Error> carryOut(const ScheduleDecision& decision,
                                const batches::BatchDisk& snapshot) {
    for (const BatchStep& step : decision.steps) {
      if (Error err = carryOut(step, snapshot))
        return err;
    }
    if (decision.running) {
      store_.blocked.store(true);
      emit(batchAgentModule(*decision.running, snapshot), "needs_attention",
           Error(kWaitOutcomeUnknown));
      return waitForUser();
    }
    store_.blocked.store(false);
    if (decision.go)
      return deliver(decision.go->id);
    return sleep(clock_.now() + decision.delay, Wakes{true, true, true});
  }

  Error carryOut(const BatchStep& step, const batches::BatchDisk& snapshot) {
    switch (step.kind) {
      case BatchStep::Kind::kWait:
        return markWait(*step.batch, step.code);
      case BatchStep::Kind::kObserve:
        return observe(*step.batch, snapshot);
      case BatchStep::Kind::kFinish:
        return markDone(*step.batch);
    }
    return {};
  }

  // Asks the runtime about an observed batch, at most every kBusyIdle.
  Error observe(const batches::LocalBatch& batch, const batches::BatchDisk& snapshot) {
    const SystemTime now = clock_.now();
    auto next = nextObservation_.find(batch.id);
    if (next != nextObservation_.end() && now <= next->second)
      return {};
    nextObservation_[batch.id] = now + kBusyIdle;
    if (Error err = observeNativeBatch(bridge_, recovery_, ctx_, batch, snapshot, clock_))
      return err;
    if (!nativeObservation(bridge_.cfg, bridge_.state.disk(), batch, snapshot))
      nextObservation_.erase(batch.id);
    return {};
  }

  // Makes the batch "ready" when it is still due and delivers it.
  std::optional<Error> deliver(const std::string& batchID) {
    bool taken = false;
    const std::int64_t nowMs = clock_.unixMillis();
    Error err = store_.update([&](batches::BatchDisk& disk) -> Error {
      auto it = disk.batches.find(batchID);
      if (it != disk.batches.end() && it->second.deadlineMs <= nowMs) {
        it->second.phase = batches::kPhaseReady;
        taken = true;
      }
      return {};
    });
    if (err)
      return err;
    if (!taken)
      return std::nullopt;

    const batches::BatchDisk snapshot = store_.snapshotOfBatch(batchID);
    auto found = snapshot.batches.find(batchID);
    if (found == snapshot.batches.end())
      return std::nullopt;
    const batches::LocalBatch& batch = found->second;
    Error failed =
        executeLocalBatch(bridge_, recovery_, gatewayReady_, ctx_, batch, snapshot, clock_);
    if (!failed)
      return std::nullopt;
    if (!(bridge_.cfg.artifact_bindings && failed.is(kWaitOutcomeUnknown)))
      emit(batchAgentModule(batch, snapshot), "needs_attention", failed);
    // A batch left with an unknown outcome is held by the next pass; any other failure is
    // tried again shortly.
    if (memberUncertain(batch))
      return std::nullopt;
    return sleep(clock_.now() + kBusyIdle, Wakes{});
  }

  Bridge& bridge_;
  // What result recovery and the gateway preflight remember from one pass to the next.
  RecoveryMemo recovery_;
  bool gatewayReady_ = false;
  desktop::ResolutionQueue* const resolutions_;
  const Context ctx_;
  Clock& clock_;
  batches::LocalBatches& store_;
  // Task id → the last wait code a diagnostic was written for.
  std::map<std::string, std::string> lastWait_;
  // Batch id → the earliest time it may be observed again.
  std::map<std::string, SystemTime> nextObservation_;
  DrainWake drained_;
  bool startReleased_ = false;  // the memory of the first pass was given back
};

}  // namespace

Error executeReviewBatches(Bridge& bridge, desktop::ResolutionQueue* resolutions,
                           const Context& ctx, Clock& clock) {
  if (!bridge.batches)
    return Error(batches::kLocalBatchStoreUnavailable);
  Executor executor(bridge, resolutions, ctx, clock);
  return executor.run();
}

}  // namespace bridge::delivery
