/*
 * Decides, from the first member's held task in a batch snapshot, which module reports a batch,
 * whether configuration pauses its agent, and whether the batch is delivered as an enqueue-only
 * handoff. batchAgentModule and agentAccessPaused both go through firstHeldTask, so members after
 * the first never change these answers.
 */
#include "delivery/executor_rules.h"

#include "intake/route_proof.h"
#include "runtime/gateway.h"
#include "runtime/runtime_call.h"

namespace bridge::delivery {

const batches::ReceivedTask* firstHeldTask(const batches::LocalBatch& batch,
                                           const batches::BatchDisk& snapshot) {
  if (batch.members.empty())
    return nullptr;
  // A member the snapshot no longer holds gives nullptr, the same as an empty batch.
  auto it = snapshot.tasks.find(batch.members.front());
  return it == snapshot.tasks.end() ? nullptr : &it->second;
}

std::string batchAgentModule(const batches::LocalBatch& batch, const batches::BatchDisk& snapshot) {
  const batches::ReceivedTask* held = firstHeldTask(batch, snapshot);
  if (!held)
    return kModuleReviewJournal;
  if (!held->task.workContext)
    return kModuleOpenclaw;
  const std::string& runtime = held->task.workContext->runtime;
  // A context whose runtime is not native, such as "other" or even "openclaw" in the tests,
  // reports as review-journal.
  return intake::nativeRuntime(runtime) ? runtime : kModuleReviewJournal;
}

bool agentAccessPaused(const storage::Config& cfg, const batches::LocalBatch& batch,
                       const batches::BatchDisk& snapshot) {
  // OpenClaw batches follow only the openclaw_paused flag, and the runtime checks below do not
  // apply to them.
  if (batchAgentModule(batch, snapshot) == kModuleOpenclaw)
    return cfg.openclaw_paused;
  const batches::ReceivedTask* held = firstHeldTask(batch, snapshot);
  // Without configured runtime_ids, only an OpenClaw batch can be paused.
  if (cfg.runtime_ids.empty() || !held || !held->task.workContext)
    return false;
  const protocol::WorkContext& context = *held->task.workContext;
  auto hosts = cfg.runtime_connection_hosts.find(context.instanceId);
  // A host list restricts access only when the instance has one: with {"elsewhere"} and host
  // "desktop", the batch is paused.
  if (hosts != cfg.runtime_connection_hosts.end()) {
    bool listed = false;
    for (const std::string& host : hosts->second)
      listed = listed || host == context.host;
    if (!listed)
      return true;
  }
  auto manifest = cfg.runtime_manifests.find(context.instanceId);
  // A missing or empty manifest path for the instance pauses it.
  return manifest == cfg.runtime_manifests.end() || manifest->second.empty();
}

bool nativeEnqueue(const storage::Config& cfg, const protocol::WorkContext& context) {
  if (!cfg.artifact_bindings || cfg.handoff_version != 2)
    return false;
  if (intake::hostedRuntime(context.runtime))
    return true;
  return (context.runtime == runtime::kClaudeCode || context.runtime == runtime::kCodex) &&
         context.host == runtime::kDesktopHost;
}

bool definitiveSessionFailure(std::string_view code) {
  return code == runtime::kSessionAmbiguous || code == runtime::kSessionNotFound ||
         code == runtime::kSessionOwnerUnknown || code == runtime::kSessionOwnerMismatch;
}

}  // namespace bridge::delivery
