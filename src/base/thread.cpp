#include "base/thread.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <system_error>

namespace bridge {

namespace {

// The stack of every thread the bridge starts: the main thread's default on Linux and macOS,
// which holds the deepest JSON the reader accepts about twice over. Instrumented builds (the
// sanitizers, unoptimised) spend several times as much stack per call: they get eight times as
// much.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRIDGE_INSTRUMENTED_STACK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRIDGE_INSTRUMENTED_STACK 1
#endif
#ifdef BRIDGE_INSTRUMENTED_STACK
constexpr std::size_t kThreadStackSize = std::size_t{64} << 20;
#else
constexpr std::size_t kThreadStackSize = std::size_t{8} << 20;
#endif
#undef BRIDGE_INSTRUMENTED_STACK

void* runBody(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

// pthread attributes, destroyed on every way out.
class ThreadAttributes {
 public:
  ThreadAttributes() { pthread_attr_init(&attr_); }
  ~ThreadAttributes() { pthread_attr_destroy(&attr_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
};

}  // namespace

Thread::Thread(std::function<void()> body) {
  ThreadAttributes attributes;
  int err = pthread_attr_setstacksize(attributes.get(), kThreadStackSize);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  if (err == 0)
    err = pthread_create(&handle_.id, attributes.get(), runBody, owned.get());
  // As std::thread does: a thread that cannot be started is an exception, not a value, since
  // no caller could go on without the work it was to do.
  if (err != 0)
    throw std::system_error(err, std::generic_category(), "thread not started");
  (void)owned.release();  // the thread owns its body now
  handle_.started = true;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::exchange(other.handle_, {});
  }
  return *this;
}

void Thread::join() {
  if (!handle_.started)
    return;
  pthread_join(handle_.id, nullptr);
  handle_.started = false;
}

void Thread::detach() {
  if (!handle_.started)
    return;
  pthread_detach(handle_.id);
  handle_.started = false;
}

}  // namespace bridge
