#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/thread.h"

namespace bridge::cli {

// The descriptor on which the desktop client hands over its control channel.
inline constexpr int kDesktopControlFd = 3;

}  // namespace bridge::cli

namespace bridge::cli {

// Turns SIGINT, SIGTERM and SIGUSR1 into context cancellation from one thread that waits for
// them with sigwait, never from a signal handler. It must be created first in main, before any
// other thread exists, so that every thread inherits the blocked signals.
//
// While nothing is armed a signal keeps its default effect: the process ends by it (after the
// cleanup hook, which `init` uses to restore the terminal).
class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // SIGINT and SIGTERM cancel `ctx` until the returned guard is destroyed.
  class Arming {
   public:
    explicit Arming(std::function<void()> disarm) : disarm_(std::move(disarm)) {}
    ~Arming() {
      if (disarm_)
        disarm_();
    }
    Arming(Arming&& other) noexcept : disarm_(std::exchange(other.disarm_, nullptr)) {}
    Arming& operator=(Arming&&) = delete;
    Arming(const Arming&) = delete;
    Arming& operator=(const Arming&) = delete;

   private:
    std::function<void()> disarm_;
  };
  [[nodiscard]] Arming cancelOnInterrupt(Context ctx);
  // SIGUSR1 cancels `drain` until the guard is destroyed.
  [[nodiscard]] Arming drainOnUser1(Context drain);
  // Runs before the process ends by an unarmed signal.
  void setCleanup(std::function<void()> cleanup);

 private:
  void loop();
  [[noreturn]] void dieBy(int signal);

  std::mutex mutex_;
  std::optional<Context> interrupt_;
  std::optional<Context> drain_;
  std::function<void()> cleanup_;
  bool stopping_ = false;
  Thread thread_;
};

// What the process brought with it when it started: the signal watcher, and whether the
// desktop client handed over descriptor 3 (checked before the bridge opened anything itself, so
// that none of its own files is mistaken for the channel).
struct Invocation {
  SignalWatcher& signals;
  bool desktopChannelInherited;
};

}  // namespace bridge::cli
