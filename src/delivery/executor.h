#pragma once

// The batch executor: the half of the review loop that delivers. Pass after pass it settles
// finished results, decides which batch of the local batch store may go next, and delivers that
// one batch into the agent's original conversation. Deliveries never overlap; within one scope
// (artifact, session, agent, origin) batches go strictly oldest first, and a younger batch waits
// while an older one is observed, waits for the user or has an unknown outcome.
//
// Before every delivery each member is checked again (route proof and binding), the agent must be
// reachable, and every member's result is recorded "uncertain" in the state file before the
// runtime is invoked: a crash or time-out during the delivery can then never pass for success or
// failure. Only the user settles such an outcome.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "batches/batch_records.h"
#include "delivery/result_recovery.h"
#include "desktop/resolution.h"
#include "protocol/records.h"
#include "runtime/runtime_call.h"
#include "worker/bridge.h"

namespace bridge::delivery {

// Wait codes the executor writes into a batch's `wait_reason`.
inline constexpr char kWaitInProgress[] = "previous_batch_in_progress";
inline constexpr char kWaitNeedsReview[] = "previous_batch_needs_review";
inline constexpr char kWaitAccessPaused[] = "agent_access_paused";
inline constexpr const char* kWaitOutcomeUnknown = runtime::kOutcomeUnknown;
inline constexpr char kWaitClaudePermission[] = "claude_background_permission_required";
inline constexpr char kWaitReceiptInvalid[] = "reply_receipt_invalid";
inline constexpr char kWaitReplyUnknown[] = "reply_outcome_unknown";

// How long a batch held by a failed check or a deferring runtime waits before the next try.
inline constexpr std::chrono::seconds kRetryHold{30};
// The longest sleep of the executor, and the longest while a batch is observed or held.
inline constexpr std::chrono::hours kLongestIdle{1};
inline constexpr std::chrono::seconds kBusyIdle{5};

// The executor loop, on the review loop's calling thread. Returns success when the bridge drains
// or enters maintenance, the cancellation error when `ctx` ends, and otherwise the first error of
// its own store updates, of the revocation sweep or of an observation step. Needs
// `bridge.batches`; takes resolution requests from `resolutions` when there is a queue.
Error executeReviewBatches(Bridge& bridge, desktop::ResolutionQueue* resolutions,
                           const Context& ctx, Clock& clock = systemClock());

// One delivery attempt of `batch`, which the executor has just made "ready"; `snapshot` is the
// store as taken right after. Failures before the agent is invoked leave the results as they
// were; afterwards every way out records an outcome. An "uncertain" outcome is returned as
// "execution_outcome_unknown".
// `recovery` and `gatewayReady` (the OpenClaw gateway passed its preflight) are the executor's.
Error executeLocalBatch(Bridge& bridge, RecoveryMemo& recovery, bool& gatewayReady,
                        const Context& ctx, const batches::LocalBatch& batch,
                        const batches::BatchDisk& snapshot, Clock& clock = systemClock());

// The module name of the batch's agent in progress lines: "openclaw" for a first member without
// work context, its native runtime's name, else "review-journal".
std::string batchAgentModule(const batches::LocalBatch& batch, const batches::BatchDisk& snapshot);

// Whether configuration pauses access to the batch's agent.
bool agentAccessPaused(const storage::Config& cfg, const batches::LocalBatch& batch,
                       const batches::BatchDisk& snapshot);

// A delivery that only hands the message over, to be observed later: the hosted runtimes, and
// claude-code or codex on the desktop host.
bool nativeEnqueue(const storage::Config& cfg, const protocol::WorkContext& context);

// Preflight failures that end a batch as failed instead of holding it.
bool definitiveSessionFailure(std::string_view code);

// The batch's first member's held task, or nullptr.
const batches::ReceivedTask* firstHeldTask(const batches::LocalBatch& batch,
                                           const batches::BatchDisk& snapshot);

}  // namespace bridge::delivery
