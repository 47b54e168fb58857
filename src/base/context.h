#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace bridge {

using SteadyTime = std::chrono::steady_clock::time_point;

// The fixed errors a context ends with. Compared by identity (Error::wraps) and by text.
const Error& contextCanceled();          // "context canceled"
const Error& contextDeadlineExceeded();  // "context deadline exceeded"

// A cancellation context: a handle on shared state that ends once, by an explicit cancel
// (optionally with a cause), by its deadline, or because its parent ended. Copies share state.
class Context {
 public:
  // A context that never ends on its own.
  static Context background();

  Context withCancel() const;
  Context withDeadline(SteadyTime deadline) const;
  Context withTimeout(std::chrono::steady_clock::duration timeout) const;

  // Ends the context with "context canceled" (the cause, when given, is what `cause()` reports).
  void cancel(Error cause = {}) const;

  bool done() const;
  // Success while running; then "context canceled" or "context deadline exceeded".
  Error err() const;
  // The cause given to cancel, else err().
  Error cause() const;
  std::optional<SteadyTime> deadline() const;
  std::stop_token stopToken() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancels a context when it goes out of scope, so that every way out of a block ends the work
// and releases the timers that watch it. Holds its own copy (copies share state).
class CancelOnExit {
 public:
  explicit CancelOnExit(Context ctx) : ctx_(std::move(ctx)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { ctx_.cancel(); }

 private:
  Context ctx_;
};

}  // namespace bridge
