/*
 * Tests EventLog by pointing it at the write end of a pipe and reading back everything it wrote,
 * so each test can compare exact JSON lines. Capture owns the pipe and the log, and drain empties
 * whatever has been written so far. withoutTime replaces the one member that varies between runs,
 * so whole lines can be compared. The tests cover key order, error data and escaping, service and
 * diagnostic lines that drop malformed values, path classification, and local time formatting.
 */
#include "base/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace bridge {
namespace {

// Captures what an EventLog writes through a pipe.
class Capture {
 public:
  Capture() {
    // EXPECT_EQ rather than ASSERT_EQ, because fatal assertions can only return from functions
    // returning void, which a constructor cannot use. The read end is non-blocking so that drain
    // can stop when the pipe is empty.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    log_ = std::make_unique<EventLog>(fds_[1]);
  }
  ~Capture() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  EventLog& log() { return *log_; }
  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads until read returns 0 or -1. On an empty non-blocking pipe read fails with EAGAIN, so
    // drain returns everything written so far instead of waiting.
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
  std::unique_ptr<EventLog> log_;
};

// Replaces the time member so that lines compare exactly.
std::string withoutTime(std::string line) {
  // Accepts whole-second times ending in Z or in a numeric offset, the two forms rfc3339Local
  // produces in TimeIsLocalWithWholeSeconds.
  static const std::regex time(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");
  // A line without a time member fails the test here, so every line passed through this function
  // must carry one.
  EXPECT_TRUE(std::regex_search(line, time)) << line;
  return std::regex_replace(line, time, R"("time":"T")");
}

// Error data that names the module its line is for.
struct ModuleEcho : EventLineData {
  // Writes the module of the emit call into the line, so the test can see which module the error
  // data was applied for.
  void addToEventLine(std::string_view module, json::Value& line) const override {
    line.set("echo", json::Value::string(std::string(module)));
  }
};

TEST(EventLog, EventLinesAreSortedAndCarryTheirErrorsData) {
  Capture capture;
  capture.log().emit("push", "connected");
  // The expected line has the outer text as its error and the echo member from the inner error's
  // data, so the data is found through the wrap.
  capture.log().emit(
      "push", "blocked",
      Error::wrap("outer", Error::withData("inner", std::make_shared<ModuleEcho>())));
  capture.log().emit("review-inbox", "needs_attention", Error("a <b> & c"));
  std::string lines = capture.drain();
  std::vector<std::string> got;
  // Splits on newlines. Text after the last newline is dropped, so only complete lines are
  // compared.
  for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos;
       start = end + 1) {
    got.push_back(withoutTime(lines.substr(start, end - start)));
  }
  // Each expected line lists its members in alphabetical order.
  std::vector<std::string> want = {
      R"({"module":"push","status":"connected","time":"T"})",
      R"({"echo":"push","error":"outer","module":"push","status":"blocked","time":"T"})",
      R"({"error":"a \u003cb\u003e \u0026 c","module":"review-inbox","status":"needs_attention","time":"T"})",
  };
  EXPECT_EQ(got, want);
}

TEST(EventLog, ServiceLinesPassOnlyWellFormedCodes) {
  Capture capture;
  auto started = std::chrono::steady_clock::now();
  // Error text that is not a well-formed code is replaced by service_request_failed, while
  // server_http_502 below passes through unchanged.
  capture.log().emitService("receipt", started, Error("Bad Thing"), {"T1"});
  // No error gives status healthy. With two task ids the expected text goes straight from target
  // to time, so no task_id is written.
  capture.log().emitService("receive", started, {}, {"a", "b"});
  // An empty id also leaves task_id out.
  capture.log().emitService("request", started, Error("server_http_502"), {""});
  std::string out = capture.drain();
  EXPECT_NE(
      out.find(
          R"("error":"service_request_failed","module":"service","stage":"receipt","status":"needs_attention","target":"service","task_id":"T1")"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          R"("module":"service","stage":"receive","status":"healthy","target":"service","time")"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          R"("error":"server_http_502","module":"service","stage":"request","status":"needs_attention","target":"service","time")"),
      std::string::npos)
      << out;
}

TEST(EventLog, DiagnosticsCheckTheirIdentifiers) {
  Capture capture;
  // The id containing a space produces no line. t-1 and t_2 each get a line of their own carrying
  // receiver_error rather than the given message.
  capture.log().emitBatchDiagnostic({"t-1", "bad id", "t_2"}, "waiting", "runtime busy");
  capture.log().emitTaskDiagnostic("t3", "fail", "agent_session_missing");
  capture.log().notifyApproval("b1", "codex", "waiting");
  // This call writes nothing: the expected output ends after the first approval line.
  capture.log().notifyApproval("b1", "openclaw", "waiting");
  // Diagnostic lines carry no time member, so the whole output is compared without withoutTime.
  EXPECT_EQ(
      capture.drain(),
      R"({"error":"receiver_error","module":"delivery","status":"waiting","task_id":"t-1"})"
      "\n"
      R"({"error":"receiver_error","module":"delivery","status":"waiting","task_id":"t_2"})"
      "\n"
      R"({"error":"agent_session_missing","module":"delivery","status":"fail","task_id":"t3"})"
      "\n"
      R"({"batch_id":"b1","module":"native-approval","runtime":"codex","status":"waiting"})"
      "\n");
}

TEST(EventLog, ServiceStageAndTaskID) {
  struct Case {
    const char* path;
    const char* stage;
    const char* task;
  };
  // Only a path ending in a known segment gets receive or receipt. A query string, an encoded
  // slash or a bare word falls back to request, and only the feedback path yields a task id.
  const Case cases[] = {
      {"/api/v1/inbox/claim", "receive", ""},
      {"/api/collaboration/v1/device/pending", "receive", ""},
      {"/api/v1/inbox/received", "receipt", ""},
      {"/api/v1/inbox/status?x=1", "request", ""},
      {"/api/openclaw/tasks/T1/resolve", "request", ""},
      {"/api/collaboration/v1/spaces/R1/feedback/F1/received", "receipt", "F1"},
      {"/api/v1/x/a%2Fb/received", "receipt", ""},
      {"/api/v1/inbox/received?since=1", "request", ""},
      {"received", "request", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serviceStage(c.path), c.stage) << c.path;
    EXPECT_EQ(serviceTaskID(c.path), c.task) << c.path;
  }
}

TEST(EventLog, TimeIsLocalWithWholeSeconds) {
  auto when = std::chrono::system_clock::from_time_t(1767366245);  // 2026-01-02T15:04:05Z
  // tzset makes the C library reread TZ after setenv. Without it, the conversion could keep using
  // the previous zone.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(when), "2026-01-02T15:04:05Z");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(when), "2026-01-02T23:04:05+08:00");
  // Restores the default zone so that later tests in the process do not inherit the last setting.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace bridge
