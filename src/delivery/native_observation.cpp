/*
 * Follows a batch that was handed to a runtime which reports back later. nativeObservation decides
 * whether a batch is in that state. observeNativeBatch asks the runtime once in observe mode, then
 * either finishes the batch through finishLocalBatch or records an "observing" result with its
 * reason via saveNativeObservation. Results live in the state file and in each member's history
 * entry. An observer that stays unavailable turns the batch uncertain only after the grace has
 * passed, counted from the record's update time.
 */
#include "delivery/native_observation.h"

#include <string>

#include "base/event_log.h"
#include "batches/local_batches.h"
#include "delivery/completion.h"
#include "runtime/runtime_call.h"
#include "service/received_history.h"
#include "storage/state_file.h"

namespace bridge::delivery {

namespace {

// Claude Code counts only on the desktop host; the other runtimes listed here count on any host.
bool observedRuntime(const protocol::WorkContext& context) {
  const std::string& runtime = context.runtime;
  return runtime == runtime::kCodex || runtime == runtime::kDeepseekHarness ||
         runtime == runtime::kOpencode ||
         (runtime == runtime::kClaudeCode && context.host == runtime::kDesktopHost);
}

// The record written just before the runtime was invoked, untouched since.
bool initialFence(const storage::ResultRecord& record) {
  return record.action == storage::kActionUncertain && record.error.empty() &&
         record.startedAt == 0 && record.resolution.empty() && !record.confirmed;
}

storage::ResultRecord resultOf(const storage::Disk& state, const std::string& taskID) {
  auto it = state.results.find(taskID);
  return it == state.results.end() ? storage::ResultRecord{} : it->second;
}

// What an observation step makes of the runtime's answer.
struct Verdict {
  std::string action;  // the batch finishes with it; empty: it is still observed
  std::string reason;  // the observation reason while it is
  bool leave = false;  // an "uncertain" record within its grace stays as it is
};

// Judges the answer to an observation; sets the exit code and error of `outcome` for a finish.
Verdict judgeAnswer(const runtime::RuntimeCallResult& answer, const std::string& runtimeName,
                    const storage::ResultRecord& prior, std::int64_t now,
                    runtime::GatewayExecution& outcome) {
  using runtime::ExecutionStatus;
  const bool answered = !answer.error;
  const runtime::RuntimeResult& result = answer.result;
  Verdict verdict;
  // Success needs both an ok status and no error text from the runtime.
  if (answered && answer.status == ExecutionStatus::kOk && result.error.empty()) {
    outcome.exitCode = 0;
    verdict.action = storage::kActionAck;
  } else if (answered && answer.status == ExecutionStatus::kError &&
             result.error == runtime::kExecutionFailed) {
    outcome.error = result.error;
    verdict.action = storage::kActionFail;
  } else if (answered && answer.status == ExecutionStatus::kWaitingUser) {
    verdict.reason = runtime::kWaitingUser;
  } else if (answered && answer.status == ExecutionStatus::kPending) {
    // Pending keeps observing with no reason, which clears an earlier reason once saved.
    verdict.reason.clear();
  } else {
    verdict.reason =
        runtimeName == runtime::kCodex ? kCodexObserverUnavailable : kObserverUnavailable;
    const bool priorUncertain = prior.action == storage::kActionUncertain;
    // Example with a 300 s grace: the first unavailability at T writes "observing" with this
    // reason and updated = T. Later answers leave updated at T because the record is unchanged, so
    // an answer at T+300 or later finishes the batch uncertain with kOutcomeUnknown.
    if ((priorUncertain || prior.error == verdict.reason) &&
        now - prior.updated >= static_cast<std::int64_t>(kObserverGrace.count())) {
      outcome.error = std::string(runtime::kOutcomeUnknown);
      verdict.action = std::string(storage::kActionUncertain);
    } else if (priorUncertain) {
      // An uncertain record still within its grace is left untouched rather than rewritten as
      // observing.
      verdict.leave = true;
    }
  }
  return verdict;
}

}  // namespace

bool nativeObservation(const storage::Config& cfg, const storage::Disk& state,
                       const batches::LocalBatch& batch, const batches::BatchDisk& snapshot) {
  // Same gate as enqueue-only delivery: bindings must be on and the handoff version must be 2.
  if (!cfg.artifact_bindings || cfg.handoff_version != 2 || batch.members.empty())
    return false;
  auto held = snapshot.tasks.find(batch.members.front());
  if (held == snapshot.tasks.end() || !held->second.task.workContext)
    return false;
  if (!observedRuntime(*held->second.task.workContext))
    return false;
  const bool running = batch.phase == batches::kPhaseRunning;
  for (const std::string& member : batch.members) {
    const storage::ResultRecord record = resultOf(state, member);
    // Every member must be observing, or the batch must be running with its fence still untouched;
    // a single other record keeps the whole batch out of observation.
    if (record.action != storage::kActionObserving && !(running && initialFence(record)))
      return false;
  }
  return true;
}

Error saveNativeObservation(Bridge& bridge, const batches::LocalBatch& batch,
                            std::string_view reason, std::int64_t started, Clock& clock) {
  const std::int64_t now = clock.unixSeconds();
  std::vector<storage::ResultRecord> written;
  written.reserve(batch.members.size());
  for (const std::string& member : batch.members) {
    storage::ResultRecord record = resultOf(bridge.state.disk(), member);
    if (record.id.empty()) {
      // A member without a result still gets a record that names it, so that its history entry
      // can be found.
      record.id = member;
      // The lease token comes from the store's held task when there is one.
      if (std::optional<batches::ReceivedTask> held = bridge.batches->heldTask(member))
        record.leaseToken = held->task.leaseToken;
    }
    record.action = std::string(storage::kActionObserving);
    record.error = std::string(reason);
    record.confirmed = false;
    record.startedAt = started;
    record.updated = now;
    // An observing record carries no exit code or duration.
    record.exitCode.reset();
    record.durationMs = 0;
    written.push_back(std::move(record));
  }
  Error published = bridge.state.update([&](storage::Disk& content) -> Error {
    for (const storage::ResultRecord& record : written)
      content.results[record.id] = record;
    return {};
  });
  // History is written only after the state file has taken the records; a failing history write
  // stops the loop, leaving later members unwritten there.
  if (published)
    return published;
  for (const storage::ResultRecord& record : written) {
    if (Error err = service::saveHistoryResult(bridge.layout, record))
      return err;
  }
  return {};
}

Error observeNativeBatch(Bridge& bridge, RecoveryMemo& recovery, const Context& ctx,
                         const batches::LocalBatch& batch, const batches::BatchDisk& snapshot,
                         Clock& clock) {
  if (batch.members.empty())
    return {};
  auto heldIt = snapshot.tasks.find(batch.members.front());
  if (heldIt == snapshot.tasks.end() || !heldIt->second.task.workContext)
    return {};
  const storage::ResultRecord prior = resultOf(bridge.state.disk(), batch.members.front());
  protocol::Task task = heldIt->second.task;
  // A merged batch is observed under "batch-<id>", while a pass-through batch keeps its task id;
  // no message is sent in either case.
  if (!batch.passthrough)
    task.id = "batch-" + batch.id;
  task.message.clear();
  const std::string runtimeName = task.workContext->runtime;

  runtime::RuntimeCallResult answer =
      runtime::runtimeCall(bridge.cfg, ctx, runtime::kModeObserve, task);
  // A call cut short by cancellation returns the context's error instead of being judged as an
  // unavailable observer.
  if (ctx.done())
    return ctx.err();

  const std::int64_t nowMs = clock.unixMillis();
  const std::int64_t now = nowMs / 1000;
  runtime::GatewayExecution outcome;
  // The untouched fence has startedAt 0, so its update time stands in. For example, started 1000 s
  // and now 1012500 ms gives durationMs 12500.
  outcome.started = prior.startedAt != 0 ? prior.startedAt : prior.updated;
  outcome.exitCode = -1;
  if (outcome.started > 0)
    outcome.durationMs = nowMs - outcome.started * 1000;

  const Verdict verdict = judgeAnswer(answer, runtimeName, prior, now, outcome);
  if (verdict.leave)
    return {};
  const std::string& action = verdict.action;
  const std::string& reason = verdict.reason;
  if (!action.empty()) {
    Error err =
        delivery::finishLocalBatch(bridge, recovery, batch, snapshot, action, outcome, clock);
    // For an uncertain finish, an error carrying kOutcomeUnknown counts as done, so it is not
    // passed up as a failure.
    if (action == storage::kActionUncertain && err.is(runtime::kOutcomeUnknown))
      err = {};
    if (!err)
      batches::signalWake(bridge.batches->wake);
    return err;
  }

  // An unchanged reason writes nothing, which keeps updated at the first report so the grace
  // counts from it.
  if (prior.action == storage::kActionObserving && prior.error == reason)
    return {};
  if (Error err = saveNativeObservation(bridge, batch, reason, outcome.started, clock))
    return err;
  // The approval notice goes out only when the waiting-user reason is newly written.
  if (reason == runtime::kWaitingUser)
    eventLog().notifyApproval(batch.id, runtimeName, "waiting");
  return {};
}

}  // namespace bridge::delivery
