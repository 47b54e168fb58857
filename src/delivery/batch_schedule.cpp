#include "delivery/batch_schedule.h"

#include <algorithm>

#include "service/received_history.h"

namespace bridge::delivery {

namespace {

using Millis = std::chrono::milliseconds;

// The batches a pass looks at, oldest first: every one not finished, and the finished ones
// still observed.
std::vector<const batches::LocalBatch*> pendingOldestFirst(const batches::BatchDisk& snapshot,
                                                           const ScheduleFacts& facts) {
  std::vector<const batches::LocalBatch*> pending;
  for (const auto& [id, batch] : snapshot.batches) {
    auto known = facts.batches.find(id);
    const bool observed = known != facts.batches.end() && known->second.observed;
    if (batch.phase != batches::kPhaseDone || observed)
      pending.push_back(&batch);
  }
  std::sort(pending.begin(), pending.end(),
            [](const batches::LocalBatch* a, const batches::LocalBatch* b) {
              return a->createdMs != b->createdMs ? a->createdMs < b->createdMs : a->id < b->id;
            });
  return pending;
}

bool allConfirmed(const ResultMap& results, const batches::LocalBatch& batch) {
  return std::all_of(batch.members.begin(), batch.members.end(), [&](const std::string& member) {
    auto it = results.find(member);
    return it != results.end() && it->second.confirmed;
  });
}

// The wait code of a batch held because a member's outcome is unknown.
std::string uncertainCode(const storage::ResultRecord& record, const std::string& module) {
  if (record.error == kWaitClaudePermission ||
      (record.error == runtime::kWaitingUser && module == runtime::kClaudeCode)) {
    return kWaitClaudePermission;
  }
  return kWaitOutcomeUnknown;
}

// One pass of the policy over the pending batches, building `decision`.
class Scheduler {
 public:
  Scheduler(const ScheduleFacts& facts, const ResultMap& results, std::int64_t nowMs,
            ScheduleDecision& decision)
      : facts_(facts), results_(results), nowMs_(nowMs), decision_(decision) {}

  // Looks at `batch`; false when the decision is complete.
  bool consider(const batches::LocalBatch& batch) {
    auto scoped = scopes_.find(batch.scope);
    if (scoped != scopes_.end()) {
      wait(batch, scoped->second);
      return true;
    }
    const BatchFacts& facts = factsOf(batch);
    if (facts.observed) {
      decision_.steps.push_back({BatchStep::Kind::kObserve, &batch, {}});
      holdScope(batch, kWaitInProgress, true);
      return true;
    }
    if (facts.accessPaused) {
      wait(batch, kWaitAccessPaused);
      holdScope(batch, kWaitAccessPaused, false);
      return true;
    }
    if (facts.historyGoneAround) {
      // What was received is stored before anything acts on it.
      wait(batch, service::kLocalHistoryWriteFailed);
      holdScope(batch, service::kLocalHistoryWriteFailed, true);
      return true;
    }
    if (allConfirmed(results_, batch)) {
      decision_.steps.push_back({BatchStep::Kind::kFinish, &batch, {}});
      return true;
    }
    // The younger batches of the scope no longer wait for anything this batch says.
    scopes_[batch.scope] = "";
    return considerDeliverable(batch, facts);
  }

 private:
  // The batch heads its scope and is not observed, paused or finished.
  bool considerDeliverable(const batches::LocalBatch& batch, const BatchFacts& facts) {
    if (facts_.holdUncertain) {
      if (const storage::ResultRecord* uncertain = uncertainMember(results_, batch)) {
        wait(batch, uncertainCode(*uncertain, facts.module));
        holdScope(batch, kWaitNeedsReview, true);
        return true;
      }
    }
    auto receipts = facts_.receipts.find(batch.id);
    if (receipts == facts_.receipts.end()) {
      decision_.checkReceipts = &batch;
      return false;
    }
    if (receipts->second != ReceiptCheck::kSettled) {
      const char* code =
          receipts->second == ReceiptCheck::kInvalid ? kWaitReceiptInvalid : kWaitReplyUnknown;
      wait(batch, code);
      holdScope(batch, code, true);
      return true;
    }
    const bool due = batch.deadlineMs <= nowMs_;
    if (batch.waitReason.empty() || due)
      wait(batch, "");
    if (batch.phase == batches::kPhaseRunning) {
      decision_.running = &batch;
      return false;
    }
    if (due) {
      decision_.go = &batch;
      return false;
    }
    decision_.delay = std::min(decision_.delay, Millis(batch.deadlineMs - nowMs_));
    return true;
  }

  const BatchFacts& factsOf(const batches::LocalBatch& batch) const {
    static const BatchFacts kNone;
    auto it = facts_.batches.find(batch.id);
    return it == facts_.batches.end() ? kNone : it->second;
  }

  void wait(const batches::LocalBatch& batch, std::string code) {
    decision_.steps.push_back({BatchStep::Kind::kWait, &batch, std::move(code)});
  }

  // The younger batches of the batch's scope wait with `code`; `busy` keeps the next pass near.
  void holdScope(const batches::LocalBatch& batch, std::string code, bool busy) {
    scopes_[batch.scope] = std::move(code);
    if (busy)
      decision_.delay = std::min<Millis>(decision_.delay, kBusyIdle);
  }

  const ScheduleFacts& facts_;
  const ResultMap& results_;
  const std::int64_t nowMs_;
  ScheduleDecision& decision_;
  std::map<std::string, std::string> scopes_;  // scope → the code for its younger batches
};

}  // namespace

const storage::ResultRecord* uncertainMember(const ResultMap& results,
                                             const batches::LocalBatch& batch) {
  for (const std::string& member : batch.members) {
    auto it = results.find(member);
    if (it != results.end() && it->second.action == storage::kActionUncertain)
      return &it->second;
  }
  return nullptr;
}

ScheduleDecision scheduleBatches(const batches::BatchDisk& snapshot, const ScheduleFacts& facts,
                                 const ResultMap& results, std::int64_t nowMs) {
  ScheduleDecision decision;
  Scheduler scheduler(facts, results, nowMs, decision);
  for (const batches::LocalBatch* batch : pendingOldestFirst(snapshot, facts)) {
    if (!scheduler.consider(*batch))
      break;
  }
  return decision;
}

}  // namespace bridge::delivery
