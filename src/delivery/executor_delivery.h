#pragma once

// One delivery attempt of a batch: every member checked again, the agent's preflight, the fence
// in the state file, the runtime's invocation and the outcome recorded.

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "batches/batch_records.h"
#include "delivery/result_recovery.h"
#include "worker/bridge.h"

namespace bridge::delivery {

// How long a batch held by a failed check or a deferring runtime waits before the next try.
inline constexpr std::chrono::seconds kRetryHold{30};

// One delivery attempt of `batch`, which the executor has just made "ready"; `snapshot` is the
// store as taken right after. Failures before the agent is invoked leave the results as they
// were; afterwards every way out records an outcome. An "uncertain" outcome is returned as
// "execution_outcome_unknown". `recovery` and `gatewayReady` (the OpenClaw gateway passed its
// preflight) are the executor's, kept from one attempt to the next.
Error executeLocalBatch(Bridge& bridge, RecoveryMemo& recovery, bool& gatewayReady,
                        const Context& ctx, const batches::LocalBatch& batch,
                        const batches::BatchDisk& snapshot, Clock& clock = systemClock());

}  // namespace bridge::delivery
