/*
 * Tests the push worker at three levels: the pure rules (endpoint, renewal time, dial and read
 * error codes, retryability, the reconnect line) called directly; the reconnect loop driven by a
 * hand-moved ManualClock with scripted connect and wait operations; and whole connections against
 * a push simulator reached through PushSimDriver. Progress lines are captured from stderr with
 * StderrCapture and read back as JSON objects, filtered by module and status. The connection tests
 * share one simulator for the whole suite, point the service URL and SSL_CERT_FILE at it in SetUp,
 * and restore the environment in TearDown. Which workers were woken is checked by taking or
 * waiting on the hub's tasks and reviews signals.
 */
#include "push/push.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "push/connection.h"
#include "push/connection_error.h"
#include "push/hub.h"
#include "support/push_parts.h"
#include "support/push_sim_driver.h"
#include "support/unit_support.h"

namespace bridge::push {
namespace {

using namespace std::chrono_literals;
using Kind = HttpFailure::Kind;
using bridge::testing::StderrCapture;
using testing::PushSimDriver;

// Members of a JSON object (a progress line, a recorded request): text ("<none>" when missing),
// number (-1 when missing) and the names in order.
std::string memberText(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value ? value->text() : "<none>";
}
std::int64_t memberNumber(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  // A member that is present but not an integer also yields -1, not only a missing one.
  return value && value->asInt64() ? *value->asInt64() : -1;
}
std::vector<std::string> memberKeys(const json::Value& object) {
  // Keeps the object's own member order, so tests can compare the exact order of a progress line's
  // keys.
  std::vector<std::string> out;
  for (const json::Member& member : object.members())
    out.push_back(member.key);
  return out;
}

// The attached HttpFailure carries the kind, which is what pushDialError reads to pick the network
// reason.
Error networkFailure(Kind kind) {
  return Error::withData("dial failed", std::make_shared<HttpFailure>(kind));
}

// Null for errors built from text alone, such as Error("push_disconnected"), which carry no
// PushConnectionInfo.
const PushConnectionInfo* infoOf(const Error& error) {
  return error.data<PushConnectionInfo>();
}

// --- the pure rules ---------------------------------------------------------------------------

TEST(PushEndpointTest, AcceptsOnlyABareHttpsOrigin) {
  // Each pair is a ticket URL and the endpoint expected for it; the port and both an IPv4 and a
  // bracketed IPv6 literal pass through unchanged.
  const std::pair<const char*, const char*> good[] = {
      {"https://push.example.com", "wss://push.example.com/connect"},
      {"https://push.example.com:8443", "wss://push.example.com:8443/connect"},
      {"https://127.0.0.1:9", "wss://127.0.0.1:9/connect"},
      {"https://[::1]:9", "wss://[::1]:9/connect"},
  };
  for (const auto& [ticket, endpoint] : good) {
    Result<std::string> out = pushEndpoint(ticket);
    ASSERT_TRUE(out.ok()) << ticket;
    EXPECT_EQ(*out, endpoint);
  }
  // Each entry breaks one rule: a path (even a bare "/"), a scheme other than https, user
  // information, a query, a fragment, no host, no scheme at all, an empty string, or a port that
  // is not a number.
  const char* const bad[] = {
      "https://push.example.com/",
      "https://push.example.com/connect",
      "http://push.example.com",
      "wss://push.example.com",
      "https://user@push.example.com",
      "https://user:pw@push.example.com",
      "https://push.example.com?a=1",
      "https://push.example.com#top",
      "https://",
      "push.example.com",
      "",
      "https://push.example.com:8x",
  };
  for (const char* ticket : bad) {
    Result<std::string> out = pushEndpoint(ticket);
    ASSERT_FALSE(out.ok()) << ticket;
    EXPECT_EQ(out.error().text(), "invalid_push_origin") << ticket;
  }
}

// The renewal is expiresAt minus 60 minus the skew, in milliseconds, and is valid only if strictly
// after now and at most 3600 s after it. Example: expiry in 90 s with skew 29 gives now+1 s,
// valid; skew 30 gives exactly now, refused; expiry in 3660 s with skew 0 gives now+3600 s, valid;
// 3661 s gives now+3601 s, refused.
TEST(PushRenewalTest, RenewsBetweenOneAndTwoMinutesBeforeExpiryWithinTheHour) {
  // A whole number of seconds, so nowSeconds * 1000 equals now and the "renewal exactly now" cases
  // land exactly on it.
  const std::int64_t now = 1'700'000'000'000;  // milliseconds
  const std::int64_t nowSeconds = now / 1000;
  struct Case {
    std::int64_t expiresIn;
    std::int64_t skew;
    bool valid;
  };
  const Case cases[] = {
      {90, 0, true},    {90, 29, true},        {90, 30, false},  // renewal exactly now is too late
      {90, 59, false},  {61, 0, true},         {60, 0, false},
      {3660, 0, true},  // exactly one hour ahead
      {3661, 0, false}, {3 * 3600, 59, false}, {3 * 3600, 0, false},
      {-10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expiresIn) + "/" + std::to_string(c.skew));
    // Expiry is given in Unix seconds, while now and the result are in milliseconds.
    Result<std::int64_t> renewal = pushRenewalTime(nowSeconds + c.expiresIn, now, c.skew);
    EXPECT_EQ(renewal.ok(), c.valid);
    if (renewal.ok())
      EXPECT_EQ(*renewal, (nowSeconds + c.expiresIn - 60 - c.skew) * 1000);
    else
      EXPECT_EQ(renewal.error().text(), "invalid_push_expiry");
  }
}

// Expiries whose conversion to milliseconds overflows must be refused, not wrapped into a
// plausible time inside the hour.
TEST(PushRenewalTest, AnExpiryWhoseMillisecondsDoNotFitIsRefused) {
  const std::int64_t now = 1'700'000'000'000;
  // In milliseconds this one wraps around to ten minutes after `now`.
  const std::int64_t wrapsToTenMinutes = 2'305'843'010'913'694'612;
  for (std::int64_t expiresAt : {wrapsToTenMinutes, std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(expiresAt);
    Result<std::int64_t> renewal = pushRenewalTime(expiresAt, now, 0);
    // The streamed value is only evaluated when the assertion fails, that is when a renewal was
    // returned, so dereferencing is valid there.
    ASSERT_FALSE(renewal.ok()) << *renewal;
    EXPECT_EQ(renewal.error().text(), "invalid_push_expiry");
  }
}

// The cases show that only answer statuses from 100 to 599 other than 101 become
// push_http_<status>; 101, 99 and 600 fall through to the network kind, where kOther and kCanceled
// give push_handshake_failed and a wrapped context deadline counts as a timeout just like
// kTimeout.
TEST(PushDialErrorTest, MapsAnswersAndNetworkReasons) {
  struct Case {
    Error error;
    long status;
    std::string code;
  };
  const Case cases[] = {
      {networkFailure(Kind::kOther), 401, "push_http_401"},
      {networkFailure(Kind::kOther), 302, "push_http_302"},
      {networkFailure(Kind::kOther), 100, "push_http_100"},
      {networkFailure(Kind::kOther), 599, "push_http_599"},
      {networkFailure(Kind::kOther), 101, "push_handshake_failed"},
      {networkFailure(Kind::kConnection), 600, "push_connection_failed"},
      {networkFailure(Kind::kOther), 99, "push_handshake_failed"},
      {networkFailure(Kind::kDns), 0, "push_dns_failed"},
      {networkFailure(Kind::kTls), 0, "push_tls_failed"},
      {networkFailure(Kind::kProxy), 0, "push_proxy_failed"},
      {Error::wrap("dial", contextDeadlineExceeded()), 0, "push_timeout"},
      {networkFailure(Kind::kTimeout), 0, "push_timeout"},
      {networkFailure(Kind::kConnection), 0, "push_connection_failed"},
      {networkFailure(Kind::kCanceled), 0, "push_handshake_failed"},
      {Error("websocket: bad accept key"), 0, "push_handshake_failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pushDialError(c.error, c.status), c.code) << c.error.text() << " " << c.status;
  }
}

// Retryable codes cover network, DNS, TLS, proxy and timeout failures, rate limiting, the statuses
// 408, 425, 429 and 500 to 599 at the handshake, server_http_503 and 429, and close statuses 1000,
// 1001, 1006 and 1011 to 1014.
TEST(PushRetryableTest, FollowsTheCodeTable) {
  const char* const retryable[] = {
      "push_timeout",
      "rate_limited",
      "push_dns_failed",
      "push_tls_failed",
      "service_timeout",
      "core_unavailable",
      "push_disconnected",
      "push_proxy_failed",
      "service_dns_failed",
      "service_tls_failed",
      "network_unavailable",
      "service_proxy_failed",
      "push_handshake_failed",
      "push_heartbeat_failed",
      "push_connection_failed",
      "push_heartbeat_timeout",
      "push_network_unavailable",
      "service_response_invalid",
      "service_connection_failed",
      "service_network_unavailable",
      "push_http_408",
      "push_http_425",
      "push_http_429",
      "push_http_500",
      "push_http_599",
      "server_http_503",
      "server_http_429",
      "push_closed_1000",
      "push_closed_1001",
      "push_closed_1006",
      "push_closed_1011",
      "push_closed_1012",
      "push_closed_1013",
      "push_closed_1014",
  };
  for (const char* code : retryable)
    EXPECT_TRUE(pushRetryable(Error(code))) << code;
  // Matching is on the whole text: other statuses, out-of-range or non-numeric suffixes, extra
  // text after the code, a different letter case, and the planned renewal all count as final.
  const char* const final[] = {
      "invalid_push_origin", "invalid_push_expiry", "push_http_401",    "push_http_404",
      "push_http_600",       "push_http_499",       "push_http_",       "push_http_5xx",
      "server_http_404",     "push_closed_1008",    "push_closed_1005", "push_closed_1002",
      "push_closed_4000",    "push_closed_",        "unauthorized",     "service_maintenance",
      "push_rotation",       "push_timeout: later", "PUSH_TIMEOUT",
  };
  for (const char* code : final)
    EXPECT_FALSE(pushRetryable(Error(code))) << code;
  // An empty error stands for success, which the loop does not treat as a retryable failure here.
  EXPECT_FALSE(pushRetryable(Error()));
  // Only the text counts, whatever data the error carries.
  EXPECT_TRUE(pushRetryable(pushConnectionError("push_closed_1001", "stream", 5, 5)));
  EXPECT_FALSE(pushRetryable(pushConnectionError("push_closed_1008", "stream", 5, 5)));
}

TEST(PushReadErrorTest, RenewalOnlyWhenTheConnectionRanOutOnItsOwn) {
  // live is neither cancelled nor expired, standing for a process that keeps running.
  Context live = Context::background().withCancel();
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  // A zero timeout makes this context already past its deadline: a connection that ran out on its
  // own.
  Context expired = Context::background().withTimeout(0ms);
  // Cancelled rather than timed out; the cases with stopped show that a connection ended this way
  // never yields the planned renewal.
  Context stopped = Context::background().withCancel();
  stopped.cancel();
  Error plain("websocket: read: end of stream");
  // The CloseStatus attached to the error is what turns into push_closed_<status>.
  Error closed1001 = Error::withData("closed", std::make_shared<CloseStatus>(1001));
  Error closed999 = Error::withData("closed", std::make_shared<CloseStatus>(999));
  Error closed5000 = Error::withData("closed", std::make_shared<CloseStatus>(5000));

  // An expired connection in a live process is a renewal even when the read also reports close
  // status 1001.
  EXPECT_TRUE(pushReadError(live, expired, false, plain).sameAs(pushRotation()));
  EXPECT_TRUE(pushReadError(live, expired, false, closed1001).sameAs(pushRotation()));
  // The draining flag alone is enough to turn the same expiry into a plain disconnection.
  EXPECT_EQ(pushReadError(live, expired, true, plain).text(), "push_disconnected");
  // A cancelled process context likewise rules out renewal, even though the connection expired.
  EXPECT_EQ(pushReadError(cancelled, expired, false, plain).text(), "push_disconnected");
  EXPECT_EQ(pushReadError(live, stopped, false, plain).text(), "push_disconnected");
  // Without a renewal, a close status in range gives its own code rather than push_disconnected.
  EXPECT_EQ(pushReadError(live, stopped, false, closed1001).text(), "push_closed_1001");
  EXPECT_EQ(pushReadError(live, live, false, closed1001).text(), "push_closed_1001");
  // 999 and 5000 lie outside the 1000 to 4999 range, so they count as plain disconnections.
  EXPECT_EQ(pushReadError(live, live, false, closed999).text(), "push_disconnected");
  EXPECT_EQ(pushReadError(live, live, false, closed5000).text(), "push_disconnected");
  EXPECT_FALSE(pushReadError(live, live, false, plain).sameAs(pushRotation()));
}

TEST(EmitPushRetryTest, WritesTheReconnectLine) {
  // The clock sits 123 ms past a whole second so next_retry_at shows that the current milliseconds
  // are kept: 1'700'000'000'123 + 4'500 = 1'700'000'004'623.
  ManualClock clock(SystemTime(std::chrono::milliseconds(1'700'000'000'123)));
  StderrCapture capture;
  // A handshake error built with only a duration, so its connection time is expected to be 0.
  emitPushRetry(pushConnectionError("push_http_503", "handshake", 42), 3, 4'500ms,
                1'699'999'990'000, clock);
  emitPushRetry(pushConnectionError("push_heartbeat_timeout", "heartbeat", 20'001, 95'000), 1,
                1'200ms, 1'700'000'000'000, clock);
  emitPushRetry(Error("invalid_push_origin"), 2, 2'000ms, 1'700'000'000'000, clock);
  capture.restore();

  std::vector<json::Value> lines = capture.readableLines("push", "reconnecting");
  ASSERT_EQ(lines.size(), 3u) << capture.text();
  // The expected order is alphabetical, so the line's members come out sorted by name.
  const std::vector<std::string> withPhase = {
      "connection_ms", "duration_ms",      "error",  "module", "next_retry_at", "phase",
      "retry_attempt", "retry_started_at", "status", "time"};
  EXPECT_EQ(memberKeys(lines[0]), withPhase);
  EXPECT_EQ(memberText(lines[0], "error"), "push_http_503");
  EXPECT_EQ(memberText(lines[0], "phase"), "handshake");
  EXPECT_EQ(memberNumber(lines[0], "duration_ms"), 42);
  EXPECT_EQ(memberNumber(lines[0], "connection_ms"), 0);
  EXPECT_EQ(memberNumber(lines[0], "retry_attempt"), 3);
  EXPECT_EQ(memberNumber(lines[0], "retry_started_at"), 1'699'999'990'000);
  EXPECT_EQ(memberNumber(lines[0], "next_retry_at"), 1'700'000'004'623);
  EXPECT_EQ(memberNumber(lines[1], "connection_ms"), 95'000);
  EXPECT_EQ(memberNumber(lines[1], "duration_ms"), 20'001);
  const std::vector<std::string> plain = {
      "error", "module", "next_retry_at", "retry_attempt", "retry_started_at", "status", "time"};
  // An error without PushConnectionInfo leaves out phase, duration_ms and connection_ms
  // altogether.
  EXPECT_EQ(memberKeys(lines[2]), plain);
}

// --- the reconnect loop, on a hand-moved clock -----------------------------------------------

class PushLoopTest : public ::testing::Test {
 protected:
  // The hub shares the manual clock, so anything it times follows clock_ rather than real time.
  PushLoopTest() : clock_(SystemTime(std::chrono::seconds(1'700'000'000))) {
    bridge_.push = std::make_shared<PushHub>(clock_);
  }

  // A wait that records the delay, moves the clock past it and goes on `rounds` times.
  WaitOperation recordingWait(int rounds) {
    // Answers true while fewer than `rounds` delays are recorded, so the loop sees exactly
    // `rounds` waits and stops after the last one.
    return [this, rounds](std::chrono::milliseconds delay) {
      delays_.push_back(delay);
      clock_.advance(delay);
      return static_cast<int>(delays_.size()) < rounds;
    };
  }

  ManualClock clock_;
  bridge::testing::PushParts bridge_;
  std::vector<std::chrono::milliseconds> delays_;
};

TEST_F(PushLoopTest, BacksOffToSixtySecondsWithJitterAndCountsAttempts) {
  StderrCapture capture;
  // The connect operation advances the clock 10 ms before failing, so the outage starts 10 ms
  // after the test's start time.
  const std::int64_t firstFailure = clock_.unixMillis() + 10;
  int calls = 0;
  runPushLoop(
      bridge_.worker(), Context::background(),
      [&](const Context&) {
        ++calls;
        clock_.advance(10ms);
        return pushConnectionError("push_connection_failed", "tcp", 10);
      },
      recordingWait(11), clock_);
  capture.restore();

  ASSERT_EQ(delays_.size(), 11u);
  EXPECT_EQ(calls, 11);
  // Doubling from 1 s, capped at 60 s: 32 doubled would be 64, so the seventh delay is already 60.
  const int backoffSeconds[] = {1, 2, 4, 8, 16, 32, 60, 60, 60, 60, 60};
  for (std::size_t i = 0; i < delays_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(delays_[i], std::chrono::seconds(backoffSeconds[i]));
    // Jitter adds less than one second on top of each base delay.
    EXPECT_LT(delays_[i], std::chrono::seconds(backoffSeconds[i]) + 1000ms);
  }
  std::vector<json::Value> lines = capture.readableLines("push", "reconnecting");
  ASSERT_EQ(lines.size(), 11u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(memberNumber(lines[i], "retry_attempt"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(memberNumber(lines[i], "retry_started_at"), firstFailure);
    EXPECT_EQ(memberText(lines[i], "phase"), "tcp");
  }
  // Every failure woke both workers, so that they fetch on their own.
  EXPECT_TRUE(bridge_.push->tasks.take());
  EXPECT_TRUE(bridge_.push->reviews.take());
}

TEST_F(PushLoopTest, RenewalReconnectsAtOnceWithTheBackoffReset) {
  // Two failures, then a renewal, then failures again; the index is clamped so every call past the
  // end repeats the last result.
  StderrCapture capture;
  std::vector<Error> results = {Error("push_disconnected"), Error("push_disconnected"),
                                pushRotation(), Error("push_disconnected")};
  std::size_t call = 0;
  runPushLoop(
      bridge_.worker(), Context::background(),
      [&](const Context&) {
        clock_.advance(5ms);
        return results[std::min(call++, results.size() - 1)];
      },
      recordingWait(3), clock_);
  capture.restore();

  // No wait before the attempt after the renewal; the failure after it starts over at 1 s.
  ASSERT_EQ(delays_.size(), 3u);
  // The first failure waits 1 s plus jitter and the second 2 s plus jitter; the renewal itself
  // adds no wait.
  EXPECT_LT(delays_[0], 2s);
  EXPECT_GE(delays_[1], 2s);
  EXPECT_LT(delays_[2], 2s);
  // One connecting line for four attempts, so reconnecting after the renewal writes none.
  EXPECT_EQ(capture.readableLines("push", "connecting").size(), 1u);
  std::vector<json::Value> retries = capture.readableLines("push", "reconnecting");
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(memberNumber(retries[1], "retry_attempt"), 2);
  // After the renewal the attempt count starts again at 1, and the outage gets a new, later start
  // time.
  EXPECT_EQ(memberNumber(retries[2], "retry_attempt"), 1);
  EXPECT_GT(memberNumber(retries[2], "retry_started_at"),
            memberNumber(retries[0], "retry_started_at"));
}

// Uptime is simulated by setting connected and advancing the clock inside the attempt; only uptime
// past kStableConnection (30 s) resets the back-off.
TEST_F(PushLoopTest, OnlyALongConnectionResetsTheBackoff) {
  StderrCapture capture;
  // Attempts: fail, fail, connected for 31 s, fail, connected for 10 s, fail.
  const std::chrono::milliseconds upFor[] = {0ms, 0ms, 31s, 0ms, 10s, 0ms};
  std::size_t call = 0;
  runPushLoop(
      bridge_.worker(), Context::background(),
      [&](const Context&) {
        std::chrono::milliseconds up = upFor[std::min<std::size_t>(call++, 5)];
        if (up > 0ms) {
          bridge_.push->connected.store(true);
          clock_.advance(up);
        }
        return Error("push_closed_1001");
      },
      recordingWait(6), clock_);
  capture.restore();

  ASSERT_EQ(delays_.size(), 6u);
  const int backoffSeconds[] = {1, 2, 1, 2, 4, 8};
  for (std::size_t i = 0; i < delays_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(delays_[i], std::chrono::seconds(backoffSeconds[i]));
    EXPECT_LT(delays_[i], std::chrono::seconds(backoffSeconds[i]) + 1000ms);
  }
  // The loop clears connected after each attempt, so the flag set by the last long attempt is
  // gone.
  EXPECT_FALSE(bridge_.push->connected.load());
}

// With push_required, a final failure such as push_http_401 ends the loop after one attempt with
// no wait and no reconnect line, sets failed, wakes both workers and writes one blocked line with
// the error and phase.
TEST_F(PushLoopTest, RequiredPushBlocksForGoodOnAFinalFailure) {
  bridge_.cfg.push_required = true;
  StderrCapture capture;
  int calls = 0;
  runPushLoop(
      bridge_.worker(), Context::background(),
      [&](const Context&) {
        ++calls;
        return pushConnectionError("push_http_401", "handshake", 7);
      },
      recordingWait(5), clock_);
  capture.restore();

  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(delays_.empty());
  EXPECT_TRUE(bridge_.push->failed.load());
  EXPECT_TRUE(bridge_.push->tasks.take());
  EXPECT_TRUE(bridge_.push->reviews.take());
  std::vector<json::Value> blocked = capture.readableLines("push", "blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(memberText(blocked[0], "error"), "push_http_401");
  EXPECT_EQ(memberText(blocked[0], "phase"), "handshake");
  EXPECT_TRUE(capture.readableLines("push", "reconnecting").empty());
}

// Without push_required every failure is retried, final ones included, and failed stays unset.
TEST_F(PushLoopTest, FinalFailuresAreRetriedWhenPushIsNotRequired) {
  StderrCapture capture;
  const Error results[] = {Error("invalid_push_origin"), Error("push_closed_1008"), Error()};
  std::size_t call = 0;
  runPushLoop(
      bridge_.worker(), Context::background(),
      [&](const Context&) { return results[std::min<std::size_t>(call++, 2)]; }, recordingWait(3),
      clock_);
  capture.restore();

  EXPECT_FALSE(bridge_.push->failed.load());
  std::vector<json::Value> retries = capture.readableLines("push", "reconnecting");
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(memberText(retries[0], "error"), "invalid_push_origin");
  EXPECT_EQ(memberText(retries[1], "error"), "push_closed_1008");
  // An attempt that ends without an error still counts as a lost connection.
  EXPECT_EQ(memberText(retries[2], "error"), "push_disconnected");
}

// Each case stops the process during the first attempt; the loop must then neither wait nor retry,
// must clear connected, and must write no push lines at all.
TEST_F(PushLoopTest, StopsOnCancellationDrainOrMaintenanceWithoutRetrying) {
  struct Case {
    std::string name;
    std::function<void(bridge::testing::PushParts&, const Context&)> during;
  };
  const Case cases[] = {
      {"cancelled", [](bridge::testing::PushParts&, const Context& ctx) { ctx.cancel(); }},
      {"drained", [](bridge::testing::PushParts& b, const Context&) { b.run.drain->cancel(); }},
      {"maintenance",
       [](bridge::testing::PushParts& b, const Context&) { b.run.maintenance.store(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge::testing::PushParts bridge;
    bridge.push = std::make_shared<PushHub>(clock_);
    // A fresh drain context per case, so the drain from the previous case does not carry over.
    bridge.run.drain = Context::background().withCancel();
    Context ctx = Context::background().withCancel();
    StderrCapture capture;
    int calls = 0;
    bool waited = false;
    runPushLoop(
        bridge.worker(), ctx,
        [&](const Context&) {
          ++calls;
          bridge.push->connected.store(true);
          c.during(bridge, ctx);
          return Error("push_disconnected");
        },
        [&](std::chrono::milliseconds) {
          waited = true;
          return true;
        },
        clock_);
    capture.restore();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(waited);
    EXPECT_FALSE(bridge.push->connected.load());
    EXPECT_TRUE(capture.readableLines("push").empty()) << capture.text();
  }

  // Already draining: no attempt at all.
  bridge::testing::PushParts drained;
  drained.push = std::make_shared<PushHub>(clock_);
  drained.run.drain = Context::background().withCancel();
  drained.run.drain->cancel();
  int calls = 0;
  runPushLoop(
      drained.worker(), Context::background(),
      [&](const Context&) {
        ++calls;
        return Error();
      },
      [](std::chrono::milliseconds) { return true; }, clock_);
  // The drain is checked before the first attempt, so connect is never called.
  EXPECT_EQ(calls, 0);
}

// --- whole connections against the push simulator --------------------------------------------

class PushConnectionTest : public ::testing::Test {
 protected:
  // Started once per suite; a failure to start is kept in problem_ and reported by each SetUp.
  static void SetUpTestSuite() {
    sim_ = std::make_unique<PushSimDriver>();
    sim_->start(problem_);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(problem_.empty()) << problem_;
    // The TLS and proxy variables are saved and cleared so the host's certificate store or proxy
    // cannot change how the dial goes.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy"}) {
      if (const char* old = std::getenv(name))
        saved_[name] = old;
      unsetenv(name);
    }
    // Trust comes only from the simulator's CA file.
    setenv("SSL_CERT_FILE", sim_->caFile().c_str(), 1);
    bridge_.cfg.url = sim_->origin();
    bridge_.cfg.token = "service-token";
    // An 8 s timeout on service requests such as the ticket request.
    bridge_.service.http = std::make_shared<HttpClient>(8s);
    // This hub runs on the system clock, since the simulator works in real time.
    bridge_.push = std::make_shared<PushHub>();
    bridge_.run.drain = Context::background().withCancel();
    // Empty step lists for ticket and connect, so scripted steps from an earlier test do not carry
    // over.
    ASSERT_EQ(PushSimDriver::errorOf(sim_->command(R"({"op":"ticket","steps":[]})")), "");
    ASSERT_EQ(PushSimDriver::errorOf(sim_->command(R"({"op":"connect","steps":[]})")), "");
  }

  // All four variables are cleared first, so any that were unset before the test stay unset after
  // restoring the saved ones.
  void TearDown() override {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy"})
      unsetenv(name);
    for (const auto& [name, value] : saved_)
      setenv(name.c_str(), value.c_str(), 1);
  }

  json::Value command(const std::string& text) { return sim_->command(text); }

  // A number from the simulator's counts ("tickets", "upgrades", "peers"); -1 when unknown.
  int count(std::string_view what) {
    json::Value counts = command(R"({"op":"counts"})");
    const json::Value* n = counts.find(what);
    return n && n->asInt64() ? static_cast<int>(*n->asInt64()) : -1;
  }

  int peersSoFar() { return count("peers"); }

  // Builds {"op":op,"index":n} followed by `rest`, which must begin with a comma when given.
  std::string peerOp(const std::string& op, int index, const std::string& rest = "") {
    return PushSimDriver::errorOf(
        command(R"({"op":")" + op + R"(","index":)" + std::to_string(index) + rest + "}"));
  }

  // Runs one connection in the background.
  std::future<Error> start(ConnectionSettings settings = {}, Context ctx = Context::background()) {
    // Runs on its own thread so the test can drive the simulator while pushConnection blocks
    // reading; settings and ctx are captured by value.
    return std::async(std::launch::async, [this, settings, ctx] {
      return pushConnection(bridge_.worker(), ctx, settings);
    });
  }

  // Waits until the hub says connected and takes the wake-up that connecting raised.
  bool connected() {
    // Polls up to 500 times at 10 ms, about 5 s, for the connection to come up.
    for (int i = 0; i < 500 && !bridge_.push->connected.load(); ++i)
      std::this_thread::sleep_for(10ms);
    // Also consumes the wake-ups that connecting raised, so later checks only see wakes caused by
    // messages.
    return bridge_.push->connected.load() && woken(bridge_.push->tasks) &&
           woken(bridge_.push->reviews);
  }

  // Waits at most 5 s for `count` lines of that module and status.
  static bool logged(StderrCapture& capture, std::string_view module, std::string_view status,
                     std::size_t count) {
    // Same 5 s polling budget as connected().
    for (int i = 0; i < 500; ++i) {
      if (capture.readableLines(module, status).size() >= count)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits at most `limit` for `signal`.
  static bool woken(WakeSignal& signal, std::chrono::milliseconds limit = 5s) {
    return waitFor(Context::background(), systemClock(), systemClock().now() + limit, {&signal})
               .reason == WakeReason::kSignal;
  }

  static inline std::unique_ptr<PushSimDriver> sim_;
  static std::string problem_;
  std::map<std::string, std::string> saved_;
  bridge::testing::PushParts bridge_;
};

std::string PushConnectionTest::problem_;

// Each case scripts one ticket answer and expects the attempt to end before any upgrade;
// validation failures carry no phase, while service answers carry phase "ticket".
TEST_F(PushConnectionTest, TicketProblemsEndTheAttemptBeforeDialing) {
  const std::int64_t now = systemClock().unixSeconds();
  struct Case {
    std::string step;
    std::string code;
    std::string phase;  // "" for a plain error
  };
  // The origin with a trailing slash appended, which pushEndpoint refuses as a path.
  const Case cases[] = {
      {R"({"url":")" + sim_->origin() + R"(/"})", "invalid_push_origin", ""},
      {R"({"url":"http://127.0.0.1:1"})", "invalid_push_origin", ""},
      {R"({"connectionExpiresAt":)" + std::to_string(now + 30) + "}", "invalid_push_expiry", ""},
      {R"({"connectionExpiresAt":)" + std::to_string(now + 3 * 3600) + "}", "invalid_push_expiry",
       ""},
      {R"({"answer_status":503,"body":"down"})", "server_http_503", "ticket"},
      {R"({"answer_status":429,"body":"{\"error\":\"rate_limited\"}"})", "rate_limited", "ticket"},
      {R"({"url":7})", "service_response_invalid", "ticket"},
  };
  int upgradesBefore = count("upgrades");
  StderrCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_EQ(PushSimDriver::errorOf(command(R"({"op":"ticket","steps":[)" + c.step + "]}")), "");
    Error err = pushConnection(bridge_.worker(), Context::background(), {});
    EXPECT_EQ(err.text(), c.code);
    const PushConnectionInfo* info = infoOf(err);
    EXPECT_EQ(info ? info->phase : "", c.phase);
  }
  capture.restore();
  // An unchanged upgrade count shows that no case got as far as dialing.
  EXPECT_EQ(count("upgrades"), upgradesBefore);
  // Guards against count returning -1 both times, which would also satisfy the equality above.
  EXPECT_GE(upgradesBefore, 0);
  EXPECT_FALSE(bridge_.push->connected.load());

  // The ticket request carries the service token and asks for signal messages.
  json::Value requests = command(R"({"op":"ticket_requests"})");
  const json::Value* list = requests.find("requests");
  ASSERT_TRUE(list && list->isArray() && !list->items().empty());
  EXPECT_EQ(memberText(list->items().back(), "authorization"), "Bearer service-token");
  EXPECT_EQ(memberText(list->items().back(), "body"), R"({"signalPushVersion":1})");
}

// Refused upgrades end with phase handshake and the HTTP status; closes and drops after connecting
// end with phase stream.
TEST_F(PushConnectionTest, UpgradeRefusalAndCloseStatusesBecomeCodes) {
  struct Case {
    std::string connectStep;
    std::string thenCommand;  // sent to the connection once it is up
    std::string code;
    std::string phase;
  };
  const Case cases[] = {
      {R"({"status":401})", "", "push_http_401", "handshake"},
      {R"({"status":503})", "", "push_http_503", "handshake"},
      {"{}", R"("op":"close","code":1001)", "push_closed_1001", "stream"},
      {"{}", R"("op":"close","code":1008)", "push_closed_1008", "stream"},
      {"{}", R"("op":"drop")", "push_disconnected", "stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectStep + c.thenCommand);
    ASSERT_EQ(
        PushSimDriver::errorOf(command(R"({"op":"connect","steps":[)" + c.connectStep + "]}")), "");
    // The peers count before starting equals the index the simulator gives the next peer.
    int index = peersSoFar();
    std::future<Error> attempt = start();
    if (!c.thenCommand.empty()) {
      ASSERT_TRUE(connected());
      ASSERT_EQ(PushSimDriver::errorOf(
                    command("{" + c.thenCommand + R"(,"index":)" + std::to_string(index) + "}")),
                "");
    }
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
    Error err = attempt.get();
    EXPECT_EQ(err.text(), c.code);
    const PushConnectionInfo* info = infoOf(err);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->phase, c.phase);
    // A stream failure's duration covers the whole connection, while a handshake failure never had
    // one.
    if (c.phase == "stream")
      EXPECT_EQ(info->connectionMs, info->durationMs);
    else
      EXPECT_EQ(info->connectionMs, 0);
  }
}

TEST_F(PushConnectionTest, OnlyVersionOneChangedTextMessagesWake) {
  StderrCapture capture;
  int index = peersSoFar();
  std::future<Error> attempt = start();
  ASSERT_TRUE(connected());
  // Connecting writes one line for push and one for signal-push.
  EXPECT_EQ(capture.readableLines("push", "connected").size(), 1u);
  EXPECT_EQ(capture.readableLines("signal-push", "connected").size(), 1u);

  const std::string changedB64 = "eyJ2IjoxLCJ0eXBlIjoiY2hhbmdlZCJ9";  // {"v":1,"type":"changed"}
  ASSERT_EQ(peerOp("binary", index, R"(,"data":")" + changedB64 + "\""), "");
  ASSERT_EQ(peerOp("text", index, R"(,"data":"{\"v\":2,\"type\":\"changed\"}")"), "");
  ASSERT_EQ(peerOp("text", index, R"(,"data":"{\"v\":1,\"type\":\"other\"}")"), "");
  // Versions other than 1, unknown types, text that is not JSON and binary frames are all expected
  // to be ignored.
  ASSERT_EQ(peerOp("text", index, R"(,"data":"not json")"), "");
  ASSERT_EQ(peerOp("text", index,
                   R"(,"data":"{\"v\":1,\"type\":\"signals_changed\",\"source\":\"mail\"}")"),
            "");
  ASSERT_EQ(peerOp("text", index,
                   R"(,"data":"{\"v\":1,\"type\":\"signals_changed\",\"source\":\"gmail\"}")"),
            "");
  // The test expects the gmail signal to be logged while the mail one before it is not, and
  // neither wakes tasks.
  ASSERT_TRUE(logged(capture, "signal-push", "changed", 1));
  EXPECT_FALSE(bridge_.push->tasks.take());  // a signal for another consumer
  ASSERT_EQ(peerOp("text", index,
                   R"(,"data":"{\"v\":1,\"type\":\"signals_changed\",\"source\":\"github\"}")"),
            "");
  // Messages are read in order: once the signal line is out, all of the above were read. Only
  // the GitHub signal woke anything: the collector, which reads GitHub signals.
  ASSERT_TRUE(logged(capture, "signal-push", "changed", 2));
  EXPECT_TRUE(woken(bridge_.push->tasks));
  EXPECT_FALSE(bridge_.push->tasks.take());
  EXPECT_FALSE(bridge_.push->reviews.take());

  // A notBefore 20 s ahead wakes both workers at once and records notBefore as the hub's delayed
  // wake time.
  std::int64_t notBefore = systemClock().unixSeconds() + 20;
  ASSERT_EQ(peerOp("text", index,
                   R"(,"data":"{\"v\":1,\"type\":\"changed\",\"notBefore\":)" +
                       std::to_string(notBefore) + "}\""),
            "");
  ASSERT_TRUE(woken(bridge_.push->tasks));
  EXPECT_TRUE(woken(bridge_.push->reviews));
  // Polled, since delayedAt is set on the connection's reading thread.
  for (int i = 0; i < 500 && bridge_.push->delayedAt() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bridge_.push->delayedAt(), notBefore);

  // A message over 1024 bytes wakes nothing and ends the connection as a read failure.
  std::string padded =
      R"({\"v\":1,\"type\":\"changed\",\"pad\":\")" + std::string(1000, 'x') + "\\\"}";
  ASSERT_EQ(peerOp("text", index, R"(,"data":")" + padded + "\""), "");
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  Error err = attempt.get();
  capture.restore();
  EXPECT_EQ(err.text(), "push_disconnected");
  // Nothing woke from the oversized message, since it failed the read instead of being handled.
  EXPECT_FALSE(bridge_.push->tasks.take());
  EXPECT_FALSE(bridge_.push->reviews.take());

  std::vector<json::Value> signals = capture.readableLines("signal-push", "changed");
  ASSERT_EQ(signals.size(), 2u);
  // A signal line has exactly module, source and status.
  EXPECT_EQ(memberKeys(signals[1]), (std::vector<std::string>{"module", "source", "status"}));
  EXPECT_EQ(memberText(signals[0], "source"), "gmail");
  EXPECT_EQ(memberText(signals[1], "source"), "github");
}

// With signalPushVersion 0 in the ticket, signals_changed messages are ignored and no signal-push
// lines are written, not even connected, while changed messages still wake.
TEST_F(PushConnectionTest, SignalMessagesNeedTheTicketsSignalVersion) {
  ASSERT_EQ(PushSimDriver::errorOf(command(R"({"op":"ticket","steps":[{"signalPushVersion":0}]})")),
            "");
  StderrCapture capture;
  int index = peersSoFar();
  std::future<Error> attempt = start();
  ASSERT_TRUE(connected());
  ASSERT_EQ(peerOp("text", index,
                   R"(,"data":"{\"v\":1,\"type\":\"signals_changed\",\"source\":\"github\"}")"),
            "");
  ASSERT_EQ(peerOp("text", index, R"(,"data":"{\"v\":1,\"type\":\"changed\"}")"), "");
  ASSERT_TRUE(woken(bridge_.push->tasks));
  ASSERT_EQ(peerOp("close", index, R"(,"code":1000)"), "");
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(attempt.get().text(), "push_closed_1000");
  capture.restore();
  EXPECT_EQ(capture.readableLines("push", "connected").size(), 1u);
  EXPECT_TRUE(capture.readableLines("signal-push").empty()) << capture.text();
}

TEST_F(PushConnectionTest, HeartbeatPingsAnIdleConnectionAndEndsItWithoutAPong) {
  // Short times so the test runs quickly: a ping after 150 ms idle, and 400 ms to get its pong.
  ConnectionSettings settings;
  settings.interval = 150ms;
  settings.pingTimeout = 400ms;
  int index = peersSoFar();
  std::future<Error> attempt = start(settings);
  ASSERT_TRUE(connected());
  // Answered pings keep the connection up.
  ASSERT_EQ(peerOp("wait_pings", index, R"(,"count":3)"), "");
  // Three answered pings later the attempt is still running.
  EXPECT_EQ(attempt.wait_for(0ms), std::future_status::timeout);

  ASSERT_EQ(peerOp("answer_pings", index, R"(,"on":false)"), "");
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  Error err = attempt.get();
  EXPECT_EQ(err.text(), "push_heartbeat_timeout");
  const PushConnectionInfo* info = infoOf(err);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->phase, "heartbeat");
  // The heartbeat phase lasted at least the ping timeout, and the connection had been up longer
  // than that.
  EXPECT_GE(info->durationMs, 400);
  EXPECT_GT(info->connectionMs, info->durationMs);
  // The connection was closed without a closing handshake.
  json::Value ended = command(R"({"op":"ended","index":)" + std::to_string(index) + "}");
  EXPECT_EQ(PushSimDriver::errorOf(ended), "");
  const json::Value* closeReceived = ended.find("close_received");
  EXPECT_TRUE(!closeReceived || closeReceived->isNull());
}

TEST_F(PushConnectionTest, TheConnectionEndsForRenewalAtTheRenewalTime) {
  // Expiry 62 s ahead and no skew: renewal one to two seconds from now.
  std::int64_t expires = systemClock().unixSeconds() + 62;
  ASSERT_EQ(PushSimDriver::errorOf(command(R"({"op":"ticket","steps":[{"connectionExpiresAt":)" +
                                           std::to_string(expires) + "}]}")),
            "");
  ConnectionSettings settings;
  settings.renewalSkew = [] { return std::int64_t{0}; };
  std::future<Error> attempt = start(settings);
  ASSERT_TRUE(connected());
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(attempt.get().sameAs(pushRotation()));
  // The renewal did not come before the time derived from the expiry.
  EXPECT_GE(systemClock().unixSeconds(), expires - 60);
}

TEST_F(PushConnectionTest, DrainAndCancellationEndTheConnection) {
  {
    int index = peersSoFar();
    std::future<Error> attempt = start();
    ASSERT_TRUE(connected());
    // Draining ends the connection as a plain disconnection, not a renewal.
    bridge_.run.drain->cancel();
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
    Error err = attempt.get();
    EXPECT_EQ(err.text(), "push_disconnected");
    EXPECT_FALSE(err.sameAs(pushRotation()));
    // The simulator confirms that the peer's connection ended.
    EXPECT_EQ(peerOp("ended", index), "");
  }
  // A fresh drain context, so the second block does not start out draining.
  bridge_.run.drain = Context::background().withCancel();
  {
    Context ctx = Context::background().withCancel();
    std::future<Error> attempt = start({}, ctx);
    ASSERT_TRUE(connected());
    ctx.cancel();
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(attempt.get().text(), "push_disconnected");
  }
}

// push_required makes the 401 refusal final, so runPush blocks after one attempt; the 20 s timeout
// only bounds the test.
TEST_F(PushConnectionTest, RequiredPushIsBlockedByARefusedUpgrade) {
  bridge_.cfg.push_required = true;
  ASSERT_EQ(PushSimDriver::errorOf(command(R"({"op":"connect","steps":[{"status":401}]})")), "");
  StderrCapture capture;
  runPush(bridge_.worker(), Context::background().withTimeout(20s));
  capture.restore();
  EXPECT_TRUE(bridge_.push->failed.load());
  // A failed push hub is reported as unhealthy.
  EXPECT_TRUE(pushHealthy(bridge_.push) == false);
  std::vector<json::Value> blocked = capture.readableLines("push", "blocked");
  ASSERT_EQ(blocked.size(), 1u) << capture.text();
  EXPECT_EQ(memberText(blocked[0], "error"), "push_http_401");
  EXPECT_EQ(memberText(blocked[0], "phase"), "handshake");
  EXPECT_TRUE(capture.readableLines("push", "reconnecting").empty());
}

}  // namespace
}  // namespace bridge::push
