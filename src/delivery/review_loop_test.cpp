// The review loop's collector against the service simulator, on a hand-moved clock.

#include "delivery/review_loop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "base/http.h"
#include "batches/local_batches.h"
#include "push/hub.h"
#include "support/handoff_world.h"
#include "support/service_sim_process.h"
#include "support/state_edit.h"
#include "support/unit_support.h"

namespace bridge::delivery {
namespace {

using namespace std::chrono_literals;
using intake::testing::HandoffWorld;
using intake::testing::StderrCapture;
using service::testing::ServiceSimProcess;

// The collector reads the clock once to set its timer and at least once more when it starts to
// wait, so a test knows from the readings when the collector sleeps.
using bridge::testing::WatchedClock;

constexpr char kClaim[] = "/api/v1/inbox/claim";

class CollectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = std::make_unique<ServiceSimProcess>();
    startError_ = sim_->start();
    if (startError_.ok())
      ::setenv("SSL_CERT_FILE", sim_->caCert().c_str(), 1);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(startError_.ok()) << startError_.text();
    ASSERT_TRUE(sim_->reset().ok());
    Bridge& b = world_.bridge;
    b.cfg.url = sim_->url();
    b.service.http = std::make_shared<HttpClient>(8s);
    b.push = std::make_shared<push::PushHub>();
    b.run.drain = Context::background().withCancel();
    Result<std::shared_ptr<batches::LocalBatches>> store =
        batches::openLocalBatches(b.layout.batchesFile());
    ASSERT_TRUE(store.ok()) << store.error().text();
    b.batches = *store;
    collector_ = collectorCopy(b);
  }

  void TearDown() override {
    ctx_.cancel();
    running_ = {};
  }

  void start() {
    running_ = std::jthread([this] { collectReviewEvents(*collector_, signals_, ctx_, clock_); });
  }

  // The claims received so far, after waiting up to `waitMs` for `count` of them.
  std::size_t claims(int count = 0, int waitMs = 0) {
    Result<std::vector<json::Value>> found = sim_->requests(kClaim, count, waitMs);
    return found ? found->size() : 0;
  }

  // Waits until the collector has made `passes` claims in all and reads the clock for the
  // `reads`-th time. Each pass ends with two readings (its timer, then the wait); a move of the
  // clock adds one while the collector sleeps; a push wake adds none.
  void sleeping(std::size_t passes, int reads) {
    ASSERT_EQ(claims(static_cast<int>(passes), 5000), passes);
    ASSERT_TRUE(clock_.waitForReads(reads, 10s)) << clock_.reads();
  }

  static inline std::unique_ptr<ServiceSimProcess> sim_;
  static Error startError_;
  HandoffWorld world_;
  std::unique_ptr<Bridge> collector_;
  WatchedClock clock_{std::chrono::system_clock::now()};
  Context ctx_ = Context::background().withCancel();
  intake::SignalStoreHold signals_;
  std::jthread running_;
};

Error CollectorTest::startError_;

TEST_F(CollectorTest, TheCopySharesTheStoreAndHubButNotTheFlagOrState) {
  Bridge& b = world_.bridge;
  bridge::testing::editState(b.state,
                             [](storage::Disk& state) { state.results["x"].action = "ack"; });
  b.run.maintenance = true;
  std::unique_ptr<Bridge> copy = collectorCopy(b);
  EXPECT_EQ(copy->batches, b.batches);
  EXPECT_EQ(copy->push, b.push);
  EXPECT_EQ(copy->service.http, b.service.http);
  EXPECT_EQ(copy->layout.statePath, b.layout.statePath);
  EXPECT_EQ(copy->cfg.url, b.cfg.url);
  ASSERT_TRUE(copy->run.drain.has_value());
  b.run.drain->cancel();
  EXPECT_TRUE(copy->run.drain->done());
  EXPECT_TRUE(copy->state.disk().results.empty());
  EXPECT_EQ(copy->state.disk().version, 1);
  EXPECT_FALSE(copy->run.maintenance.load());
}

TEST_F(CollectorTest, ConnectedPushWaitsFifteenMinutesOrForAPushWake) {
  world_.bridge.push->connected = true;
  start();
  sleeping(1, 2);
  clock_.advance(15min - 1s);
  sleeping(1, 3);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(claims(), 1u);
  clock_.advance(1s);
  sleeping(2, 6);

  // A push wake starts the next pass at once.
  world_.bridge.push->tasks.raise();
  sleeping(3, 8);
}

TEST_F(CollectorTest, WithoutPushTheNextPassComesAfterSixtySeconds) {
  start();
  sleeping(1, 2);
  clock_.advance(59s);
  sleeping(1, 3);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(claims(), 1u);
  clock_.advance(1s);
  sleeping(2, 6);
}

TEST_F(CollectorTest, AFailedPassIsLoggedAndRetriedAfterSixtySecondsEvenWithPush) {
  StderrCapture log;
  world_.bridge.push->connected = true;
  ASSERT_TRUE(
      sim_->script(kClaim, R"([{"status":500,"body":{"error":"claim_broken"}}])", "POST", 2).ok());
  start();
  sleeping(1, 2);
  clock_.advance(60s);
  sleeping(2, 5);
  clock_.advance(60s);
  sleeping(3, 8);  // this one succeeds
  clock_.advance(60s);
  sleeping(3, 9);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(claims(), 3u);  // healthy and connected again: 15 minutes now
  world_.bridge.push->tasks.raise();
  sleeping(4, 11);

  std::vector<json::Value> lines = log.lines("review-inbox");
  ASSERT_EQ(lines.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(intake::testing::member(lines[i], "status"), "needs_attention");
    EXPECT_EQ(intake::testing::member(lines[i], "error"), "claim_broken");
  }
  EXPECT_EQ(intake::testing::member(lines[2], "status"), "healthy");
  EXPECT_EQ(intake::testing::member(lines[2], "error"), "<absent>");
}

TEST_F(CollectorTest, AClaimWhoseItemsWereAllAcceptedIsFollowedAtOnce) {
  protocol::Task task = world_.task("task-1");
  world_.storeBinding(task);
  Result<std::string> body = json::write(json::Value::array({json::toValue(task)}));
  ASSERT_TRUE(body.ok());
  ASSERT_TRUE(sim_->addTasks(*body).ok());
  start();
  // The first claim brings the task, the second one nothing: then the collector sleeps.
  sleeping(2, 2);
  EXPECT_TRUE(world_.bridge.batches->heldTask("task-1").has_value());
}

TEST_F(CollectorTest, TheLoopReturnsWhatEndedTheExecutor) {
  struct Case {
    const char* name;
    std::function<void(Bridge&, const Context&)> stop;
    std::string result;
  };
  const Case cases[] = {
      {"drain", [](Bridge& b, const Context&) { b.run.drain->cancel(); }, ""},
      {"cancel", [](Bridge&, const Context& ctx) { ctx.cancel(); }, "context canceled"},
      // The executor's own record entering maintenance; the store's wake starts its next pass.
      {"maintenance",
       [](Bridge& b, const Context&) {
         b.run.maintenance = true;
         b.batches->wake.raise();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->reset().ok());
    Bridge& b = world_.bridge;
    b.batches.reset();
    b.run.maintenance = false;
    b.run.drain = Context::background().withCancel();
    Context ctx = Context::background().withCancel();
    Error result;
    std::jthread loop([&] { result = runLocalReviews(b, nullptr, ctx, clock_); });
    ASSERT_EQ(claims(1, 5000), 1u);  // the collector ran
    c.stop(b, ctx);
    loop = {};
    EXPECT_EQ(result.text(), c.result);
    ASSERT_NE(b.batches, nullptr);
  }
}

TEST_F(CollectorTest, ACorruptStoreStartsNothing) {
  Bridge& b = world_.bridge;
  b.batches.reset();
  const std::string file = b.layout.batchesFile();
  ASSERT_EQ(::mkdir((b.layout.statePath + ".batches").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(file.substr(0, file.rfind('/')).c_str(), 0700), 0);
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"version":1,"batches":{"x":{"id":"y","members":[]}},"tasks":{},"latest":{}})",
               f);
    std::fclose(f);
    ::chmod(file.c_str(), 0600);
  }
  EXPECT_EQ(runLocalReviews(b, nullptr, ctx_, clock_).text(), "invalid_local_batch_state");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(claims(), 0u);
}

}  // namespace
}  // namespace bridge::delivery
