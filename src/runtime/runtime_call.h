#pragma once

// Runtime calls: the one conversation the bridge has with the runtime helper that the desktop
// client ships (`runtime_node runtime_helper <mode> <manifest>`), the preflight made before a
// delivery, and the delivery itself. A task without a work context goes to the OpenClaw gateway
// instead (gateway.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/codes.h"
#include "protocol/records.h"
#include "runtime/execution.h"
#include "storage/config.h"

namespace bridge::runtime {

// The conversation's execution lock is held by another process: try again later.
inline constexpr char kRuntimeBusy[] = "runtime_busy";
// The work context names no runtime instance this desktop host knows.
inline constexpr char kInstanceUnavailable[] = "runtime_instance_unavailable";
// The runtime waits for the user (a permission or an answer) before it goes on.
inline constexpr char kWaitingUser[] = "runtime_waiting_user";
// The runtime ran the delivery and reports that it failed.
inline constexpr char kExecutionFailed[] = "runtime_execution_failed";

// The runtimes a work context names, and the host of those the desktop client runs here.
using protocol::kClaudeCode;
using protocol::kCodex;
using protocol::kDeepseekHarness;
using protocol::kHermes;
using protocol::kOpencode;
inline constexpr char kDesktopHost[] = "desktop";

// The modes of the runtime helper.
inline constexpr std::string_view kModeCheck = "check";
inline constexpr std::string_view kModeExecute = "execute";
inline constexpr std::string_view kModeEnqueue = "enqueue";
inline constexpr std::string_view kModeObserve = "observe";

// The answer the runtime helper prints on standard output.
struct RuntimeResult {
  std::vector<std::string> permissionTools;
  bool notStarted = false;
  // "ready" (check), "ok", "error", "pending", "unknown", "deferred", "waiting_user"
  std::string status;
  std::string error;
  std::int64_t exitCode = 0;
  std::string executionRef;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("permission_tools", self.permissionTools, json::kOmitEmpty);
    v("not_started", self.notStarted);
    v("status", self.status);
    v("error", self.error);
    v("exit_code", self.exitCode);
    v("execution_ref", self.executionRef);
  }
  friend bool operator==(const RuntimeResult&, const RuntimeResult&) = default;
};

// What one helper call gave: the decoded answer and, beside it, an error. A helper that exited
// non-zero after a delivery mode returns both its answer and "execution_outcome_unknown".
struct RuntimeCallResult {
  RuntimeResult result;
  ExecutionStatus status = ExecutionStatus::kNone;  // result.status, decoded
  Error error;
};

// True for an error code a helper may report: 1 to 100 characters, each a-z or "_".
bool validRuntimeCode(std::string_view code);

// The helper's answer read from its standard output: "runtime_response_unavailable" unless it
// decodes and any error code in it is valid.
Result<RuntimeResult> readRuntimeAnswer(std::string_view output);

// The execution lock file of a conversation: "<manifest dir>/sessions/<Hash(conversationRef)>
// .execution.lock".
std::string executionLockPath(std::string_view manifestPath, std::string_view conversationRef);

// The JSON written to the helper's standard input: {"context", "id", "message"}.
std::string helperInput(const protocol::Task& task);

// One run of the runtime helper in `mode` for a task with a work context. The deliveries
// ("execute", "enqueue") hold the conversation's execution lock; when another process holds it,
// the helper is not started and the answer is "deferred" with "runtime_busy". The helper runs
// at most `timeout_seconds` (8 s for "observe") within `ctx`. Errors:
// "runtime_instance_unavailable", "runtime_lock_invalid", "runtime_response_unavailable" (no,
// oversized or malformed answer, or an invalid code in it), and "execution_outcome_unknown" beside
// the answer when a delivery mode exited non-zero or any run had to be killed.
RuntimeCallResult runtimeCall(const storage::Config& cfg, const Context& ctx, std::string_view mode,
                              const protocol::Task& task);

// No error when the task's agent can be reached now. A task without a work context is checked
// through the OpenClaw gateway (which may set `gatewayCLIReady`).
Error runtimePreflight(const storage::Config& cfg, bool& gatewayCLIReady, const Context& ctx,
                       const protocol::Task& task);

// Delivers the task's message; the outcome says what happened.
GatewayExecution executeRuntime(const storage::Config& cfg, const Context& ctx,
                                const protocol::Task& task, bool enqueueOnly);

}  // namespace bridge::runtime
