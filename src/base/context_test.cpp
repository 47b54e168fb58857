/*
 * Tests the cancellation context and the wait helper: cancellation flowing from parent to child
 * but not back, the scope guard, deadlines, first-end-wins, and how signals, a manual clock and
 * cancellation each end a wait. Each test builds its own contexts from background(), so no state
 * is shared between tests.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/wake.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenWithTheParentsCause) {
  Context root = Context::background();
  Context child = root.withCancel();
  EXPECT_FALSE(child.done());
  root.cancel(Error("push_rotation"));
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err().text(), "context canceled");
  EXPECT_EQ(child.cause().text(), "push_rotation");
  // The child's err is the shared sentinel itself, so callers can test it by identity as well as
  // by text.
  EXPECT_TRUE(child.err().sameAs(contextCanceled()));
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  Context root = Context::background();
  Context child = root.withCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(root.err().ok());
}

TEST(Context, CancelOnExitEndsItsContextAndNotTheParent) {
  Context root = Context::background();
  Context child = root.withCancel();
  {
    CancelOnExit guard{child};
    EXPECT_FALSE(child.done());
  }
  EXPECT_TRUE(child.err().sameAs(contextCanceled()));
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineEndsTheContext) {
  Context ctx = Context::background().withTimeout(20ms);
  EXPECT_FALSE(ctx.done());
  WakeSignal never;
  // Only the 20 ms deadline can end this wait, because the signal is never raised and the timer
  // lies 10 s away.
  waitFor(ctx, systemClock(), systemClock().now() + 10s, {&never});
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  // A negative timeout puts the deadline in the past, so the context is already done when it is
  // created.
  Context past = Context::background().withTimeout(-1s);
  EXPECT_TRUE(past.done());
}

TEST(Context, FirstEndWins) {
  Context ctx = Context::background().withTimeout(1h);
  ctx.cancel();
  ctx.cancel(Error("later"));
  EXPECT_EQ(ctx.err().text(), "context canceled");
  // The first cancel gave no cause, so cause() falls back to err(), and the later cause is
  // ignored.
  EXPECT_EQ(ctx.cause().text(), "context canceled");
}

TEST(Wait, SignalTimerAndContextEachEndAWait) {
  ManualClock clock(SystemTime{} + 1000s);
  Context ctx = Context::background().withCancel();
  WakeSignal a, b;

  b.raise();
  b.raise();  // capacity one: a second raise is absorbed
  WaitOutcome woke = waitFor(ctx, clock, clock.now() + 10s, {&a, &b});
  EXPECT_EQ(woke.reason, WakeReason::kSignal);
  // Only b was raised, so the wait names b even though a is listed first, and taking the wake
  // clears b.
  EXPECT_EQ(woke.signal, &b);
  EXPECT_FALSE(b.raised());

  std::jthread mover([&] {
    std::this_thread::sleep_for(10ms);
    // The manual clock moves only when told, so this thread must advance it for the timer at
    // now+10s to fire.
    clock.advance(10s);
  });
  EXPECT_EQ(waitFor(ctx, clock, clock.now() + 10s, {&a}).reason, WakeReason::kTimer);
  mover.join();

  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  a.raise();
  // An ended context wins over a raised signal once the wait sees both.
  canceller.join();
  EXPECT_EQ(waitFor(ctx, clock, clock.now() + 10s, {&a}).reason, WakeReason::kDone);
}

}  // namespace
}  // namespace bridge
