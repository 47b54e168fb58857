/*
 * Tests the inbox reconciler against a simulated service process. The path test checks
 * inboxStatusPath on its own. The fixture starts one simulator for the suite, resets it before
 * each test, points TLS at its certificate authority and builds a fresh PushParts bundle, whose
 * worker() is handed to the code under test. The loop tests drive time with a manual or watched
 * clock and count the status requests the simulator recorded.
 */
#include "push/inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/http.h"
#include "push/hub.h"
#include "support/push_parts.h"
#include "support/service_sim_process.h"
#include "support/unit_support.h"

namespace bridge::push {
namespace {

using namespace std::chrono_literals;
using bridge::testing::StderrCapture;
using bridge::testing::WatchedClock;
using service::testing::ServiceSimProcess;

TEST(InboxStatusPathTest, AddsOnlyTheSwitchesThatApplyInSortedFormEncoding) {
  storage::Config none;
  // With no switches and no review rounds, the path carries no query string at all.
  EXPECT_EQ(inboxStatusPath(none, false), "/api/v1/inbox/status");

  storage::Config runtimes;
  runtimes.runtime_ids = {"claude-code", "codex"};
  EXPECT_EQ(inboxStatusPath(runtimes, false),
            "/api/v1/inbox/status?runtime_contract=1&runtimes=claude-code%2Ccodex");

  storage::Config all;
  // The space in "a b" is form-encoded as '+', and the joining comma as %2C.
  all.runtime_ids = {"a b", "c"};
  all.gitee_references = true;
  all.gitlab_references = true;
  all.google_docs_feedback = true;
  all.google_docs_reference_version = 3;
  all.workspace_feedback = true;
  all.batch2_events = true;
  all.notion_references = true;
  all.notion_database_references = true;
  // reviewEligible true adds collaboration_pending=1; the expected keys are in sorted order, not
  // the order the builder adds them.
  EXPECT_EQ(inboxStatusPath(all, true),
            "/api/v1/inbox/status?batch2_events=1&collaboration_pending=1&collaboration_push=2"
            "&gitee_references=1&gitlab_references=1&google_docs_feedback=3"
            "&notion_database_references=1&notion_references=1&runtime_contract=1"
            "&runtimes=a+b%2Cc");

  // The Google Docs version is 2 or 3 as configured, else 1; database references need the
  // Notion switch.
  struct Case {
    std::int64_t version;
    std::string value;
  };
  // Version 2 passes through, while 0, 1, 4 and -3 all become 1. Each case also sets database
  // references without the Notion switch, so only the Docs key appears.
  for (const Case& c : {Case{0, "1"}, Case{1, "1"}, Case{2, "2"}, Case{4, "1"}, Case{-3, "1"}}) {
    storage::Config docs;
    docs.google_docs_feedback = true;
    docs.google_docs_reference_version = c.version;
    docs.notion_database_references = true;
    EXPECT_EQ(inboxStatusPath(docs, false), "/api/v1/inbox/status?google_docs_feedback=" + c.value)
        << c.version;
  }
}

class InboxTest : public ::testing::Test {
 protected:
  // One simulator serves the whole suite; a failed start is kept and reported by each test's SetUp
  // rather than aborting here.
  static void SetUpTestSuite() {
    sim_ = std::make_unique<ServiceSimProcess>();
    startError_ = sim_->start({"--token", "service-token"});
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(startError_.ok()) << startError_.text();
    // Clears the recorded requests, so each test's query counts start at zero.
    ASSERT_TRUE(sim_->reset().ok());
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      if (const char* old = std::getenv(name))
        saved_[name] = old;
    }
    // Points TLS verification at the simulator's CA; the previous values saved above are put back
    // in TearDown.
    setenv("SSL_CERT_FILE", sim_->caCert().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    bridge_.cfg.url = sim_->url();
    bridge_.cfg.token = "service-token";
    bridge_.cfg.runtime_ids = {"claude-code", "codex"};
    bridge_.service.http = std::make_shared<HttpClient>(8s);
    bridge_.push = std::make_shared<PushHub>();
    // A fresh cancellable drain context for each test, since a test may cancel it.
    bridge_.run.drain = Context::background().withCancel();
  }

  void TearDown() override {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"})
      unsetenv(name);
    for (const auto& [name, value] : saved_)
      setenv(name.c_str(), value.c_str(), 1);
  }

  // The status queries the simulator received, after waiting at most `waitMs` for `count`.
  std::size_t statusQueries(int count = 0, int waitMs = 0) {
    // A failed lookup counts as zero queries rather than failing the test.
    Result<std::vector<json::Value>> found = sim_->requests("/api/v1/inbox/status", count, waitMs);
    return found ? found->size() : 0;
  }

  static inline std::unique_ptr<ServiceSimProcess> sim_;
  static Error startError_;
  std::map<std::string, std::string> saved_;
  bridge::testing::PushParts bridge_;
};

Error InboxTest::startError_;

TEST_F(InboxTest, PassWakesOnlyTheWorkersWithWaitingWork) {
  struct Case {
    std::string answer;
    bool tasks;
    bool reviews;
  };
  const Case cases[] = {
      {R"([{"body":{"openclaw":true,"collaboration":false,"feishu":true}}])", true, false},
      {R"([{"body":{"openclaw":false,"collaboration":true}}])", false, true},
      {R"([{"body":{"openclaw":true,"collaboration":true}}])", true, true},
      {R"([{"body":{"feishu":true}}])", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(sim_->script("/api/v1/inbox/status", c.answer).ok());
    StderrCapture capture;
    EXPECT_TRUE(reconcileInboxPass(bridge_.worker(), Context::background()).ok());
    capture.restore();
    // take() reads and clears the signal, so the next case starts with both lowered.
    EXPECT_EQ(bridge_.push->tasks.take(), c.tasks);
    EXPECT_EQ(bridge_.push->reviews.take(), c.reviews);
    EXPECT_TRUE(capture.readableLines("push", "degraded").empty());
  }

  // The query holds the switches, and the review flag of the hub.
  bridge_.push->reviewEligible.store(true);
  // Only the recorded target and method are checked after this pass.
  ASSERT_TRUE(reconcileInboxPass(bridge_.worker(), Context::background()).ok());
  Result<std::vector<json::Value>> sent = sim_->requests("/api/v1/inbox/status");
  ASSERT_TRUE(sent.ok());
  ASSERT_FALSE(sent->empty());
  const json::Value* target = sent->back().find("target");
  ASSERT_TRUE(target);
  // The fixture's runtime ids and the review flag are the only switches set, so these three keys
  // make up the whole query.
  EXPECT_EQ(target->text(),
            "/api/v1/inbox/status?collaboration_pending=1&runtime_contract=1"
            "&runtimes=claude-code%2Ccodex");
  const json::Value* method = sent->back().find("method");
  EXPECT_EQ(method ? method->text() : "", "GET");
}

TEST_F(InboxTest, FailedPassWakesEveryoneAndSaysDegradedOnce) {
  const char* const answers[] = {
      R"([{"status":500,"text":"oops"}])",
      R"([{"malformed":true}])",
      R"([{"body":{"openclaw":"yes"}}])",
  };
  // A 500 keeps its status in the code; a body of the wrong shape, or a member of the wrong type,
  // gives service_response_invalid.
  const char* const codes[] = {"server_http_500", "service_response_invalid",
                               "service_response_invalid"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(answers[i]);
    // Reset per case, so the previous case's script cannot answer this one.
    ASSERT_TRUE(sim_->reset().ok());
    ASSERT_TRUE(sim_->script("/api/v1/inbox/status", answers[i]).ok());
    StderrCapture capture;
    Error err = reconcileInboxPass(bridge_.worker(), Context::background());
    capture.restore();
    EXPECT_EQ(err.text(), codes[i]);
    EXPECT_TRUE(bridge_.push->tasks.take());
    EXPECT_TRUE(bridge_.push->reviews.take());
    std::vector<json::Value> degraded = capture.readableLines("push", "degraded");
    // Exactly one degraded line per failed pass, carrying the same code that was returned.
    ASSERT_EQ(degraded.size(), 1u);
    const json::Value* error = degraded[0].find("error");
    EXPECT_EQ(error ? error->text() : "", codes[i]);
  }
}

TEST_F(InboxTest, WaitsFifteenMinutesWhileConnectedAndAMinuteOtherwise) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "not connected");
    ASSERT_TRUE(sim_->reset().ok());
    WatchedClock clock(SystemTime(std::chrono::seconds(1'700'000'000)));
    bridge_.push->connected.store(connected);
    Context ctx = Context::background().withCancel();
    StderrCapture capture;
    std::jthread loop([&] { reconcileInbox(bridge_.worker(), ctx, clock); });
    // Two reads: the loop took the time to sleep from, and the wait has started.
    ASSERT_TRUE(clock.waitForReads(2));
    std::chrono::seconds interval = connected ? 15min : 60s;
    // One second short of the interval must send nothing within 300 ms of real time; the last
    // second must then produce one query.
    clock.advance(interval - 1s);
    EXPECT_EQ(statusQueries(1, 300), 0u);
    clock.advance(1s);
    EXPECT_EQ(statusQueries(1, 5000), 1u);
    // Cancelling ctx ends the sleep through the waiter derived from it, so join returns.
    ctx.cancel();
    loop.join();
  }
}

TEST_F(InboxTest, RequiredPushThatIsNotHealthySendsNothingAndBlockedEndsTheLoop) {
  WatchedClock clock(SystemTime(std::chrono::seconds(1'700'000'000)));
  // The fresh hub is not connected, so pushHealthy is false and every round skips its query.
  bridge_.cfg.push_required = true;
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::jthread loop([&] {
    reconcileInbox(bridge_.worker(), Context::background(), clock);
    ended.set_value();
  });
  // Three whole rounds: each took its time, slept a minute, and came back to sleep again.
  for (int round = 1; round <= 3; ++round) {
    // Each round reads the clock twice, so round n is asleep after 2n reads; 61 s passes the 60 s
    // disconnected interval.
    ASSERT_TRUE(clock.waitForReads(2 * round));
    clock.advance(61s);
  }
  // Eight reads means the three rounds plus the fourth sleep's two: the loop is still running.
  ASSERT_TRUE(clock.waitForReads(8));
  EXPECT_EQ(statusQueries(), 0u);
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);

  // failed makes push blocked: after this sleep the round skips its query and the top of the loop
  // returns.
  bridge_.push->failed.store(true);
  clock.advance(61s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(statusQueries(), 0u);
}

TEST_F(InboxTest, DrainAndMaintenanceEndTheLoop) {
  ManualClock clock(SystemTime(std::chrono::seconds(1'700'000'000)));
  {
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::jthread loop([&] {
      reconcileInbox(bridge_.worker(), Context::background(), clock);
      ended.set_value();
    });
    // The drain cancel reaches the sleep through the stop callback on the waiter; the clock never
    // moves, so nothing else can end it.
    bridge_.run.drain->cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  bridge_.run.drain = Context::background().withCancel();
  // The loop must end with maintenance alone: the clock never moves and this new drain is never
  // cancelled.
  bridge_.run.maintenance.store(true);
  {
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::jthread loop([&] {
      reconcileInbox(bridge_.worker(), Context::background(), clock);
      ended.set_value();
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  // Neither loop got as far as a query.
  EXPECT_EQ(statusQueries(), 0u);
}

}  // namespace
}  // namespace bridge::push
