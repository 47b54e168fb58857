// The executor's small decisions about a batch, by the work context of its first member.

#include "delivery/executor_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "worker/bridge.h"

namespace bridge::delivery {
namespace {

TEST(ExecutorRulesTest, ModulePauseAndEnqueueByWorkContext) {
  // One row per first-member work context, with the module and enqueue answers expected while
  // bindings are on and the handoff version is 2.
  struct Case {
    std::optional<std::string> runtime;  // nullopt: no work context (OpenClaw)
    std::string host;
    std::string module;
    bool enqueue;
  };
  const Case cases[] = {
      {std::nullopt, "", "openclaw", false},
      {"claude-code", "desktop", "claude-code", true},
      {"claude-code", "cli", "claude-code", false},
      {"codex", "desktop", "codex", true},
      {"codex", "", "codex", false},
      {"hermes", "desktop", "hermes", false},
      {"deepseek-harness", "", "deepseek-harness", true},
      {"opencode", "x", "opencode", true},
      {"openclaw", "desktop", "review-journal", false},
      {"other", "desktop", "review-journal", false},
  };
  // Each case builds a fresh bridge, a one-member batch and a snapshot holding that member, so no
  // config change leaks from one case into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("<none>") + "/" + c.host);
    Bridge bridge;
    bridge.cfg.artifact_bindings = true;
    bridge.cfg.handoff_version = 2;
    batches::BatchDisk disk;
    batches::LocalBatch batch;
    batch.id = "b";
    batch.members = {"t"};
    batches::ReceivedTask held;
    held.task.id = "t";
    if (c.runtime) {
      held.task.workContext = protocol::WorkContext{};
      held.task.workContext->runtime = *c.runtime;
      held.task.workContext->host = c.host;
      held.task.workContext->instanceId = "inst-1";
    }
    disk.tasks["t"] = held;
    EXPECT_EQ(batchAgentModule(batch, disk), c.module);
    if (c.runtime) {
      // Cases without a context skip the enqueue checks, since nativeEnqueue needs a WorkContext.
      EXPECT_EQ(nativeEnqueue(bridge.cfg, *held.task.workContext), c.enqueue);
    }

    // Bindings off: nothing is enqueue-only.
    bridge.cfg.artifact_bindings = false;
    if (c.runtime) {
      EXPECT_FALSE(nativeEnqueue(bridge.cfg, *held.task.workContext));
    }
    bridge.cfg.artifact_bindings = true;

    // Access: OpenClaw follows openclaw_paused; a work context needs runtime_ids, its manifest
    // and (when listed) its host among the instance's connection hosts.
    bridge.cfg.openclaw_paused = true;
    // Only the OpenClaw case follows openclaw_paused; a work context ignores it.
    EXPECT_EQ(agentAccessPaused(bridge.cfg, batch, disk), c.module == "openclaw");
    bridge.cfg.openclaw_paused = false;
    EXPECT_FALSE(agentAccessPaused(bridge.cfg, batch, disk));
    // The runtime checks below need a work context, so the OpenClaw case stops here.
    if (!c.runtime)
      continue;
    bridge.cfg.runtime_ids = {"x"};
    // Setting runtime_ids turns the checks on; "inst-1" has no manifest yet, so access pauses.
    EXPECT_TRUE(agentAccessPaused(bridge.cfg, batch, disk));  // no manifest
    bridge.cfg.runtime_manifests["inst-1"] = "/m.json";
    EXPECT_FALSE(agentAccessPaused(bridge.cfg, batch, disk));
    // Listing only another host for the instance pauses it again; adding the case's own host, even
    // an empty one, lifts the pause.
    bridge.cfg.runtime_connection_hosts["inst-1"] = {"elsewhere"};
    EXPECT_TRUE(agentAccessPaused(bridge.cfg, batch, disk));
    bridge.cfg.runtime_connection_hosts["inst-1"].push_back(c.host);
    EXPECT_FALSE(agentAccessPaused(bridge.cfg, batch, disk));
  }

  // A member absent from the snapshot falls back to review-journal.
  batches::BatchDisk empty;
  batches::LocalBatch lone;
  lone.members = {"missing"};
  EXPECT_EQ(batchAgentModule(lone, empty), "review-journal");
  // These four codes end a batch as failed, while a gateway check failure does not, so that batch
  // is held instead.
  for (const char* code : {"original_session_ambiguous", "original_session_not_found",
                           "openclaw_session_owner_unknown", "openclaw_session_owner_mismatch"})
    EXPECT_TRUE(definitiveSessionFailure(code)) << code;
  EXPECT_FALSE(definitiveSessionFailure("openclaw_gateway_session_check_failed"));
}

}  // namespace
}  // namespace bridge::delivery
