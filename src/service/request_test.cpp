/*
 * Tests request against a simulated service reached over HTTPS. One simulator process serves the
 * whole suite; each test resets it, gets a fresh temporary directory and ServiceParts, scripts
 * answers per path, calls request, then checks the returned code, the maintenance flag, the
 * serviceRequestError marking, the single service-health line captured from stderr, the requests
 * the simulator recorded, and, for claims, the history and feed files written. Table-driven tests
 * build a new ServiceParts per case, so a maintenance flag set in one case cannot leak into the
 * next.
 */
#include "service/request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/private_files.h"
#include "base/text.h"
#include "service/received_history.h"
#include "service/request_error.h"
#include "support/service_parts.h"
#include "support/service_sim_process.h"
#include "support/unit_support.h"

namespace bridge::service {
namespace {

// The claim path, used with a KeepReceived so that the answer's elements are stored before request
// returns.
constexpr std::string_view kClaimPath = "/api/v1/inbox/claim";

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using bridge::testing::StderrCapture;

// Gives "<absent>" for a missing key, so expectations can compare absence like any other text.
std::string member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v ? v->text() : "<absent>";
}

// Recorded headers are [name, value] pairs; the name match ignores ASCII case, as HTTP header
// names do. The request must have a "headers" member, since find's result is dereferenced
// unchecked.
std::string headerOf(const json::Value& request, std::string_view name) {
  for (const json::Value& pair : request.find("headers")->items()) {
    std::string key = pair.items()[0].text();
    if (equalFoldASCII(key, name))
      return pair.items()[1].text();
  }
  return "<absent>";
}

// An answer with a list member, so that a wrongly typed answer fails to decode.
struct StatusAnswer {
  std::vector<json::Value> items;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("items", self.items);
  }
};

// One simulator for the whole suite; every test starts from a reset simulator, a fresh
// directory and a fresh record.
class RequestTest : public ::testing::Test {
 protected:
  // Starts the simulator once for all tests. Only on success does it point SSL_CERT_FILE at the
  // simulator's CA certificate, so TLS connections to it verify, keeping the old value for
  // TearDownTestSuite. A start failure is kept in startError_ and fails every test in SetUp
  // instead of aborting the suite.
  static void SetUpTestSuite() {
    sim_ = std::make_unique<testing::ServiceSimProcess>();
    startError_ = sim_->start().text();
    if (startError_.empty()) {
      const char* old = std::getenv("SSL_CERT_FILE");
      savedCertFile_ = old ? old : "";
      ::setenv("SSL_CERT_FILE", sim_->caCert().c_str(), 1);
    }
  }
  // An empty saved value is treated as unset, so a variable that was set but empty comes back
  // unset.
  static void TearDownTestSuite() {
    sim_.reset();
    if (savedCertFile_.empty())
      ::unsetenv("SSL_CERT_FILE");
    else
      ::setenv("SSL_CERT_FILE", savedCertFile_.c_str(), 1);
  }

  void SetUp() override {
    quiet_.emplace();  // progress lines of the code under test stay out of the test log
    ASSERT_EQ(startError_, "");
    // reset returns an Error that is false on success, hence ASSERT_FALSE here and for the other
    // simulator calls.
    ASSERT_FALSE(sim_->reset());
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's path.
    char pattern[] = "/tmp/bridge_request_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    bridge_ = std::make_unique<bridge::testing::ServiceParts>();
    // locate derives the storage layout from this state path; the per-case parts later reuse
    // bridge_->layout.statePath.
    bridge_->locate((dir_ / "bridge.json.state").string());
    bridge_->cfg.url = sim_->url();
    bridge_->cfg.token = "tok";
    // One HttpClient, shared by the per-case ServiceParts below, so all calls of a test go through
    // the same client.
    bridge_->service.http = std::make_shared<HttpClient>(8s);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed query is recorded as a test failure and yields an empty list, so the callers' size
  // checks fail instead of crashing.
  std::vector<json::Value> requests(std::string_view path = "") {
    Result<std::vector<json::Value>> got = sim_->requests(path);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got ? *got : std::vector<json::Value>{};
  }

  // Static so that one simulator process serves every test of the suite.
  static inline std::unique_ptr<testing::ServiceSimProcess> sim_;
  static inline std::string startError_;
  static inline std::string savedCertFile_;
  fs::path dir_;
  std::unique_ptr<bridge::testing::ServiceParts> bridge_;
  std::optional<StderrCapture> quiet_;
};

// Examples traced by the cases: an object-valued error is skipped, so statusMessage "bad_input" is
// used; "Bad_Input", "bad input" and "x" are not accepted as codes, giving server_http_<status>;
// an error body padded to 8193 bytes is cut at 8192 and no longer parses; an answer of 8 MiB plus
// one byte gives response_too_large only when an Output is given.
TEST_F(RequestTest, AnswersMapToCodes) {
  // Sizes spliced as text into the scripted answers' size member, at and one byte past
  // kMaxAnswerBytes.
  const std::string eightMiB = std::to_string(kMaxAnswerBytes);
  const std::string overLimit = std::to_string(kMaxAnswerBytes + 1);
  struct Case {
    const char* name;
    std::string answer;  // the simulator's answer
    bool withOutput;
    std::string code;  // "" for success
    // Only the 503 with "service_maintenance" sets it; the same code on a 500 is returned but
    // leaves maintenance off.
    bool maintenance = false;
  } cases[] = {
      {"maintenance", R"({"status":503,"body":{"error":"service_maintenance"}})", true,
       "service_maintenance", true},
      {"plain 503", R"({"status":503,"text":"down for a while"})", true, "server_http_503"},
      {"maintenance code on another status",
       R"({"status":500,"body":{"error":"service_maintenance"}})", true, "service_maintenance"},
      {"object error skipped",
       R"({"status":400,"body":{"error":{"c":1},"statusMessage":"bad_input"}})", true, "bad_input"},
      {"data.error",
       R"({"status":409,"body":{"data":{"error":"lease_conflict"},"statusMessage":"x_y"}})", true,
       "lease_conflict"},
      {"empty error string falls through",
       R"({"status":400,"body":{"error":"","statusMessage":"too_late"}})", true, "too_late"},
      {"capitals", R"({"status":422,"body":{"error":"Bad_Input"}})", true, "server_http_422"},
      {"blank", R"({"status":422,"body":{"error":"bad input"}})", true, "server_http_422"},
      {"one letter", R"({"status":400,"body":{"error":"x"}})", true, "server_http_400"},
      {"wrong shape", R"({"status":400,"body":{"error":"a_b","statusMessage":5}})", true,
       "server_http_400"},
      {"array body", R"({"status":400,"body":["rate_limited"]})", true, "server_http_400"},
      {"error body of 8 KiB read", R"({"status":429,"body":{"error":"rate_limited"},"size":8192})",
       true, "rate_limited"},
      {"error body beyond 8 KiB cut",
       R"({"status":429,"body":{"error":"rate_limited"},"size":8193})", true, "server_http_429"},
      {"exactly 8 MiB", R"({"status":200,"body":{"ok":true},"size":)" + eightMiB + "}", true, ""},
      {"one byte more", R"({"status":200,"body":{"ok":true},"size":)" + overLimit + "}", true,
       "response_too_large"},
      {"big answer discarded", R"({"status":200,"body":{"ok":true},"size":)" + overLimit + "}",
       false, ""},
      {"malformed", R"({"status":200,"malformed":true})", true, "service_response_invalid"},
      {"malformed discarded", R"({"status":200,"malformed":true})", false, ""},
      {"empty 2xx body", R"({"status":204})", true, "service_response_invalid"},
      {"wrong type for the output", R"({"status":200,"body":{"items":"none"}})", true,
       "service_response_invalid"},
      {"redirect", R"({"redirect":"/api/v1/redirect-target"})", true, "server_http_302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim_->reset());
    // One scripted answer per case, on the path every call of this test uses.
    ASSERT_FALSE(sim_->script("/api/v1/inbox/status", "[" + c.answer + "]"));
    // A fresh ServiceParts per case keeps the maintenance flag of the first case out of the later
    // ones; it shares the config, state path and HTTP client.
    bridge::testing::ServiceParts fresh;
    fresh.cfg = bridge_->cfg;
    fresh.locate(bridge_->layout.statePath);
    fresh.service.http = bridge_->service.http;

    StatusAnswer answer;
    // Captures stderr only for this call, so exactly one health line is expected.
    StderrCapture err;
    // Without an Output the 2xx answer is discarded unread, which is why the oversize and
    // malformed cases then succeed.
    Error result = c.withOutput ? request(fresh.service, fresh.run, Context::background(), "GET",
                                          "/api/v1/inbox/status", std::nullopt, into(answer))
                                : request(fresh.service, fresh.run, Context::background(), "GET",
                                          "/api/v1/inbox/status");
    EXPECT_EQ(result.text(), c.code);
    EXPECT_EQ(fresh.run.maintenance.load(), c.maintenance);
    EXPECT_EQ(isServiceRequestError(result), !c.code.empty());

    std::vector<json::Value> lines = err.lines("service");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(member(lines[0], "stage"), "request");
    // A failed call gives needs_attention with the same code as error; success gives healthy and
    // no error member.
    EXPECT_EQ(member(lines[0], "status"), c.code.empty() ? "healthy" : "needs_attention");
    EXPECT_EQ(member(lines[0], "error"), c.code.empty() ? "<absent>" : c.code);
    EXPECT_EQ(member(lines[0], "target"), "service");

    // Nothing follows a redirect.
    EXPECT_EQ(requests().size(), 1u);
  }
}

TEST_F(RequestTest, HeadersAndBody) {
  struct Case {
    bool receivedAck;
    std::int64_t handoffVersion;
    std::string device;
    std::string version;  // expected X-Pivrex-Received-Version
  } cases[] = {
      {true, 2, "dev-1", "2"},
      {true, 1, "", "1"},
      {true, 0, "dev-1", "1"},
      {false, 2, "dev-1", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + "/" + c.device);
    ASSERT_FALSE(sim_->reset());
    // bridge_ is changed in place across cases, so every field that affects headers is set in each
    // case.
    bridge_->cfg.received_ack = c.receivedAck;
    bridge_->cfg.handoff_version = c.handoffVersion;
    bridge_->cfg.device_id = c.device;
    json::Value body = json::Value::map();
    body.set("ids", json::Value::array({json::Value::string("a<b")}));
    body.set("limit", json::Value::number("50"));
    ASSERT_FALSE(request(bridge_->service, bridge_->run, Context::background(), "POST",
                         "/api/v1/inbox/received", body));
    ASSERT_FALSE(request(bridge_->service, bridge_->run, Context::background(), "GET",
                         "/api/v1/inbox/status?x=1"));

    std::vector<json::Value> seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const json::Value& r : seen) {
      EXPECT_EQ(headerOf(r, "Authorization"), "Bearer tok");
      EXPECT_EQ(headerOf(r, "Content-Type"), "application/json") << "on every request";
      EXPECT_EQ(headerOf(r, "X-Pivrex-Received-Version"), c.version);
      EXPECT_EQ(headerOf(r, "X-Pivrex-Device"), c.device.empty() ? "<absent>" : c.device);
    }
    EXPECT_EQ(member(seen[0], "method"), "POST");
    // Compact JSON with no spaces, keys in the order set, and 50 sent as a number.
    EXPECT_EQ(member(seen[0], "body"), R"({"ids":["a\u003cb"],"limit":50})");
    EXPECT_EQ(member(seen[1], "method"), "GET");
    EXPECT_EQ(member(seen[1], "target"), "/api/v1/inbox/status?x=1");
    EXPECT_EQ(member(seen[1], "body"), "");
    // The simulator records the client's source port; a new connection would normally show a
    // different one.
    EXPECT_EQ(member(seen[0], "client_port"), member(seen[1], "client_port"))
        << "the second request reuses the connection";
  }
}

// Each call must fail before the simulator sees it: a token holding CR LF fails as
// service_network_unavailable, and paths that are not a single leading "/" followed by the path
// (one with "@", one without slash, one starting "//") give invalid_request_path. The final check
// confirms nothing was recorded.
TEST_F(RequestTest, UnsafeRequestsAreNeverSent) {
  struct Case {
    const char* name;
    std::string token;
    std::string path;
    std::string code;
  } cases[] = {
      {"header injection", "tok\r\nX-Evil: 1", "/api/v1/inbox/status",
       "service_network_unavailable"},
      {"path moving the host", "tok", "@127.0.0.2/api/v1/inbox/status", "invalid_request_path"},
      {"path without slash", "tok", "api/v1/inbox/status", "invalid_request_path"},
      {"scheme-relative path", "tok", "//127.0.0.2/x", "invalid_request_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The token stays set for later cases; each case sets its own.
    bridge_->cfg.token = c.token;
    EXPECT_EQ(request(bridge_->service, bridge_->run, Context::background(), "GET", c.path).text(),
              c.code);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(RequestTest, TransportFailures) {
  // The answer is delayed 3000 ms, well past the 200 ms timeout below.
  ASSERT_FALSE(sim_->script("/api/v1/inbox/status", R"([{"status":200,"delay_ms":3000}])"));
  Context ctx = Context::background().withTimeout(200ms);
  Error late = request(bridge_->service, bridge_->run, ctx, "GET", "/api/v1/inbox/status");
  EXPECT_EQ(late.text(), "service_timeout");
  // The deadline stays reachable as the cause, so callers can tell a timeout from other network
  // failures.
  EXPECT_TRUE(late.wraps(contextDeadlineExceeded()));

  Context canceled = Context::background().withCancel();
  // Cancelled before the call, so request fails without waiting for an answer.
  canceled.cancel();
  Error gone = request(bridge_->service, bridge_->run, canceled, "GET", "/api/v1/inbox/status");
  EXPECT_EQ(gone.text(), "service_network_unavailable");
  EXPECT_TRUE(gone.wraps(contextCanceled())) << "callers can tell a cancelled call";

  // A loopback address on port 1, where the connection is refused instead of answered.
  bridge_->cfg.url = "https://127.0.0.1:1";
  EXPECT_EQ(request(bridge_->service, bridge_->run, Context::background(), "GET", "/x").text(),
            "service_connection_failed");
}

// A claim with KeepReceived stores item a and task b before returning and still fills the caller's
// output. The history file keeps 1.0 as the service wrote it, and stderr holds one line per stored
// element, keyed by the SHA-256 of its id, followed by the receive-stage health line.
TEST_F(RequestTest, ClaimStoresEveryItemBeforeReturning) {
  ASSERT_FALSE(sim_->script(
      "/api/v1/inbox/claim",
      R"([{"body":{"items":[{"id":"a","message":"first","n":1.0}],"tasks":[{"id":"b","text":"t"}]}}])"));
  bridge_->cfg.received_ack = true;
  json::Value answer;
  StderrCapture err;
  storage::SkippedEntries skipped;
  const KeepReceived keep{bridge_->layout, skipped};
  ASSERT_FALSE(request(bridge_->service, bridge_->run, Context::background(), "POST", kClaimPath,
                       json::Value::map(), into(answer), &keep));
  ASSERT_TRUE(answer.isObject()) << "the caller's output is filled";
  EXPECT_EQ(answer.find("items")->items().size(), 1u);

  for (const char* id : {"a", "b"}) {
    // The immediately invoked lambda reads the file, reporting a read failure, and hands its text
    // to the parser.
    json::Value entry = *json::parse([&] {
      std::string text;
      EXPECT_FALSE(readPrivateText(bridge_->layout.historyPath(id), text));
      return text;
    }());
    EXPECT_EQ(member(entry, "id"), id);
  }
  std::string stored;
  ASSERT_FALSE(readPrivateText(bridge_->layout.historyPath("a"), stored));
  // The file is indented, hence the space after the colon; the number stays 1.0 rather than being
  // rewritten.
  EXPECT_NE(stored.find(R"("n": 1.0)"), std::string::npos) << "stored exactly as received";

  // No filter here, so the per-element storing lines are counted along with the health line.
  std::vector<json::Value> lines = err.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(member(lines[0], "history_key"), sha256Hex("a"));
  EXPECT_EQ(member(lines[1], "history_key"), sha256Hex("b"));
  EXPECT_EQ(member(lines[2], "stage"), "receive");
  EXPECT_EQ(member(lines[2], "status"), "healthy");
}

// The element has unsorted keys, a duplicate key, null members and escapes; the history payload
// and the single feed record must hold it byte for byte apart from layout white space, also after
// saveHistoryResult rewrites the history file.
TEST_F(RequestTest, ClaimedElementsAreKeptAsTheServiceSentThem) {
  // Unsorted keys, a duplicate key, a null member and escapes as the service wrote them.
  const std::string element =
      R"({"id":"a","zeta":1,"message":"m","alpha":{"y":null,"x":[1,2.50]},"dup":1,"dup":2,)"
      R"("position":null,"u":"\u00e9\/"})";
  // The answer is scripted as raw text, the JSON-quoted body in the text member, so the simulator
  // sends the element's bytes unchanged.
  ASSERT_FALSE(sim_->script(
      "/api/v1/inbox/claim",
      R"([{"text":)" +
          *json::write(json::Value::string(R"({"tasks":[],"items":[ )" + element + "]}")) + "}]"));
  StderrCapture err;
  json::Value answer;
  storage::SkippedEntries skipped;
  const KeepReceived keep{bridge_->layout, skipped};
  ASSERT_FALSE(request(bridge_->service, bridge_->run, Context::background(), "POST", kClaimPath,
                       json::Value::map(), into(answer), &keep));

  // The files are indented; without the layout's white space each holds the element's bytes.
  auto compact = [](std::string text) {
    // Dropping every space and newline is sound only because none of the element's strings
    // contains either.
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    return text;
  };
  auto read = [](const std::string& path) {
    std::string text;
    EXPECT_FALSE(readPrivateText(path, text)) << path;
    return text;
  };
  // Reads every file in the feed directory; one record is expected for the one stored element.
  auto feedRecords = [&] {
    std::vector<std::string> records;
    for (const auto& entry :
         std::filesystem::directory_iterator(bridge_->layout.domainFeedDirectory()))
      records.push_back(read(entry.path().string()));
    return records;
  };
  const std::string history = bridge_->layout.historyPath("a");
  EXPECT_NE(compact(read(history)).find(R"("payload":)" + element), std::string::npos)
      << read(history);
  ASSERT_EQ(feedRecords().size(), 1u);
  EXPECT_NE(compact(feedRecords()[0]).find(element), std::string::npos) << feedRecords()[0];

  // Adding the outcome rewrites the file; the payload stays as it came.
  storage::ResultRecord result;
  result.id = "a";
  result.action = "ack";
  // Recording an ack outcome rewrites the history file; the feed records are checked again
  // afterwards.
  ASSERT_FALSE(saveHistoryResult(bridge_->layout, result));
  EXPECT_NE(compact(read(history)).find(R"("payload":)" + element), std::string::npos)
      << read(history);
  for (const std::string& record : feedRecords())
    EXPECT_NE(compact(record).find(element), std::string::npos) << record;
}

// Elements are stored in order up to the first fault: a missing, empty or numeric id, or an
// element that is not an object, gives invalid_received_payload with only the earlier elements
// stored, so c is never written in the first case. A tasks member that is not a list fails the
// decode with nothing stored. An empty message is skipped and registered while a and c are stored.
// A file at the history location gives local_history_write_failed with a healthy line.
TEST_F(RequestTest, ClaimFailures) {
  struct Case {
    const char* name;
    std::string answer;
    std::string code;
    std::vector<std::string> stored;
    std::string health;  // status of the health line
    // Places a plain file where the history for this state path goes, so storing the first element
    // fails.
    bool historyBlocked = false;
  } cases[] = {
      {"second item without id",
       R"({"items":[{"id":"a","message":"m"},{"message":"m"},{"id":"c","message":"m"}]})",
       "invalid_received_payload",
       {"a"},
       "needs_attention"},
      {"empty id",
       R"({"items":[{"id":"","message":"m"}]})",
       "invalid_received_payload",
       {},
       "needs_attention"},
      {"numeric id",
       R"({"items":[{"id":7,"message":"m"}]})",
       "invalid_received_payload",
       {},
       "needs_attention"},
      {"item not an object",
       R"({"items":["a"]})",
       "invalid_received_payload",
       {},
       "needs_attention"},
      {"tasks not a list",
       R"({"items":[],"tasks":{"id":"a"}})",
       "service_response_invalid",
       {},
       "needs_attention"},
      // An element with nothing to deliver is gone around; the others are kept.
      {"no content",
       R"({"items":[{"id":"a","message":"m"},{"id":"b","message":""},{"id":"c","message":"m"}]})",
       "",
       {"a", "c"},
       "healthy"},
      {"history cannot be written",
       R"({"items":[{"id":"a","message":"m"}]})",
       "local_history_write_failed",
       {},
       "healthy",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim_->reset());
    ASSERT_FALSE(sim_->script("/api/v1/inbox/claim", "[{\"body\":" + c.answer + "}]"));
    bridge::testing::ServiceParts fresh;
    fresh.cfg = bridge_->cfg;
    fresh.cfg.received_ack = true;
    // Each case has its own state directory, named after the case, so files left by one case
    // cannot satisfy another's checks.
    fresh.locate((dir_ / c.name).string() + "/bridge.json.state");
    fresh.service.http = bridge_->service.http;
    if (c.historyBlocked) {
      // The directory must exist before the blocking file can be created next to the state path.
      fs::create_directories(dir_ / c.name);
      std::ofstream(fresh.layout.statePath + ".history") << "in the way";
    }
    json::Value answer;
    StderrCapture err;
    storage::SkippedEntries skipped;
    const KeepReceived keep{fresh.layout, skipped};
    Error result = request(fresh.service, fresh.run, Context::background(), "POST", kClaimPath,
                           json::Value::map(), into(answer), &keep);
    EXPECT_EQ(result.text(), c.code);
    // b is registered as skipped only in the case that stores exactly two elements, a and c.
    EXPECT_EQ(skipped.skipped(kHistoryPass, "b"), c.stored.size() == 2u);
    for (const char* id : {"a", "b", "c"}) {
      bool expected = std::find(c.stored.begin(), c.stored.end(), id) != c.stored.end();
      // Each of a, b and c must exist on disk exactly when it is listed in stored.
      EXPECT_EQ(fs::exists(fresh.layout.historyPath(id)), expected) << id;
    }
    std::vector<json::Value> lines = err.lines("service");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(member(lines[0], "status"), c.health);
    EXPECT_EQ(member(lines[0], "stage"), "receive");
    // Failures reported as needs_attention are marked; the local write failure, reported healthy,
    // is not.
    EXPECT_EQ(isServiceRequestError(result), c.health == "needs_attention");
  }
}

// Covers when a health line is written and its stage, task id and error: 404 and 409 under the
// first prefix write nothing while its 500 does, and a 404 under another path does. A feedback
// received path gets stage receipt with F1 as task_id, and device/pending gets stage receive. A
// cancelled call writes nothing when the record is in maintenance or drained but reports
// service_network_unavailable otherwise. A body that is not JSON fails as service_request_failed.
TEST_F(RequestTest, HealthLines) {
  struct Case {
    const char* name;
    std::string method, path;
    std::string answer;
    bool cancelBefore = false;  // the caller's context is cancelled
    bool maintenance = false;   // the record is already in maintenance
    bool drained = false;       // the record's drain context has ended
    bool line = true;
    std::string stage = "request", taskID = "<absent>", error = "<absent>";
    std::optional<json::Value> input = std::nullopt;
  };
  // Positional initializers follow the member order: name, method, path, answer, then
  // cancelBefore, maintenance, drained, line, stage, taskID, error and input.
  std::vector<Case> cases{
      {"openclaw 404", "POST", "/api/openclaw/tasks/T1/resolve", R"({"status":404})", false, false,
       false, false},
      {"openclaw 409", "POST", "/api/openclaw/tasks/T1/resolve", R"({"status":409})", false, false,
       false, false},
      {"openclaw 500", "POST", "/api/openclaw/tasks/T1/resolve", R"({"status":500})", false, false,
       false, true, "request", "<absent>", "server_http_500"},
      {"404 elsewhere", "POST", "/api/v1/dispatches/T1/resolve", R"({"status":404})", false, false,
       false, true, "request", "<absent>", "server_http_404"},
      {"receipt with task", "POST", "/api/collaboration/v1/spaces/R1/feedback/F1/received",
       R"({"status":200})", false, false, false, true, "receipt", "F1"},
      {"pending", "POST", "/api/collaboration/v1/device/pending", R"({"status":500})", false, false,
       false, true, "receive", "<absent>", "server_http_500"},
      {"cancelled while in maintenance", "GET", "/api/v1/inbox/status", R"({"status":200})", true,
       true, false, false},
      {"cancelled while drained", "GET", "/api/v1/inbox/status", R"({"status":200})", true, false,
       true, false},
      {"cancelled while running", "GET", "/api/v1/inbox/status", R"({"status":200})", true, false,
       false, true, "request", "<absent>", "service_network_unavailable"},
      {"maintenance, not cancelled", "GET", "/api/v1/inbox/status", R"({"status":200})", false,
       true, false, true},
      {"malformed code", "POST", "/api/v1/inbox/received", R"({"status":200})", false, false, false,
       true, "receipt", "<absent>", "service_request_failed", json::Value::raw("{not json")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim_->reset());
    ASSERT_FALSE(sim_->script(c.path, "[" + c.answer + "]"));
    bridge::testing::ServiceParts fresh;
    fresh.cfg = bridge_->cfg;
    fresh.locate(bridge_->layout.statePath);
    fresh.service.http = bridge_->service.http;
    fresh.run.maintenance = c.maintenance;
    // A drain context that is already cancelled counts as ended, which makes draining() true.
    if (c.drained) {
      Context drain = Context::background().withCancel();
      drain.cancel();
      fresh.run.drain = drain;
    }
    Context ctx = Context::background().withCancel();
    if (c.cancelBefore)
      ctx.cancel();
    StderrCapture err;
    // No Output is given, so a 2xx answer is discarded.
    Error result = request(fresh.service, fresh.run, ctx, c.method, c.path, c.input);
    std::vector<json::Value> lines = err.lines("service");
    if (!c.line) {
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(isServiceRequestError(result)) << "not reported, so not marked";
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(member(lines[0], "stage"), c.stage);
    EXPECT_EQ(member(lines[0], "task_id"), c.taskID);
    EXPECT_EQ(member(lines[0], "error"), c.error);
    EXPECT_EQ(member(lines[0], "status"), c.error == "<absent>" ? "healthy" : "needs_attention");
    // Marked exactly when the call failed, since every case reaching here wrote its line.
    EXPECT_EQ(isServiceRequestError(result), result.failed());
  }
}

}  // namespace
}  // namespace bridge::service
