/*
 * Turns a clock's time into Unix seconds or milliseconds, gives the process one shared real clock,
 * and lets a manual clock be read, moved or set under its lock.
 */
#include "base/clock.h"

namespace bridge {

std::int64_t Clock::unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

std::int64_t Clock::unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

SystemTime ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  // Waiters are told of every change, including a set that moves time backwards.
  notifyLocked();
}

void ManualClock::set(SystemTime to) {
  std::lock_guard lock(mutex_);
  now_ = to;
  notifyLocked();
}

}  // namespace bridge
