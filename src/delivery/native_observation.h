#pragma once

// Native observation. Some deliveries end before the agent has finished: an enqueue-only
// delivery (the hosted runtimes, and claude-code or codex on the desktop host) only hands the
// message to the runtime, and a codex run may stop to wait for the user's approval. Such a batch
// stays "running" with every member's result "observing", and the executor asks the runtime
// helper about it (mode "observe", at most every 5 seconds) until the runtime reports success or
// failure. An observer that gives no usable answer for 5 minutes makes the outcome "uncertain":
// then the user decides.
//
// The result of an observed member carries the observation reason in `error`: empty while the
// delivery is pending, "runtime_waiting_user", "runtime_observer_unavailable" or
// "codex_observer_unavailable"; `updated` is when the reason was last written, which is what the
// five minutes count from.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "batches/batch_records.h"
#include "delivery/result_recovery.h"
#include "worker/bridge.h"

namespace bridge::delivery {

// The reasons of an observed result whose observer gave no usable answer.
inline constexpr char kObserverUnavailable[] = "runtime_observer_unavailable";
inline constexpr char kCodexObserverUnavailable[] = "codex_observer_unavailable";

// How long an observer may stay unavailable before the outcome becomes "uncertain".
inline constexpr std::chrono::seconds kObserverGrace{300};

// Whether the batch is under native observation: bindings on with handoff version 2, a first
// member held with a work context of "codex", "deepseek-harness", "opencode" or "claude-code" on
// the desktop host, and every member's result "observing" (or, while the batch is "running", the
// "uncertain" record written just before the runtime was invoked).
bool nativeObservation(const storage::Config& cfg, const storage::Disk& state,
                       const batches::LocalBatch& batch, const batches::BatchDisk& snapshot);

// Marks every member "observing" with `reason`, started at `started` (Unix seconds), publishes
// the state file and writes each record into the received history.
Error saveNativeObservation(Bridge& bridge, const batches::LocalBatch& batch,
                            std::string_view reason, std::int64_t started,
                            Clock& clock = systemClock());

// One observation step: asks the runtime helper (8 seconds at most) and finishes the batch with
// "ack", "fail" or, after five minutes without a usable answer, "uncertain"; otherwise records
// the current reason. A finished batch raises the store's wake signal. Returns the cancellation
// error when `ctx` ended during the call, and errors of the state file, history and completion.
Error observeNativeBatch(Bridge& bridge, RecoveryMemo& recovery, const Context& ctx,
                         const batches::LocalBatch& batch, const batches::BatchDisk& snapshot,
                         Clock& clock = systemClock());

}  // namespace bridge::delivery
