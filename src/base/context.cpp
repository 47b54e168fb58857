/*
 * Carries cancellation and deadlines through a tree of contexts, each backed by shared State: a
 * stop_source, an optional deadline, and the first error and cause that ended it. childOf copies
 * the parent's deadline and registers a stop callback, so ending a parent ends every child with
 * the parent's error and cause. One DeadlineTimer thread holds states only weakly and ends each at
 * its deadline; cancel ends a context directly.
 */
#include "base/context.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/thread.h"

namespace bridge {

const Error& contextCanceled() {
  static const Error error("context canceled");
  return error;
}

const Error& contextDeadlineExceeded() {
  static const Error error("context deadline exceeded");
  return error;
}

struct Context::State {
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  std::mutex mutex;
  Error err;
  Error cause;
  // Keeps the parent's state alive and forwards its end to this context.
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> onParentStop;

  // Ends the context once; later calls change nothing.
  void end(const Error& reason, const Error& why) {
    {
      std::lock_guard lock(mutex);
      if (err)
        return;
      err = reason;
      cause = why ? why : reason;
    }
    // request_stop runs each child's callback on this thread, and that callback locks this same
    // mutex to read err and cause, so stopping while holding the lock would deadlock.
    source.request_stop();
  }
};

namespace {

// One thread ends contexts at their deadlines. It is started on first use and joined when the
// process exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(SteadyTime when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mutex_);
    pending_.emplace(when, std::move(state));
    changed_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
  }

 private:
  DeadlineTimer() : thread_([this] { loop(); }) {}

  void loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (pending_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      // The multimap is ordered, so the first entry is always the earliest deadline; equal
      // deadlines simply sit side by side.
      if (std::chrono::steady_clock::now() < first->first) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      pending_.erase(first);
      // end runs stop callbacks, so the timer's lock is released first to keep a callback from
      // blocking on it.
      lock.unlock();
      if (auto state = weak.lock())
        state->end(contextDeadlineExceeded(), {});
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> pending_;
  bool stopping_ = false;
  Thread thread_;  // declared last: starts after the members it uses exist
};

std::shared_ptr<Context::State> childOf(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  // The callback holds the child only weakly, because a strong pointer held inside the child's own
  // callback would keep the child alive forever.
  std::weak_ptr<Context::State> weak = child;
  // If the parent has already stopped, std::stop_callback runs this at once, so a child of an
  // ended context starts out ended.
  child->onParentStop.emplace(parent->source.get_token(), std::function<void()>([weak, parent] {
                                if (auto self = weak.lock()) {
                                  Error err, cause;
                                  {
                                    std::lock_guard lock(parent->mutex);
                                    err = parent->err;
                                    cause = parent->cause;
                                  }
                                  self->end(err, cause);
                                }
                              }));
  return child;
}

}  // namespace

Context Context::background() {
  return Context(std::make_shared<State>());
}

Context Context::withCancel() const {
  return Context(childOf(state_));
}

Context Context::withDeadline(SteadyTime deadline) const {
  auto child = childOf(state_);
  // An inherited deadline that is earlier or equal is kept without a new timer entry; for example,
  // a parent due in 5 seconds still ends a child asked for 10 seconds at 5.
  if (child->deadline && *child->deadline <= deadline)
    return Context(child);
  child->deadline = deadline;
  // A deadline already passed ends the context at once instead of waiting on the timer thread.
  if (std::chrono::steady_clock::now() >= deadline) {
    child->end(contextDeadlineExceeded(), {});
  } else {
    DeadlineTimer::instance().add(deadline, child);
  }
  return Context(child);
}

Context Context::withTimeout(std::chrono::steady_clock::duration timeout) const {
  return withDeadline(std::chrono::steady_clock::now() + timeout);
}

void Context::cancel(Error cause) const {
  state_->end(contextCanceled(), cause);
}

bool Context::done() const {
  return state_->source.stop_requested();
}

Error Context::err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

Error Context::cause() const {
  std::lock_guard lock(state_->mutex);
  return state_->cause;
}

std::optional<SteadyTime> Context::deadline() const {
  return state_->deadline;
}

std::stop_token Context::stopToken() const {
  return state_->source.get_token();
}

}  // namespace bridge
