/*
 * Waiting that can be woken by a signal, by the clock, or by the context ending. A WaitSource
 * keeps a list of listener callbacks and runs them under its own mutex when it changes. waitFor
 * registers one Poke with the clock, with each signal and with the context's stop token. It then
 * loops: it checks the context, then the signals, then the time, and sleeps on the Poke's
 * condition variable until it is poked.
 */
#include "base/wake.h"

#include <algorithm>
#include <vector>

#include "base/clock.h"

namespace bridge {

// Handles are std::list iterators. They stay valid while other listeners are added or removed, so
// each stays usable until its own unsubscribe.
WaitSource::Handle WaitSource::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  return listeners_.insert(listeners_.end(), std::move(listener));
}

void WaitSource::unsubscribe(Handle handle) {
  std::lock_guard lock(mutex_);
  listeners_.erase(handle);
}

// Listeners run with mutex_ held. A listener that subscribed or unsubscribed on the same source
// would lock that mutex a second time.
void WaitSource::notifyLocked() {
  for (auto& listener : listeners_)
    listener();
}

void WakeSignal::raise() {
  std::lock_guard lock(mutex_);
  raised_ = true;
  // The flag is set before the listeners run, so a poked waiter that calls take() finds it raised.
  notifyLocked();
}

bool WakeSignal::take() {
  std::lock_guard lock(mutex_);
  bool was = raised_;
  raised_ = false;
  return was;
}

bool WakeSignal::raised() {
  std::lock_guard lock(mutex_);
  return raised_;
}

namespace {

constexpr std::chrono::hours kLongestSleep{24};

// The waiter's own flag: every source pokes it, and the waiter re-checks all sources.
struct Poke {
  std::mutex mutex;
  std::condition_variable cv;
  bool poked = false;
  // poked is set under the lock, and a waiter reads it under the same lock before it waits. So a
  // poke that arrives after the waiter's checks but before its wait is not lost.
  void operator()() {
    {
      std::lock_guard lock(mutex);
      poked = true;
    }
    cv.notify_one();
  }
};

// Subscribes on construction and unsubscribes on every way out.
class Subscription {
 public:
  // The listener holds the Poke by reference, so the Subscription must go before the Poke does. In
  // waitFor the vector is declared after poke, so it is destroyed first.
  Subscription(WaitSource& source, Poke& poke)
      : source_(source), handle_(source.subscribe([&poke] { poke(); })) {}
  ~Subscription() { source_.unsubscribe(handle_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  WaitSource& source_;
  WaitSource::Handle handle_;
};

}  // namespace

WaitOutcome waitFor(const Context& ctx, Clock& clock, std::chrono::system_clock::time_point until,
                    std::initializer_list<WakeSignal*> signals) {
  Poke poke;
  std::stop_callback onStop(ctx.stopToken(), [&poke] { poke(); });
  // Subscription is held by pointer because its copy constructor is deleted, which leaves it with
  // no move either, so it cannot be stored in a vector directly.
  std::vector<std::unique_ptr<Subscription>> subscriptions;
  subscriptions.push_back(std::make_unique<Subscription>(clock, poke));
  for (WakeSignal* signal : signals) {
    if (signal)
      subscriptions.push_back(std::make_unique<Subscription>(*signal, poke));
  }
  // The order of checks sets the priority. If the context has ended and a signal is raised, the
  // result is kDone. If a signal is raised and until has passed, the result is kSignal, and that
  // signal has been taken.
  for (;;) {
    if (ctx.done())
      return {WakeReason::kDone};
    for (WakeSignal* signal : signals) {
      if (signal && signal->take())
        return {WakeReason::kSignal, signal};
    }
    SystemTime now = clock.now();
    if (now >= until)
      return {WakeReason::kTimer};
    std::unique_lock lock(poke.mutex);
    if (!poke.poked) {
      if (clock.realTime()) {
        // Wait by the steady clock so that a wall-clock step does not stretch the sleep.
        // Long sleeps are cut into pieces so that a far-off time cannot overflow the steady clock.
        auto remaining = std::min<std::chrono::system_clock::duration>(until - now, kLongestSleep);
        // With until three days off, the wait lasts 24 hours, then the loop re-checks and waits
        // again. A timeout, a spurious wake-up and a poke all lead back to the checks.
        poke.cv.wait_until(lock, std::chrono::steady_clock::now() + remaining);
      } else {
        // A clock that is not real time has no deadline to wait for, so the waiter relies on the
        // clock's own notify to wake it.
        poke.cv.wait(lock);
      }
    }
    // The flag is cleared before the checks run again. A poke that comes during those checks sets
    // it again and cuts the next wait short.
    poke.poked = false;
  }
}

bool sleepUntil(const Context& ctx, Clock& clock, std::chrono::system_clock::time_point until) {
  // With no signals, the only results are kTimer and kDone, so false means the context ended.
  return waitFor(ctx, clock, until, {}).reason == WakeReason::kTimer;
}

DrainWake::DrainWake(const std::optional<Context>& drain) {
  if (drain)
    onDrain_.emplace(drain->stopToken(), std::function<void()>([this] { signal_.raise(); }));
}

}  // namespace bridge
