#pragma once

// The push hub: where the push channel meets the workers of `bridge run`. The push connection
// and the inbox reconciler set its flags and wake it; the review collector waits on `tasks` and
// the website review worker on `reviews` between their passes, so that work the service
// announces is fetched at once. One hub per run, shared by every worker's copy of the record.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/thread.h"
#include "base/wake.h"

namespace bridge::push {

class PushHub {
 public:
  // Delayed wakes further ahead than this are refused.
  static constexpr std::int64_t kLongestDelaySeconds = 30;

  explicit PushHub(Clock& clock = systemClock());
  ~PushHub();
  PushHub(const PushHub&) = delete;
  PushHub& operator=(const PushHub&) = delete;

  // A push connection is established right now.
  std::atomic<bool> connected{false};
  // Push is blocked for good (only with push_required); never cleared.
  std::atomic<bool> failed{false};
  // The website review worker has review rounds to watch.
  std::atomic<bool> reviewEligible{false};
  // Wakes the review collector.
  WakeSignal tasks;
  // Wakes the website review worker.
  WakeSignal reviews;

  // Signals `tasks`, then `reviews`.
  void wake();

  // Wakes both at `notBefore` (Unix seconds), for work that is announced but not fetchable yet.
  // Ignored when `notBefore` is not after now or more than 30 seconds after now, and while an
  // earlier or equal wake is pending; an earlier one replaces the pending one.
  void wakeAt(std::int64_t notBefore);

  // The time of the pending delayed wake in Unix seconds; 0 when none is pending.
  std::int64_t delayedAt();

 private:
  void runTimer();

  Clock& clock_;
  std::mutex delayedMu_;
  std::int64_t delayedAt_ = 0;  // guarded by delayedMu_
  WakeSignal rearm_;            // the pending time changed
  Context stop_;
  Thread timer_;  // started by the first delayed wake; guarded by delayedMu_
};

// Push is healthy when there is a hub, it is connected, and it has not failed for good.
bool pushHealthy(const std::shared_ptr<PushHub>& hub);

}  // namespace bridge::push
