#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/context.h"

namespace bridge {

class Clock;

// Something a waiter can be told about: a wake signal or a clock. A waiter registers a
// callback that runs (under the source's own lock) whenever the source changes.
class WaitSource {
 public:
  using Listener = std::function<void()>;
  using Handle = std::list<Listener>::iterator;

  Handle subscribe(Listener listener);
  void unsubscribe(Handle handle);

 protected:
  ~WaitSource() = default;
  void notifyLocked();  // call with mutex_ held
  std::mutex mutex_;

 private:
  std::list<Listener> listeners_;
};

// A wake-up flag of capacity one: raising it while it is raised changes nothing, and a waiter
// that sees it takes it down again.
class WakeSignal : public WaitSource {
 public:
  // Raises the signal without ever blocking.
  void raise();
  // Takes the signal down; true when it was raised.
  bool take();
  bool raised();

 private:
  bool raised_ = false;
};

// A wake signal raised once `drain` ends, for a loop that sleeps on wake signals and must also
// wake when the process drains. Without a drain context it is never raised.
class DrainWake {
 public:
  explicit DrainWake(const std::optional<Context>& drain);
  DrainWake(const DrainWake&) = delete;
  DrainWake& operator=(const DrainWake&) = delete;

  WakeSignal& signal() { return signal_; }

 private:
  WakeSignal signal_;
  // Declared after the signal it raises, so that it is gone before the signal is.
  std::optional<std::stop_callback<std::function<void()>>> onDrain_;
};

// What ended a wait.
enum class WakeReason { kSignal, kTimer, kDone };

struct WaitOutcome {
  WakeReason reason;
  // The signal that woke the waiter (already taken), for kSignal.
  WakeSignal* signal = nullptr;
};

// Sleeps until the context ends, one of `signals` is raised (it is taken), or `clock` reaches
// `until`. A raised signal wins over an elapsed timer, and an ended context over both.
WaitOutcome waitFor(const Context& ctx, Clock& clock, std::chrono::system_clock::time_point until,
                    std::initializer_list<WakeSignal*> signals);

// Sleeps until the context ends or `clock` reaches `until`; true when the time came.
bool sleepUntil(const Context& ctx, Clock& clock, std::chrono::system_clock::time_point until);

}  // namespace bridge
