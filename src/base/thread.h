#pragma once

// The one way the bridge starts a thread. Every thread gets the same explicit stack size rather
// than the platform's default for secondary threads, which differs from the main thread's (512
// KiB on macOS, the soft stack limit on Linux): outside input (JSON nested thousands deep, well
// within the reader's depth limit) is read and destroyed recursively, and must not overflow a
// stack on one platform or under one limit that holds on another.

#include <pthread.h>

#include <functional>
#include <utility>

namespace bridge {

// A thread that is joined when it is destroyed or replaced, like std::jthread, but started with
// a stack of the bridge's own size (8 MiB; more in instrumented builds). A default-made Thread
// runs nothing.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<void()> body);
  ~Thread() { join(); }
  Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return handle_.started; }
  // Waits for the thread to end; does nothing when there is none.
  void join();
  // Lets the thread run on unjoined, for one that may never return from a system call and
  // touches nothing its owner frees.
  void detach();
  pthread_t nativeHandle() const { return handle_.id; }

 private:
  struct Handle {
    pthread_t id{};
    bool started = false;
  };
  Handle handle_;
};

}  // namespace bridge
