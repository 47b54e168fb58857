#pragma once

// What a delivery through either way into an agent (the runtime helper or the OpenClaw gateway)
// comes to: its status, decoded once where the answer is read, and its outcome.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::runtime {

// A delivery whose outcome cannot be known: the user settles it.
inline constexpr char kOutcomeUnknown[] = "execution_outcome_unknown";

// The status of a helper's answer or of a delivery's outcome, decoded where the answer is read.
// kNone: no status; kOther: a word this bridge does not know.
enum class ExecutionStatus {
  kNone,
  kReady,        // "ready": a check found the agent reachable
  kOk,           // "ok"
  kError,        // "error"
  kPending,      // "pending": an enqueued delivery the runtime has not finished
  kUnknown,      // "unknown"
  kDeferred,     // "deferred": not delivered now; try again later
  kWaitingUser,  // "waiting_user"
  kOther,
};

// The status a text names.
ExecutionStatus executionStatus(std::string_view text);

// The text of a status: "" for kNone and kOther.
std::string_view statusText(ExecutionStatus status);

// The outcome of one delivery (runtime helper or OpenClaw gateway). In memory only.
struct GatewayExecution {
  std::vector<std::string> permissionTools;  // tools awaiting permission (claude-code only)
  bool notStarted = false;                   // the runtime never started (hermes only)
  ExecutionStatus status = ExecutionStatus::kNone;
  std::int64_t exitCode = -1;  // -1 when unknown
  std::int64_t durationMs = 0;
  std::int64_t started = 0;  // Unix seconds; 0 when the delivery never started
  std::string error;         // empty on success
};

}  // namespace bridge::runtime
