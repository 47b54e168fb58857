#include "push/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace bridge::push {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kStart = 1'700'000'000;

class PushHubTest : public ::testing::Test {
 protected:
  // Waits (at most five real seconds) until the hub raised both signals; takes them.
  bool wokeBoth() {
    Context bounded = Context::background().withTimeout(seconds(5));
    for (WakeSignal* signal : {&hub_.tasks, &hub_.reviews}) {
      if (waitFor(bounded, clock_, SystemTime::max() - std::chrono::hours(24 * 365), {signal})
              .reason != WakeReason::kSignal) {
        return false;
      }
    }
    return true;
  }
  // Moves the clock and gives the timer a moment to act on it, for checks that nothing happened.
  void advanceQuietly(seconds by) {
    clock_.advance(by);
    std::this_thread::sleep_for(milliseconds(50));
  }

  ManualClock clock_{SystemTime(seconds(kStart))};
  PushHub hub_{clock_};
};

TEST_F(PushHubTest, WakeSignalsBothOnce) {
  hub_.wake();
  hub_.wake();
  EXPECT_TRUE(hub_.tasks.take());
  EXPECT_TRUE(hub_.reviews.take());
  EXPECT_FALSE(hub_.tasks.take());
  EXPECT_FALSE(hub_.reviews.take());
}

TEST_F(PushHubTest, DelayedWakeFiresAtItsTime) {
  hub_.wakeAt(kStart + 10);
  EXPECT_EQ(hub_.delayedAt(), kStart + 10);
  advanceQuietly(seconds(9));
  EXPECT_FALSE(hub_.tasks.raised());
  EXPECT_FALSE(hub_.reviews.raised());
  clock_.advance(seconds(1));
  EXPECT_TRUE(wokeBoth());
  EXPECT_EQ(hub_.delayedAt(), 0);

  // Once fired, a new delayed wake can be set again.
  hub_.wakeAt(kStart + 12);
  clock_.advance(seconds(2));
  EXPECT_TRUE(wokeBoth());
}

TEST_F(PushHubTest, OnlyAnEarlierWakeReplacesThePendingOne) {
  hub_.wakeAt(kStart + 10);
  hub_.wakeAt(kStart + 5);
  EXPECT_EQ(hub_.delayedAt(), kStart + 5);
  hub_.wakeAt(kStart + 20);
  hub_.wakeAt(kStart + 5);
  EXPECT_EQ(hub_.delayedAt(), kStart + 5);

  clock_.advance(seconds(5));
  EXPECT_TRUE(wokeBoth());
  // The replaced ten-second wake does not fire on its own.
  advanceQuietly(seconds(20));
  EXPECT_FALSE(hub_.tasks.raised());
  EXPECT_FALSE(hub_.reviews.raised());
}

TEST_F(PushHubTest, WakesOutsideTheWindowAreIgnored) {
  for (std::int64_t at : {kStart - 1, kStart, kStart + 31}) {
    hub_.wakeAt(at);
    EXPECT_EQ(hub_.delayedAt(), 0) << at - kStart;
  }
  hub_.wakeAt(kStart + 30);
  EXPECT_EQ(hub_.delayedAt(), kStart + 30);
  advanceQuietly(seconds(29));
  EXPECT_FALSE(hub_.tasks.raised());
  clock_.advance(seconds(1));
  EXPECT_TRUE(wokeBoth());
}

TEST(PushHealthTest, ConnectedAndNotFailed) {
  EXPECT_FALSE(pushHealthy(nullptr));
  auto hub = std::make_shared<PushHub>();
  EXPECT_FALSE(pushHealthy(hub));
  hub->connected = true;
  EXPECT_TRUE(pushHealthy(hub));
  hub->failed = true;
  EXPECT_FALSE(pushHealthy(hub));
}

}  // namespace
}  // namespace bridge::push
