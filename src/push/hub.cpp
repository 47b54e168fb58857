/*
 * Implements the hub's wakes: wake raises both signals, and wakeAt records a single pending time
 * and starts a timer thread on first use that sleeps until that time and then calls wake. wakeAt
 * and the timer share delayedAt_ under delayedMu_, with rearm_ telling the timer to read it again;
 * the destructor cancels stop_ and joins the timer.
 */
#include "push/hub.h"

#include <chrono>

namespace bridge::push {

PushHub::PushHub(Clock& clock) : clock_(clock), stop_(Context::background().withCancel()) {}

PushHub::~PushHub() {
  stop_.cancel();
  if (timer_.joinable())
    timer_.join();
}

void PushHub::wake() {
  tasks.raise();
  reviews.raise();
}

void PushHub::wakeAt(std::int64_t notBefore) {
  const std::int64_t now = clock_.unixSeconds();
  // With now 100, a wake at 100 or at 131 is dropped, while 101 to 130 are kept.
  if (notBefore <= now || notBefore > now + kLongestDelaySeconds)
    return;
  std::lock_guard lock(delayedMu_);
  // Only a strictly earlier time replaces the pending one.
  if (delayedAt_ > 0 && notBefore >= delayedAt_)
    return;
  delayedAt_ = notBefore;
  if (!timer_.joinable())
    timer_ = Thread([this] { runTimer(); });
  rearm_.raise();
}

std::int64_t PushHub::delayedAt() {
  std::lock_guard lock(delayedMu_);
  return delayedAt_;
}

// The one-shot timer: sleeps until the pending time (or until it changes) and then wakes both,
// unless the time it slept for was replaced meanwhile.
void PushHub::runTimer() {
  using std::chrono::seconds;
  while (!stop_.done()) {
    std::int64_t armedFor;
    {
      std::lock_guard lock(delayedMu_);
      armedFor = delayedAt_;
    }
    SystemTime until =
        armedFor > 0 ? SystemTime(seconds(armedFor)) : clock_.now() + std::chrono::hours(24);
    WaitOutcome outcome = waitFor(stop_, clock_, until, {&rearm_});
    // Loops back when stopped, rearmed, or with nothing armed, and then reads the current time
    // again.
    if (outcome.reason != WakeReason::kTimer || armedFor <= 0)
      continue;
    {
      std::lock_guard lock(delayedMu_);
      // A different time was set during the sleep, so the timer sleeps again toward that one.
      if (delayedAt_ != armedFor)
        continue;
      delayedAt_ = 0;
    }
    wake();
  }
}

bool pushHealthy(const std::shared_ptr<PushHub>& hub) {
  return hub && hub->connected.load() && !hub->failed.load();
}

}  // namespace bridge::push
