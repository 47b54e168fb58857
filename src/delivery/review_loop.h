#pragma once

// The review loop: the main loop of `bridge run`. It opens the local batch store and runs two
// tasks on it side by side:
//
//   - the collector, on a thread of its own and its own copy of the bridge record, repeats the
//     handoff collection pass (claim, check, enqueue, acknowledge);
//   - the batch executor, on the calling thread and the record `run` built, delivers due
//     batches one at a time.
//
// The two never call each other: the collector hands work over by writing the store (whose
// `wake` tells the executor), and the executor stops claims by setting the store's `blocked`.

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/resolution.h"
#include "intake/github_signals.h"
#include "worker/bridge.h"

namespace bridge::delivery {

// Time between collection passes when nothing wakes the collector earlier.
inline constexpr std::chrono::minutes kCollectIntervalConnected{15};
inline constexpr std::chrono::seconds kCollectIntervalDisconnected{60};

// Opens the batch store into `bridge.batches`, starts the collector and runs the executor (taking
// resolution requests from `resolutions` when there is a queue) until it returns; then stops and
// joins the collector. Returns the executor's result: success after a drain or in maintenance, the
// cancellation error when `ctx` was cancelled, or the error that ended the executor. A store that
// cannot be opened is returned before anything starts. The collector is stopped as on a drain
// when the executor ends cleanly (it finishes the pass under way), and cut when it fails.
Error runLocalReviews(Bridge& bridge, desktop::ResolutionQueue* resolutions, const Context& ctx,
                      Clock& clock = systemClock());

// The collector's own record: the configuration, layout, HTTP client, drain context, push hub
// and batch store of `from`; an empty state and its own maintenance flag.
std::unique_ptr<Bridge> collectorCopy(const Bridge& from);

// The collector: a collection pass, then the next one at once after a full claim, on a push
// wake, or after 15 minutes (push connected, pass succeeded) or 60 seconds. Returns when `ctx`
// ends, or once the pass under way has finished after the record's drain context ended. Failed
// passes are logged as "review-inbox"/"needs_attention", the first success after a failure as
// "review-inbox"/"healthy". `signals` holds the signal store's lock from pass to pass.
void collectReviewEvents(Bridge& collector, intake::SignalStoreHold& signals, const Context& ctx,
                         Clock& clock = systemClock());

}  // namespace bridge::delivery
