/*
 * Runs one pass of handoff collection against the local batch store. Each pass first finishes held
 * tasks left unacknowledged or with unwritten notices, then, when allowed, claims new handoffs.
 * Every claimed item is prepared by kind (prepareClaimedTask and preparerFor), enqueued, projected
 * into the received history and the notice journal, acknowledged to the service, and finally
 * marked received in the store. Items that cannot be taken now are set aside with a diagnostic. A
 * broken agent rules file is reported through the skipped-entry registry, and that report is
 * cleared once the file is usable again.
 */
#include "intake/handoff.h"

#include <array>
#include <chrono>
#include <vector>

#include "base/event_log.h"
#include "batches/batch_history.h"
#include "batches/local_batches.h"
#include "intake/agent_rules.h"
#include "intake/artifact_bindings.h"
#include "intake/code_host_reference.h"
#include "intake/deleted_claim.h"
#include "intake/feishu_reference.h"
#include "intake/github_signals.h"
#include "intake/google_docs_feedback.h"
#include "intake/notion_reference.h"
#include "intake/route_proof.h"
#include "intake/workspace_feedback.h"
#include "notify/events.h"
#include "notify/policy.h"
#include "protocol/codes.h"
#include "push/hub.h"
#include "service/received_history.h"
#include "service/request.h"

namespace bridge::intake {

namespace {

using Preparer = Error (*)(const storage::Config&, const storage::StorageLayout&, protocol::Task&);

// The preparer of each kind of handoff that needs one. Kinds without an entry are delivered with
// the message the service sent.
Preparer preparerFor(std::string_view kind) {
  if (kind == protocol::kKindGiteeComment || kind == protocol::kKindGitlabComment)
    return prepareCodeHostReference;
  if (kind == protocol::kKindFeishuComment || kind == protocol::kKindLarkComment)
    return prepareFeishuReference;
  if (kind == protocol::kKindNotionComment)
    return prepareNotionReference;
  if (kind == protocol::kKindGoogleDocsComment)
    return prepareGoogleDocsFeedback;
  if (kind == protocol::kKindCollaborationPush) {
    // This lambda captures nothing, so it converts to a Preparer. It fits
    // prepareCollaborationPush, which takes no layout, to the common signature.
    return [](const storage::Config& cfg, const storage::StorageLayout&, protocol::Task& task) {
      return prepareCollaborationPush(cfg, task);
    };
  }
  return nullptr;
}

// Sets the acknowledgement flags of one held task by one store update.
Error markReceived(batches::LocalBatches& batches, const std::string& id, bool noticeProjected) {
  // Both flags are written in one update, so the store never shows a task as received without its
  // notice state.
  return batches.update([&](batches::BatchDisk& disk) -> Error {
    auto it = disk.tasks.find(id);
    if (it == disk.tasks.end())
      return Error(batches::kLocalBatchSourceMissing);
    it->second.received = true;
    it->second.noticeProjected = noticeProjected;
    return {};
  });
}

Error markNoticeProjected(batches::LocalBatches& batches, const std::string& id) {
  return batches.update([&](batches::BatchDisk& disk) -> Error {
    auto it = disk.tasks.find(id);
    if (it == disk.tasks.end())
      return Error(batches::kLocalBatchSourceMissing);
    it->second.noticeProjected = true;
    return {};
  });
}

// Projects a held task and acknowledges it: the part of accepting a handoff that a crash may
// interrupt, and that the next pass repeats for every held task not yet acknowledged. A task
// whose history entry fails for its own data is not acknowledged: it is gone around, and the
// next pass tries it again.
Error projectAndAcknowledge(Bridge& bridge, const Context& ctx, const batches::ReceivedTask& held) {
  // History first, then the notice, then the acknowledgement, then the local mark. If a crash
  // comes after the acknowledgement but before the mark, received stays false and the next pass
  // repeats the whole sequence.
  if (Error err = projectHandoff(bridge, held)) {
    if (!service::historyEntryFault(err))
      return err;
    // A history-entry fault is recorded as skipped and reported as success. The task stays
    // unacknowledged, and takeClaimedTask sets aside later claims of it while the skip stands.
    service::skipHistoryEntry(*bridge.skipped, bridge.layout, "review-inbox", held.task.id, err);
    return {};
  }
  // A successful projection clears any earlier history skip for this id.
  bridge.skipped->clear(service::kHistoryPass, held.task.id);
  const bool projected = projectNotification(bridge.layout, held);
  if (Error err = acknowledgeReceived(bridge.service, bridge.run, ctx, held.task.id))
    return err;
  return markReceived(*bridge.batches, held.task.id, projected);
}

// Finishes what earlier passes left: acknowledgements not yet sent, notices not yet written.
Error completeHeldTasks(Bridge& bridge, const Context& ctx) {
  // Only the tasks with something left to do are copied out of the store.
  std::vector<std::pair<std::string, batches::ReceivedTask>> unfinished;
  // Candidates are copied out inside the read callback, so the store updates below run outside it.
  bridge.batches->readOpen(
      [&](const batches::BatchDisk& disk, const batches::LocalBatches::OpenWork& open) {
        for (const std::string& id : open.tasks) {
          const batches::ReceivedTask& held = disk.tasks.at(id);
          if (!held.received || (held.notice && !held.noticeProjected))
            unfinished.emplace_back(id, held);
        }
      });
  for (const auto& [id, held] : unfinished) {
    if (!held.received) {
      if (Error err = projectAndAcknowledge(bridge, ctx, held))
        return err;
    } else if (held.notice && !held.noticeProjected) {
      // A failed journal write leaves noticeProjected false, and the next pass tries the notice
      // again.
      if (projectNotification(bridge.layout, held)) {
        if (Error err = markNoticeProjected(*bridge.batches, id))
          return err;
      }
    }
  }
  return {};
}

constexpr char kAgentRulesPass[] = "agent-rules";
constexpr char kAgentRulesEntry[] = "agent-rules.json";

void tellBrokenRules(Bridge& bridge, const Error& fault) {
  bridge.skipped->skip(
      "review-inbox", kAgentRulesPass,
      {kAgentRulesEntry, bridge.layout.agentRulesPath(), fault,
       "Mend or delete the agent rules file; the references that need a rule wait until then.",
       false});
}

notify::NotificationPolicy currentPolicy(const storage::StorageLayout& layout) {
  notify::NotificationPolicy policy;
  if (notify::readNotificationPolicy(layout.noticesDirectory(), policy)) {
    // An unreadable policy is reported and replaced by a default policy, so enqueueing still goes
    // on.
    emit("notifications", "needs_attention", Error("invalid_notification_policy"));
    return notify::NotificationPolicy{};
  }
  return policy;
}

}  // namespace

bool taskValidationError(std::string_view code) {
  // The array holds exactly 12 codes, searched one by one. A code outside the list is not a
  // validation error and ends the pass in takeClaimedTask.
  static constexpr std::array<std::string_view, 12> kCodes = {
      kOriginProofInvalid,          kNativeBindingRequired,        kOriginBindingMismatch,
      kInvalidFeishuReference,      kInvalidNotionReference,       kArtifactBindingMismatch,
      kArtifactIdentityInvalid,     kInvalidCodeHostReference,     kInvalidGoogleDocsFeedback,
      kArtifactLocalBindingMissing, kInvalidCollaborationFeedback, kInvalidGithubSignalResponse,
  };
  for (std::string_view known : kCodes) {
    if (code == known)
      return true;
  }
  return false;
}

bool claimsAllowed(const storage::Config& cfg, const std::shared_ptr<push::PushHub>& hub) {
  return !cfg.push_required || push::pushHealthy(hub);
}

// Example: feedback on with version 5 configured gives 1. Feedback off gives 0, and then
// claimRequestBody leaves the member out.
std::int64_t googleDocsFeedbackVersion(const storage::Config& cfg) {
  if (!cfg.google_docs_feedback)
    return 0;
  if (cfg.google_docs_reference_version == 2 || cfg.google_docs_reference_version == 3)
    return cfg.google_docs_reference_version;
  return 1;
}

json::Value claimRequestBody(const storage::Config& cfg) {
  json::Value body = json::Value::map();
  auto number = [&](const char* key, std::int64_t n) { body.set(key, json::Value::integer(n)); };
  body.set("target", json::Value::string("openclaw"));
  number("limit", kClaimLimit);
  body.set("github_issues", json::Value::boolean(true));
  // Each optional capability is sent only when configured, so the service offers only the kinds
  // this bridge can prepare.
  if (cfg.artifact_bindings)
    number("artifact_bindings", 1);
  if (!cfg.runtime_ids.empty()) {
    number("runtime_contract", 1);
    body.set("runtimes", json::toValue(cfg.runtime_ids));
  }
  if (cfg.gitee_references)
    number("gitee_references", 1);
  if (cfg.gitlab_references)
    number("gitlab_references", 1);
  if (std::int64_t version = googleDocsFeedbackVersion(cfg))
    number("google_docs_feedback", version);
  if (cfg.workspace_feedback)
    number("collaboration_push", 2);
  if (cfg.batch2_events)
    number("batch2_events", 1);
  if (cfg.notion_references)
    number("notion_references", 1);
  // Database references are asked for only together with Notion references.
  if (cfg.notion_references && cfg.notion_database_references)
    number("notion_database_references", 1);
  if (cfg.lark_references)
    number("lark_references", 1);
  if (cfg.feishu_references)
    number("feishu_references", 1);
  return body;
}

Error acknowledgeReceived(const service::ServiceClient& client, service::RunControl& run,
                          const Context& ctx, const std::string& id) {
  json::Value body = json::Value::record();
  // One id per request; each accepted task is acknowledged on its own.
  body.set("ids", json::Value::array({json::Value::string(id)}));
  return service::request(client, run, ctx, "POST", kReceivedPath, body);
}

Error projectHandoff(const Bridge& bridge, const batches::ReceivedTask& held) {
  // The task is saved to the received history first, and only then is its batch attached to that
  // entry.
  if (Error err =
          service::saveReceived(bridge.layout, bridge.cfg.received_ack, held.task.id, held.task))
    return err;
  return batches::attachBatchHistory(bridge.batches.get(), bridge.layout,
                                     bridge.cfg.handoff_version == 2, held.task.id);
}

bool projectNotification(const storage::StorageLayout& layout, const batches::ReceivedTask& held) {
  // A notice written before is not written again.
  if (held.noticeProjected)
    return true;
  const notify::NotificationEvent* notice = held.notice ? &*held.notice : nullptr;
  if (notify::saveNotificationEvent(layout.noticesDirectory(), notice)) {
    emit("notifications", "needs_attention", Error("notification_journal_write_failed"));
    return false;
  }
  return true;
}

Error prepareClaimedTask(const Bridge& bridge, protocol::Task& task) {
  // Only binding version 1 tasks get their target session, agent and work context from the
  // artifact link. This happens before verification and preparation, which see the bound task.
  if (task.bindingVersion == 1) {
    Result<protocol::Link> link = artifactLink(bridge.cfg, bridge.layout, task);
    if (!link)
      return link.error();
    task.targetSessionId = link->sessionId;
    task.targetAgentId = link->agentId;
    task.workContext = link->workContext;
  }
  if (Error err = verifyHandoff(bridge.cfg, bridge.layout, task))
    return err;
  Preparer prepare = preparerFor(task.executionKind);
  if (!prepare)
    return {};
  // A handoff claimed again while it is held keeps the message prepared the first time.
  if (bridge.batches) {
    // Returning the held message keeps a re-claimed task identical to the stored one, even if the
    // rule has changed since. The route proof is still verified first.
    if (std::optional<batches::ReceivedTask> held = bridge.batches->heldTask(task.id)) {
      task.message = held->task.message;
      return {};
    }
  }
  return prepare(bridge.cfg, bridge.layout, task);
}

namespace {

// Prepares, holds and acknowledges one claimed task. False: it was left aside (deleted, invalid,
// waiting for a mended rules file or history entry) and the pass goes on; an error ends the pass.
Result<bool> takeClaimedTask(Bridge& bridge, const Context& ctx, const protocol::Task& item,
                             bool& rulesBroken) {
  // Its history entry could not be stored: nothing acts on it, and the service offers it again.
  if (bridge.skipped->skipped(service::kHistoryPass, item.id))
    return false;
  // A copy is prepared, so recordDeletedClaim still sees the item exactly as claimed.
  protocol::Task task = item;
  if (Error err = prepareClaimedTask(bridge, task)) {
    // Error order: a deleted relationship is recorded and set aside. Then validation codes wait,
    // then a broken rules file waits and marks the pass. Anything else ends the pass.
    if (err.is(kRelationshipDeleted)) {
      if (Error recorded = recordDeletedClaim(bridge, ctx, item))
        return recorded;
      return false;
    }
    if (taskValidationError(err.text())) {
      eventLog().emitTaskDiagnostic(item.id, "waiting", err.text());
      return false;
    }
    // A broken rules file holds back the references that need a rule, each left with the
    // service, and nothing else.
    if (const BrokenAgentRules* broken = err.data<BrokenAgentRules>()) {
      tellBrokenRules(bridge, broken->fault);
      rulesBroken = true;
      eventLog().emitTaskDiagnostic(item.id, "waiting", err.text());
      return false;
    }
    return err;
  }

  const notify::NotificationPolicy policy = currentPolicy(bridge.layout);
  // The policy read on each call goes to the enqueue, which takes a pointer to it.
  if (Error err = bridge.batches->enqueue(task, std::chrono::system_clock::now(), &policy, false)) {
    // Invalid review events set only this task aside; other enqueue errors end the pass.
    if (err.is(batches::kInvalidReviewEvents)) {
      eventLog().emitTaskDiagnostic(item.id, "waiting", batches::kInvalidReviewEvents);
      return false;
    }
    return err;
  }

  // The task is read back from the store, so projection and acknowledgement work from the stored
  // copy and not the claimed one.
  std::optional<batches::ReceivedTask> held = bridge.batches->heldTask(task.id);
  if (!held)
    return Error(batches::kLocalBatchSourceMissing);
  if (Error err = projectAndAcknowledge(bridge, ctx, *held))
    return err;
  return true;
}

}  // namespace

Result<bool> collectHandoffPass(Bridge& bridge, SignalStoreHold& signals, const Context& ctx) {
  // The pass refuses to run without artifact bindings or a batch store.
  if (!bridge.cfg.artifact_bindings)
    return Error("artifact_binding_upgrade_required");
  if (!bridge.batches)
    return Error(batches::kLocalBatchStoreUnavailable);

  // Leftovers are finished before any new claim, so unacknowledged tasks are never outrun by newer
  // ones.
  if (Error err = completeHeldTasks(bridge, ctx))
    return err;

  // Draining, a blocked store, or unhealthy required push ends the pass early with false and no
  // claim.
  if (bridge.run.draining() || bridge.batches->blocked.load() ||
      !claimsAllowed(bridge.cfg, bridge.push)) {
    return false;
  }

  // GitHub signals that the desktop client received; their failure does not stop the claim.
  if (Error err = collectGithubSignals(bridge, signals))
    emit("review-inbox", "needs_attention", err);

  ClaimAnswer answer;
  const service::KeepReceived keep{bridge.layout, *bridge.skipped};
  if (Error err = service::request(bridge.service, bridge.run, ctx, "POST", kClaimPath,
                                   claimRequestBody(bridge.cfg), service::into(answer), &keep)) {
    return err;
  }

  std::size_t accepted = 0;
  bool rulesBroken = false;
  // The first error stops the loop, and the remaining items stay claimed at the service.
  for (const protocol::Task& item : answer.items) {
    Result<bool> taken = takeClaimedTask(bridge, ctx, item, rulesBroken);
    if (!taken)
      return taken.error();
    accepted += *taken ? 1 : 0;
  }
  // The rules skip is cleared only when no item this pass hit broken rules and the file now reads
  // as usable.
  if (!rulesBroken && bridge.skipped->skipped(kAgentRulesPass, kAgentRulesEntry) &&
      agentRulesUsable(bridge.layout)) {
    bridge.skipped->clear(kAgentRulesPass, kAgentRulesEntry);
  }
  // Example: three items with three accepted gives true. Two of three accepted, or an empty
  // answer, gives false.
  return accepted >= 1 && accepted == answer.items.size();
}

}  // namespace bridge::intake
