#pragma once

#include <chrono>
#include <cstdint>

#include "base/wake.h"

namespace bridge {

using SystemTime = std::chrono::system_clock::time_point;

// The time the system's timers run on. The real clock is the wall clock; tests use a
// ManualClock to move time forward by hand. Waiters subscribe to hear of manual moves.
class Clock : public WaitSource {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() = 0;
  // True when waiters must also wake at the real instant `until` (the real clock); a manual
  // clock wakes them only when it is moved.
  virtual bool realTime() const = 0;

  std::int64_t unixSeconds();
  std::int64_t unixMillis();
};

class SystemClock final : public Clock {
 public:
  SystemTime now() override { return std::chrono::system_clock::now(); }
  bool realTime() const override { return true; }
};

// The process's real clock.
Clock& systemClock();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start) : now_(start) {}
  SystemTime now() override;
  bool realTime() const override { return false; }
  void advance(std::chrono::milliseconds by);
  void set(SystemTime to);

 private:
  SystemTime now_;
};

}  // namespace bridge
