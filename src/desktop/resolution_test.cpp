/*
 * Tests the resolution server over a Unix socket pair. ChannelTest is the client on one end and
 * runs serveResolutions on the other end in a thread. An executor thread waits on queue_.offered,
 * takes each request and answers it. Replies are read byte by byte against a deadline, and
 * endsWithin polls the ended_ flag that the server thread sets once serveResolutions returns.
 * Tests that need a fresh pair per case call TearDown and SetUp themselves and must then replace
 * ctx_ and reset ended_, because TearDown cancelled the old context.
 */
#include "desktop/resolution.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace bridge::desktop {
namespace {

using namespace std::chrono_literals;

// A valid request line of exactly `size` bytes with its "\n".
std::string paddedLine(std::size_t size) {
  std::string line = R"({"request":"r","task":"T1","action":"ack","pad":")";
  // The pad fills what is left after the 49-byte prefix, the closing quote and brace (2) and the
  // newline (1). For size 100 the pad is 100-1-49-2 = 48, and the line is 49+48+2+1 = 100 bytes;
  // size must be at least 52.
  line += std::string(size - 1 - line.size() - 2, 'p') + "\"}\n";
  return line;
}

// The desktop client's end of descriptor 3 (a socket pair), and the server on the other end.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    server_ = fds[1];
  }
  void TearDown() override {
    // Cancelling first wakes the server from any blocked read or wait, so resetting serving_
    // (which joins the jthread) can return.
    ctx_.cancel();
    serving_ = {};
    if (client_ >= 0)
      ::close(client_);
    ::close(server_);
  }

  void serve(Clock& clock = systemClock()) {
    // clock is captured by reference and must outlive the thread; manual_ is declared ahead of
    // serving_ for that.
    serving_ = std::jthread([this, &clock] {
      serveResolutions(
          ctx_, server_, queue_, [this] { ++wakes_; }, clock);
      // Set only after serveResolutions has returned; endsWithin watches this flag.
      ended_ = true;
    });
  }

  // An executor that answers every request it takes with `answer`, recording what it took.
  void answerWith(Error answer) {
    executor_ = std::jthread([this, answer](std::stop_token stop) {
      // The stop callback cancels this context, so destroying executor_ (which requests stop) also
      // ends a wait on offered.
      Context until = Context::background().withCancel();
      std::stop_callback onStop(stop, [until] { until.cancel(); });
      while (!stop.stop_requested()) {
        if (waitFor(until, systemClock(), SystemTime::max(), {&queue_.offered}).reason ==
            WakeReason::kDone)
          return;
        // A wake with nothing left in the slot gives an empty result and just goes back to
        // waiting.
        if (std::optional<ResolutionRequest> taken = queue_.tryTake()) {
          {
            std::lock_guard lock(mu_);
            taken_.push_back(taken->request + "/" + taken->task + "/" + taken->action);
          }
          // The request is recorded before it is answered, so taken() already lists it by the time
          // its reply reaches the client.
          taken->answer->send(answer);
        }
      }
    });
  }

  void send(const std::string& text) {
    // MSG_NOSIGNAL makes a send to a closed server end fail the assertion instead of raising
    // SIGPIPE.
    ASSERT_EQ(::send(client_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  // The next reply line; "" when none arrives within `limit`.
  std::string reply(std::chrono::milliseconds limit = 5s) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    // One byte at a time, so bytes after the first newline stay in the socket for the next call.
    while (line.empty() || line.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{client_, POLLIN, 0};
      // The poll timeout is the time left; no time left, a poll error or a poll that times out all
      // give "".
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return "";
      char c;
      if (::read(client_, &c, 1) != 1)
        return "";
      line += c;
    }
    return line;
  }

  bool endsWithin(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    return ended_;
  }

  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

  // Declared before the server thread, so that it outlives it.
  ManualClock manual_{std::chrono::system_clock::now()};
  int client_ = -1;
  int server_ = -1;
  Context ctx_ = Context::background().withCancel();
  ResolutionQueue queue_;
  std::atomic<int> wakes_{0};
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::vector<std::string> taken_;
  std::jthread executor_;
  // Declared last, so on destruction the server thread is joined before the queue, context and
  // executor it uses are destroyed.
  std::jthread serving_;
};

TEST_F(ChannelTest, RepliesWithWhatTheExecutorAnswered) {
  struct Case {
    Error answer;
    std::string error;
  };
  // An empty error and the one text the server passes through come back unchanged. Any other text,
  // even that one with ": detail" appended, becomes resolution_write_failed.
  const Case cases[] = {
      {Error(), ""},
      {Error("no_uncertain_task_or_invalid_resolution"), "no_uncertain_task_or_invalid_resolution"},
      {Error("relationship_batch_mismatch"), "resolution_write_failed"},
      {Error("no_uncertain_task_or_invalid_resolution: detail"), "resolution_write_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.text());
    // Each case gets a new socket pair and server thread, and needs a new context because TearDown
    // cancelled the old one.
    TearDown();
    SetUp();
    ctx_ = Context::background().withCancel();
    ended_ = false;
    {
      std::lock_guard lock(mu_);
      taken_.clear();
    }
    answerWith(c.answer);
    serve();
    send("{\"request\":\"r1\",\"task\":\"T1\",\"action\":\"ack\"}\n");
    EXPECT_EQ(reply(), "{\"error\":\"" + c.error + "\",\"request\":\"r1\"}\n");
    EXPECT_EQ(taken(), std::vector<std::string>{"r1/T1/ack"});
    // The executor is joined before the next case recreates the server and reuses queue_.
    executor_ = {};
  }
}

TEST_F(ChannelTest, RefusesInvalidRequestsWithoutHandingThemOver) {
  answerWith(Error());
  serve();
  // In order: an action outside the accepted three, a space in the task, an empty task,
  // review-wake under another task, and a 129-byte task, one past the 128 limit.
  const std::string lines[] = {
      R"({"request":"a","task":"T1","action":"resolve"})",
      R"({"request":"b","task":"T 1","action":"fail"})",
      R"({"request":"c","task":"","action":"ack"})",
      R"({"request":"d","task":"browser-review2","action":"review-wake"})",
      R"({"request":"e","task":")" + std::string(129, 'x') + R"(","action":"ack"})",
  };
  for (const std::string& line : lines)
    send(line + "\n");
  // The loop runs once per character of "abcde", so the five refusals must come back in the order
  // sent.
  for (char id : std::string("abcde"))
    EXPECT_EQ(reply(),
              std::string("{\"error\":\"invalid_resolution\",\"request\":\"") + id + "\"}\n");
  // A valid request afterwards is still served: the refusals did not end the server.
  send(R"({"request":"f","task":"T-2_x","action":"delete-relationship","extra":1})"
       "\n");
  EXPECT_EQ(reply(), "{\"error\":\"\",\"request\":\"f\"}\n");
  EXPECT_EQ(taken(), std::vector<std::string>{"f/T-2_x/delete-relationship"});
}

TEST_F(ChannelTest, ReviewWakeIsPerformedWithoutReply) {
  answerWith(Error());
  serve();
  // Both lines go in one send; the wake line gets no reply, so the first reply read must belong to
  // "x".
  send(R"({"request":"w","task":"browser-review","action":"review-wake"})"
       "\n"
       R"({"request":"x","task":"T1","action":"fail"})"
       "\n");
  // The only reply is the one for "x": the wake got none.
  EXPECT_EQ(reply(), "{\"error\":\"\",\"request\":\"x\"}\n");
  // Lines are handled in order, so the wake callback ran before "x" was answered.
  EXPECT_EQ(wakes_.load(), 1);
  EXPECT_EQ(taken(), std::vector<std::string>{"x/T1/fail"});
}

TEST_F(ChannelTest, MalformedInputEndsTheServerAndLaterLinesAreNotRead) {
  // Each ender stops the server at that line: bad JSON, a non-object, a non-text or invalid
  // request id, a missing request, or one byte over the line limit.
  const std::string enders[] = {
      "not json\n",
      "[1,2]\n",
      R"({"request":7,"task":"T1","action":"ack"})"
      "\n",
      R"({"request":"bad id","task":"T1","action":"ack"})"
      "\n",
      R"({"task":"T1","action":"ack"})"
      "\n",
      // One byte too long: the line and its newline must fit 64 KiB.
      paddedLine(kResolutionLineLimit + 1),
  };
  for (const std::string& ender : enders) {
    SCOPED_TRACE(ender.substr(0, 60));
    TearDown();
    SetUp();
    ctx_ = Context::background().withCancel();
    ended_ = false;
    answerWith(Error());
    serve();
    // send blocks until every byte is written, and a long ender can fill the socket buffer; a
    // separate thread keeps that from stalling the test.
    std::jthread writer([this, ender] {
      send(ender + R"({"request":"late","task":"T1","action":"ack"})"
                   "\n");
    });
    EXPECT_TRUE(endsWithin(5s));
    writer = {};
    // Nothing was taken and no reply came, so the server stopped at the ender and never handed
    // over the late line.
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(reply(200ms), "");
    executor_ = {};
  }
}

TEST_F(ChannelTest, ALineOfExactlyTheLimitIsRead) {
  answerWith(Error());
  serve();
  const std::string line = paddedLine(kResolutionLineLimit);
  // paddedLine counts the newline, so this line fits the limit exactly; one byte more ends the
  // server, as the malformed-input test shows.
  ASSERT_EQ(line.size(), kResolutionLineLimit);
  std::jthread writer([this, line] { send(line); });
  EXPECT_EQ(reply(), "{\"error\":\"\",\"request\":\"r\"}\n");
}

TEST_F(ChannelTest, AnExecutorThatDoesNotTakeTheRequestMakesItBusy) {
  ManualClock& clock = manual_;
  serve(clock);
  send(R"({"request":"r1","task":"T1","action":"ack"})"
       "\n");
  // The request is offered; nobody takes it while 20 seconds pass on the server's clock.
  ASSERT_EQ(waitFor(Context::background().withTimeout(5s), systemClock(), SystemTime::max(),
                    {&queue_.offered})
                .reason,
            WakeReason::kSignal);
  // The waitFor above confirmed the offer, so the deadline is now+kResolutionHandover from that
  // moment. One millisecond short of it, put must still be waiting, and the reply read gives "".
  clock.advance(std::chrono::milliseconds(kResolutionHandover) - 1ms);
  EXPECT_EQ(reply(100ms), "");
  // The final millisecond reaches the deadline, and put withdraws the offer and reports busy.
  clock.advance(1ms);
  EXPECT_EQ(reply(), "{\"error\":\"resolution_receiver_busy\",\"request\":\"r1\"}\n");
  // The offer was withdrawn: an executor arriving late finds nothing.
  EXPECT_FALSE(queue_.tryTake().has_value());
}

TEST_F(ChannelTest, APeerThatWentAwayEndsTheServerNotTheProcess) {
  // The executor answers only after the client has closed its end, so the reply is written to a
  // stream without reader (EPIPE; without care a SIGPIPE that would end this test process).
  std::atomic<bool> closed{false};
  // This executor takes r1 but answers only once the client end is closed, so the reply write hits
  // a peer that is gone.
  executor_ = std::jthread([this, &closed](std::stop_token stop) {
    Context until = Context::background().withTimeout(5s);
    if (waitFor(until, systemClock(), SystemTime::max(), {&queue_.offered}).reason ==
        WakeReason::kDone)
      return;
    std::optional<ResolutionRequest> request = queue_.tryTake();
    while (!closed && !stop.stop_requested())
      std::this_thread::sleep_for(1ms);
    if (request)
      request->answer->send(Error());
  });
  serve();
  send(R"({"request":"r1","task":"T1","action":"ack"})"
       "\n"
       R"({"request":"r2","task":"T1","action":"ack"})"
       "\n");
  // Gives the server time to read the lines and hand over r1 before the client end closes.
  std::this_thread::sleep_for(50ms);
  ::close(client_);
  client_ = -1;
  closed = true;
  // Passing here means the failed write ended serveResolutions and no SIGPIPE ended the test
  // process.
  EXPECT_TRUE(endsWithin(5s));
}

TEST_F(ChannelTest, CancellationEndsABlockedRead) {
  serve();
  // With no input the server is blocked in readLine; only the cancellation below can wake it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended_);
  ctx_.cancel();
  EXPECT_TRUE(endsWithin(2s));
}

TEST_F(ChannelTest, CancellationWhileWaitingForTheAnswerEndsWithoutReply) {
  // An executor that takes the request and never answers.
  executor_ = std::jthread([this] {
    if (waitFor(Context::background().withTimeout(5s), systemClock(), SystemTime::max(),
                {&queue_.offered})
            .reason == WakeReason::kSignal)
      (void)queue_.tryTake();
  });
  serve();
  send(R"({"request":"r1","task":"T1","action":"ack"})"
       "\n");
  // After the join the server is waiting on the answer rather than on the handover when ctx_ is
  // cancelled.
  executor_ = {};  // the request was taken
  ctx_.cancel();
  EXPECT_TRUE(endsWithin(2s));
  // wait returns nothing on cancellation, and serveResolutions returns without writing a reply.
  EXPECT_EQ(reply(100ms), "");
}

TEST(ResolutionQueueTest, AnAnswerAfterTheWaiterLeftIsDropped) {
  ResolutionRequest request;
  std::shared_ptr<ResolutionAnswer> answer = request.answer;
  Context gone = Context::background().withCancel();
  gone.cancel();
  // The cancelled context makes wait return nullopt, but the answer stays alive through the shared
  // pointer and still accepts a result.
  EXPECT_FALSE(answer->wait(gone).has_value());
  answer->send(Error("x"));
  answer->send(Error("y"));  // never blocks; only the first counts
  // The stored "x" is returned at once, without waiting on ready_.
  std::optional<Error> got = answer->wait(Context::background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text(), "x");
}

TEST(ResolutionReplyTest, KeysSortedAndNewlineTerminated) {
  EXPECT_EQ(resolutionReply("r1", ""), "{\"error\":\"\",\"request\":\"r1\"}\n");
  // 128 characters is accepted and 129 refused; non-ASCII text and '/' are refused too.
  EXPECT_TRUE(resolutionIdentifier(std::string(128, 'a')));
  EXPECT_FALSE(resolutionIdentifier(std::string(129, 'a')));
  EXPECT_FALSE(resolutionIdentifier("é"));
  EXPECT_FALSE(resolutionIdentifier("a/b"));
}

}  // namespace
}  // namespace bridge::desktop
