/*
 * Runs local reviews on two threads that share one batch store. A collector thread repeatedly
 * gathers handoff work while the calling thread executes review batches. When execution ends, the
 * collector is cancelled and joined, and after a clean end the store and state are checkpointed.
 */
#include "review/review_loop.h"

#include <thread>

#include "base/event_log.h"
#include "base/wake.h"
#include "intake/handoff.h"
#include "push/hub.h"
#include "review/executor.h"
#include "store/local_batches.h"

namespace bridge::review {

std::unique_ptr<Bridge> collectorCopy(const Bridge& from) {
  std::unique_ptr<Bridge> copy = workerCopy(from);
  // The copy shares from's store handle, so both threads read and write the same batches.
  copy->batches = from.batches;
  return copy;
}

Error collectReviewPass(Bridge& collector, const Context& ctx) {
  // Cleared before each pass so that only this pass can set it. When it is set, the loop starts
  // the next pass without waiting.
  collector.memo.moreWork = false;
  return intake::collectHandoffPass(collector, ctx);
}

void collectReviewEvents(Bridge& collector, const Context& ctx, Clock& clock) {
  // A healthy event is sent only when a pass succeeds right after a failed one.
  bool failedBefore = false;
  while (!ctx.done()) {
    Error err = collectReviewPass(collector, ctx);
    if (err) {
      emit("review-inbox", "needs_attention", err);
    } else if (failedBefore) {
      emit("review-inbox", "healthy");
    }
    failedBefore = static_cast<bool>(err);
    if (!err && collector.memo.moreWork)
      continue;

    const bool connected = collector.push && collector.push->connected.load();
    // The connected interval applies only when the pass succeeded and push is connected; otherwise
    // the disconnected one is used.
    const std::chrono::system_clock::duration interval =
        !err && connected ? std::chrono::system_clock::duration(kCollectIntervalConnected)
                          : std::chrono::system_clock::duration(kCollectIntervalDisconnected);
    WakeSignal* pushed = collector.push ? &collector.push->tasks : nullptr;
    // A pushed task wakes the wait early, and cancellation ends the collector.
    if (waitFor(ctx, clock, clock.now() + interval, {pushed}).reason == WakeReason::kDone)
      return;
  }
}

Error runLocalReviews(Bridge& bridge, desktop::ResolutionQueue* resolutions, const Context& ctx,
                      Clock& clock) {
  Result<std::shared_ptr<store::LocalBatches>> opened =
      store::openLocalBatches(bridge.layout.batchesFile());
  if (!opened)
    return opened.error();
  // The store is set before collectorCopy so that the collector shares it.
  bridge.batches = *opened;

  Context loop = ctx.withCancel();
  std::unique_ptr<Bridge> collector = collectorCopy(bridge);
  Error result;
  {
    std::jthread collecting(
        [&collector, loop, &clock] { collectReviewEvents(*collector, loop, clock); });
    result = executeReviewBatches(bridge, resolutions, loop, clock);
    // Cancelling stops the collector, and the jthread joins it at the end of the block, before
    // collector goes out of scope.
    loop.cancel();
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

}  // namespace bridge::review
