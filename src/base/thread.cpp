#include "base/thread.h"

#include <cerrno>
#include <system_error>

namespace bridge {

namespace {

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
