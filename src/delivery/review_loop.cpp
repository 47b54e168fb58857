#include "delivery/review_loop.h"

#include <functional>
#include <optional>
#include <stop_token>

#include "base/event_log.h"
#include "base/thread.h"
#include "base/wake.h"
#include "batches/local_batches.h"
#include "delivery/executor.h"
#include "intake/handoff.h"
#include "push/hub.h"

namespace bridge::delivery {

std::unique_ptr<Bridge> collectorCopy(const Bridge& from) {
  std::unique_ptr<Bridge> copy = workerCopy(from);
  copy->batches = from.batches;
  return copy;
}

void collectReviewEvents(Bridge& collector, intake::SignalStoreHold& signals, const Context& ctx,
                         Clock& clock) {
  DrainWake drained(collector.run.drain);
  auto isDrained = [&collector] { return collector.run.drain && collector.run.drain->done(); };

  bool failedBefore = false;
  while (!ctx.done() && !isDrained()) {
    Result<bool> pass = intake::collectHandoffPass(collector, signals, ctx);
    const Error err = pass.error();
    if (err) {
      emit("review-inbox", "needs_attention", err);
    } else if (failedBefore) {
      emit("review-inbox", "healthy");
    }
    failedBefore = static_cast<bool>(err);
    if (!err && *pass)
      continue;

    const bool connected = collector.push && collector.push->connected.load();
    const std::chrono::system_clock::duration interval =
        !err && connected ? std::chrono::system_clock::duration(kCollectIntervalConnected)
                          : std::chrono::system_clock::duration(kCollectIntervalDisconnected);
    WakeSignal* pushed = collector.push ? &collector.push->tasks : nullptr;
    if (waitFor(ctx, clock, clock.now() + interval, {pushed, &drained.signal()}).reason ==
        WakeReason::kDone)
      return;
  }
}

Error runLocalReviews(Bridge& bridge, desktop::ResolutionQueue* resolutions, const Context& ctx,
                      Clock& clock) {
  Result<std::shared_ptr<batches::LocalBatches>> opened =
      batches::openLocalBatches(bridge.layout.batchesFile());
  if (!opened)
    return opened.error();
  bridge.batches = *opened;

  Context loop = ctx.withCancel();
  CancelOnExit endLoop{loop};
  std::unique_ptr<Bridge> collector = collectorCopy(bridge);
  // Kept, like the collector's record, until the loop returns.
  intake::SignalStoreHold signals;
  // The collector's drain is its own, below the process's, so that the loop can stop it alone,
  // as on SIGUSR1, when the executor has ended for a reason the collector has not seen
  // (maintenance of the executor's record).
  Context collectorDrain =
      bridge.run.drain ? bridge.run.drain->withCancel() : Context::background().withCancel();
  collector->run.drain = collectorDrain;
  Error result;
  {
    Thread collecting([&collector, &signals, loop, &clock] {
      collectReviewEvents(*collector, signals, loop, clock);
    });
    result = executeReviewBatches(bridge, resolutions, loop, clock);
    // An error cuts the collector's pass; a clean end lets it finish the pass under way (a
    // claim whose items are being stored and acknowledged) before it is joined.
    if (result)
      loop.cancel();
    collectorDrain.cancel();
  }  // the collector is joined here, before the loop returns
  if (!result) {
    // A clean end leaves the store and the state as one whole file each. If that fails
    // nothing is lost: the journal still holds every change and the next open replays it.
    if (Error err = bridge.batches->checkpoint())
      emit("local-batches", "checkpoint_failed", err);
    if (Error err = bridge.state.checkpoint())
      emit("state", "checkpoint_failed", err);
  }
  return result;
}

}  // namespace bridge::delivery
