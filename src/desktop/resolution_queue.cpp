/*
 * A one-slot handover between a server thread and an executor. put stores a request in the slot,
 * raises offered, then waits on taken_ until one of three things happens: tryTake empties the
 * slot, the context ends, or the limit passes. The request carries a ResolutionAnswer, which the
 * taker uses to send one result back for the server to wait on.
 */
#include "desktop/resolution.h"

namespace bridge::desktop {

void ResolutionAnswer::send(Error result) {
  {
    std::lock_guard lock(mu_);
    // Only the first result is kept; later sends return without raising ready_ again.
    if (value_)
      return;
    value_ = std::move(result);
  }
  ready_.raise();
}

std::optional<Error> ResolutionAnswer::wait(const Context& ctx, Clock& clock) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (value_)
        return value_;
    }
    if (waitFor(ctx, clock, SystemTime::max(), {&ready_}).reason == WakeReason::kDone)
      return std::nullopt;
  }
}

ResolutionQueue::Handover ResolutionQueue::put(const Context& ctx, ResolutionRequest request,
                                               std::chrono::system_clock::duration limit,
                                               Clock& clock) {
  // The limit counts from the offer.
  const SystemTime until = clock.now() + limit;
  taken_.take();
  {
    std::lock_guard lock(mu_);
    slot_ = std::move(request);
  }
  offered.raise();
  for (;;) {
    WaitOutcome outcome = waitFor(ctx, clock, until, {&taken_});
    std::lock_guard lock(mu_);
    // The slot decides the outcome, not the wake reason, because tryTake empties it under mu_
    // before raising taken_.
    if (!slot_)
      return Handover::kTaken;  // taken, even if the time ran out at the same moment
    if (outcome.reason == WakeReason::kSignal)
      continue;  // a stale signal; the offer is still there
    // The offer is withdrawn under the lock, so a tryTake that comes later finds nothing.
    slot_.reset();
    return outcome.reason == WakeReason::kDone ? Handover::kCancelled : Handover::kTimedOut;
  }
}

std::optional<ResolutionRequest> ResolutionQueue::tryTake() {
  std::optional<ResolutionRequest> request;
  {
    std::lock_guard lock(mu_);
    request.swap(slot_);
  }
  if (request)
    taken_.raise();
  return request;
}

}  // namespace bridge::desktop
