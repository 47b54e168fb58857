#pragma once

// The OpenClaw route: a task without a work context names an OpenClaw session
// (`target_session_id`) and the agent that owns it (`target_agent_id`). The bridge reaches it
// only through the OpenClaw command line's gateway calls:
//
//   openclaw gateway call --help
//   openclaw gateway call sessions.list --params <request> --json --timeout 12000
//   openclaw gateway call agent --params <json> --expect-final --json --timeout <ms>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "protocol/records.h"
#include "runtime/execution.h"
#include "storage/config.h"

namespace bridge::runtime {

// The session's owner cannot be told, or is another agent than the task names.
inline constexpr char kSessionOwnerUnknown[] = "openclaw_session_owner_unknown";
inline constexpr char kSessionOwnerMismatch[] = "openclaw_session_owner_mismatch";
// No session, or more than one, has the task's target session id.
inline constexpr char kSessionNotFound[] = "original_session_not_found";
inline constexpr char kSessionAmbiguous[] = "original_session_ambiguous";

// The session list request, byte for byte.
inline constexpr std::string_view kSessionListParams =
    R"({"limit":100001,"includeGlobal":true,"includeUnknown":true,)"
    R"("includeDerivedTitles":false,"includeLastMessage":false})";

// How much of the agent call's output is parsed for the reply envelope.
inline constexpr std::size_t kEnvelopeLimit = 65536;

// The time-out of one agent execution, `timeout_seconds` (capped far beyond any real run so
// that deadline arithmetic cannot overflow).
std::chrono::steady_clock::duration agentTimeout(std::int64_t timeoutSeconds);

// The program run with "gateway", "call" and then `args`. Run it with runProcess or
// ChildProcess, which apply the settings of every agent process (filtered environment, standard
// error discarded, own process group killed on cancellation, 3 s of output grace).
ProcessSpec gatewayCommand(const std::string& program, std::vector<std::string> args);

// True when the help text lists `--<option>` on a line of its own (optionally after a one-letter
// form such as "-j,").
bool sessionCLIOption(std::string_view helpText, std::string_view option);

// Checks, within 15 seconds, that the OpenClaw command line supports the options the bridge
// uses (once per worker: `cliReady` remembers it) and that exactly one session has the id
// `target`, owned by `owner` (any owner when empty).
Error gatewayPreflight(const storage::Config& cfg, bool& cliReady, const Context& ctx,
                       std::string_view target, std::string_view owner);

// Checks the output of "sessions.list": a complete list in which exactly one session has the id
// `target`, owned by `owner` (any owner when empty).
Error checkSessionListAnswer(std::string_view output, std::string_view target,
                             std::string_view owner);

// "pivrex-" + Hash of the compact JSON list [service, task id, target session id, origin id]:
// the same for every delivery of one task into one session from one service.
std::string gatewayRunID(std::string_view service, const protocol::Task& task);

// The --params of the agent call: deliver, idempotencyKey, message, sessionId, timeout.
std::string gatewayAgentParams(const storage::Config& cfg, const protocol::Task& task);

// The reply envelope status ("ok" or "error") of an agent call's output, or "" when the
// envelope is missing, malformed or for another run. Only the first kEnvelopeLimit bytes count,
// and nothing after the envelope's second member is looked at.
std::string gatewayEnvelope(std::string_view output, std::string_view expectedRunID);

// Delivers the task's message into its OpenClaw session. Never fails: the outcome carries
// "openclaw_execution_not_started", "openclaw_execution_failed" or "execution_outcome_unknown".
GatewayExecution executeGateway(const storage::Config& cfg, const Context& ctx,
                                const protocol::Task& task);

}  // namespace bridge::runtime
