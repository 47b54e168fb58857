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

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "delivery/batch_schedule.h"  // the wait codes the executor writes
#include "desktop/resolution.h"
#include "worker/bridge.h"

namespace bridge::delivery {

// The executor loop, on the review loop's calling thread. Returns success when the bridge drains
// or enters maintenance, the cancellation error when `ctx` ends, and otherwise the first error of
// its own store updates, of the revocation sweep or of an observation step. Needs
// `bridge.batches`; takes resolution requests from `resolutions` when there is a queue.
Error executeReviewBatches(Bridge& bridge, desktop::ResolutionQueue* resolutions,
                           const Context& ctx, Clock& clock = systemClock());

}  // namespace bridge::delivery
