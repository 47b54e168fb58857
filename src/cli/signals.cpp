#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace bridge::cli {

namespace {

// SIGUSR2 only wakes the watcher so that it can end; it is not one of the signals the bridge
// answers.
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher() {
  // A write to a pipe whose reader has gone (standard error of a desktop client that quit) must
  // fail with EPIPE, not end the process in the middle of a delivery. Children get the default
  // disposition back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = Thread([this] { loop(); });
}

SignalWatcher::~SignalWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  pthread_kill(thread_.nativeHandle(), SIGUSR2);
  thread_.join();
}

SignalWatcher::Arming SignalWatcher::cancelOnInterrupt(Context ctx) {
  std::lock_guard lock(mutex_);
  interrupt_ = std::move(ctx);
  return Arming([this] {
    std::lock_guard lock(mutex_);
    interrupt_.reset();
  });
}

SignalWatcher::Arming SignalWatcher::drainOnUser1(Context drain) {
  std::lock_guard lock(mutex_);
  drain_ = std::move(drain);
  return Arming([this] {
    std::lock_guard lock(mutex_);
    drain_.reset();
  });
}

void SignalWatcher::setCleanup(std::function<void()> cleanup) {
  std::lock_guard lock(mutex_);
  cleanup_ = std::move(cleanup);
}

void SignalWatcher::loop() {
  sigset_t set = watchedSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0)
      continue;
    std::unique_lock lock(mutex_);
    if (signal == SIGUSR2) {
      if (stopping_)
        return;
      continue;
    }
    std::optional<Context>& target = signal == SIGUSR1 ? drain_ : interrupt_;
    if (target) {
      target->cancel();
      continue;
    }
    std::function<void()> cleanup = cleanup_;
    lock.unlock();
    if (cleanup)
      cleanup();
    dieBy(signal);
  }
}

void SignalWatcher::dieBy(int signal) {
  // With the default disposition restored and the signal unblocked only in this thread, sending
  // it again ends the process the way the signal would have without the bridge.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  kill(getpid(), signal);
  for (;;)
    pause();
}

}  // namespace bridge::cli
