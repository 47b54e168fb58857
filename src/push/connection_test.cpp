/*
 * Tests the push WebSocket client against a simulator started once for the suite, which serves TLS
 * on loopback, issues tickets, runs HTTP CONNECT proxies and answers JSON commands about each
 * connection it accepted. A test sets the trust and proxy variables with Environment, takes a
 * ticket token, dials, and then drives the server side by the connection's index. Dial failures
 * are checked by their HttpFailure kind, last reported phase and answer status, and read failures
 * by their close status.
 */
#include "push/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.h"
#include "support/push_sim_driver.h"
#include "support/unit_support.h"

namespace bridge::push {
namespace {

using namespace std::chrono_literals;
using Kind = HttpFailure::Kind;
using testing::PushSimDriver;

// Both spellings of each proxy variable are listed, so a lowercase one set on the host cannot
// steer a test's dial.
const char* const kEnvironment[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",    "http_proxy",
                                    "NO_PROXY",    "no_proxy",    "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Sets the given variables (and clears the other proxy and trust variables) for its life.
class Environment : public bridge::testing::ScopedEnvironment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values)
      : ScopedEnvironment(kEnvironment, values) {}
};

// A loopback socket for the dial failures: listening but never answering, or bound and
// refusing connections.
using bridge::testing::LoopbackPort;

std::string field(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && !value->isNull() ? value->text() : "<none>";
}

class ConnectionTest : public ::testing::Test {
 protected:
  // SetUp asserts problem_ is empty, so when the start fails each test stops with that text before
  // it uses the simulator.
  static void SetUpTestSuite() {
    sim_ = std::make_unique<PushSimDriver>();
    if (!sim_->start(problem_, {"service.test"}))
      return;
  }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  // Only the simulator's CA is trusted, which its certificate needs for the TLS step to pass.
  std::map<std::string, std::string> trusted() const { return {{"SSL_CERT_FILE", sim_->caFile()}}; }

  // A token the simulator accepts: the token of a freshly issued ticket.
  std::string ticketToken() {
    HttpClient client(8s);
    HttpRequest req;
    req.method = "POST";
    req.url = sim_->origin() + "/api/v1/push-ticket";
    req.body = "{\"signalPushVersion\":1}";
    Result<HttpResponse> answer = client.send(Context::background(), req);
    // Any failure gives an empty token instead of an error, so callers check for empty or rely on
    // the dial's refusal.
    if (!answer || answer->status != 200)
      return "";
    Result<json::Value> ticket = json::parse(answer->body);
    return ticket ? field(*ticket, "token") : "";
  }

  int peersSoFar() {
    json::Value counts = sim_->command(R"({"op":"counts"})");
    const json::Value* peers = counts.find("peers");
    // The count taken before a dial is the index the next connection gets, which connect and the
    // tests use to address it; -1 when no count comes back.
    return peers && peers->asInt64() ? static_cast<int>(*peers->asInt64()) : -1;
  }

  json::Value peerCommand(const std::string& op, int index, const std::string& rest = "") {
    // `rest` must begin with a comma: op "text", index 0 and rest ,"data":"hello" give
    // {"op":"text","index":0,"data":"hello"}.
    return sim_->command(R"({"op":")" + op + R"(","index":)" + std::to_string(index) + rest + "}");
  }

  struct Dialed {
    // Starts as an error, so a Dialed never looks connected before dial assigns it.
    Result<std::unique_ptr<WebSocket>> socket = Error("not dialed");
    long status = 0;
    std::vector<DialPhase> phases;
  };

  Dialed dial(const std::string& url, const std::string& token,
              std::chrono::milliseconds limit = 10s, NameLookups* lookups = nullptr) {
    Dialed out;
    DialOptions options;
    options.url = url;
    options.lookups = lookups;
    options.headers = {{"Authorization", "Bearer " + token}};
    // Collects each reported phase in order; the failure tests read the last entry as the step
    // that failed.
    options.onPhase = [&out](DialPhase phase) { out.phases.push_back(phase); };
    // The limit bounds the whole dial, name lookup included, through the context.
    Context ctx = Context::background().withTimeout(limit);
    out.socket = WebSocket::dial(ctx, options, out.status);
    return out;
  }

  std::string directURL() const {
    // An address literal, so the dial needs no name lookup.
    return "wss://127.0.0.1:" + std::to_string(sim_->port()) + "/connect";
  }

  // A connected socket and the simulator's index of its connection.
  std::pair<std::unique_ptr<WebSocket>, int> connect() {
    int index = peersSoFar();
    // Uses whatever environment the caller set; every caller sets trusted() first.
    Dialed dialed = dial(directURL(), ticketToken());
    // A failed dial gives a null socket, which the callers' ASSERT_TRUE stops on.
    if (!dialed.socket)
      return {nullptr, -1};
    return {std::move(*dialed.socket), index};
  }

  static inline std::unique_ptr<PushSimDriver> sim_;
  static std::string problem_;
};

std::string ConnectionTest::problem_;

Kind kindOf(const Error& error) {
  const HttpFailure* failure = error.data<HttpFailure>();
  // An error with no HttpFailure counts as kOther, so a case that expects kOther also passes when
  // no kind is attached.
  return failure ? failure->kind : Kind::kOther;
}

TEST_F(ConnectionTest, UpgradesWithTheBearerTokenAndNoExtensions) {
  Environment env(trusted());
  int index = peersSoFar();
  std::string token = ticketToken();
  ASSERT_FALSE(token.empty());
  Dialed dialed = dial(directURL(), token);
  ASSERT_TRUE(dialed.socket.ok()) << dialed.socket.error().text();
  // 101 is the Switching Protocols status of an accepted upgrade.
  EXPECT_EQ(dialed.status, 101);
  // No kDns is expected for the literal, while the host-name test below expects kDns between the
  // two kTcp entries.
  EXPECT_EQ(dialed.phases, (std::vector<DialPhase>{DialPhase::kTcp, DialPhase::kTcp,
                                                   DialPhase::kTls, DialPhase::kHandshake}));

  json::Value peer = peerCommand("peer", index);
  ASSERT_EQ(PushSimDriver::errorOf(peer), "");
  // The simulator reports the upgrade request it received: the bearer header, the path, the Host
  // with its port, and no extension or subprotocol header.
  EXPECT_EQ(field(peer, "authorization"), "Bearer " + token);
  EXPECT_EQ(field(peer, "target"), "/connect");
  EXPECT_EQ(field(peer, "host"), "127.0.0.1:" + std::to_string(sim_->port()));
  EXPECT_EQ(field(peer, "extensions"), "<none>");
  EXPECT_EQ(field(peer, "protocol"), "<none>");
}

TEST_F(ConnectionTest, ConnectsToAHostNameThroughTheSystemsLookup) {
  Environment env(trusted());
  int index = peersSoFar();
  std::string token = ticketToken();
  // A caller-owned NameLookups, so a lookup the dial gives up stays with this owner until it
  // finishes.
  NameLookups lookups;
  Dialed dialed =
      dial("wss://localhost:" + std::to_string(sim_->port()) + "/connect", token, 10s, &lookups);
  ASSERT_TRUE(dialed.socket.ok()) << dialed.socket.error().text();
  EXPECT_EQ(dialed.phases,
            (std::vector<DialPhase>{DialPhase::kTcp, DialPhase::kDns, DialPhase::kTcp,
                                    DialPhase::kTls, DialPhase::kHandshake}));
  json::Value peer = peerCommand("peer", index);
  // The Host header carries the name as written, not the address it resolved to.
  EXPECT_EQ(field(peer, "host"), "localhost:" + std::to_string(sim_->port()));
}

TEST_F(ConnectionTest, ReadsMessagesUpToTheLimitAndFailsBeyondIt) {
  Environment env(trusted());
  auto [socket, index] = connect();
  ASSERT_TRUE(socket);
  socket->setReadLimit(1024);
  std::string full(1024, 'a');
  // All four messages are queued before the first read and arrive in this order.
  ASSERT_EQ(PushSimDriver::errorOf(peerCommand("text", index, R"(,"data":"hello")")), "");
  // The binary command's data arrives as the three raw bytes checked at the second read.
  ASSERT_EQ(PushSimDriver::errorOf(peerCommand("binary", index, R"(,"data":"AAEC")")), "");
  // `full` is exactly 1024 bytes, so it is accepted; the next message, full plus "b", is 1025
  // bytes, one over.
  ASSERT_EQ(PushSimDriver::errorOf(peerCommand("text", index, R"(,"data":")" + full + "\"")), "");
  ASSERT_EQ(PushSimDriver::errorOf(peerCommand("text", index, R"(,"data":")" + full + "b\"")), "");

  Result<Message> first = socket->read(Context::background());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->text);
  EXPECT_EQ(first->data, "hello");
  Result<Message> second = socket->read(Context::background());
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(second->text);
  EXPECT_EQ(second->data, std::string("\x00\x01\x02", 3));
  Result<Message> third = socket->read(Context::background());
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->data, full);

  // One byte over the limit ends the connection; that is no close status of the peer.
  Result<Message> over = socket->read(Context::background());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(closeStatusOf(over.error()), 0) << over.error().text();
  // The simulator saw the connection end after the oversized message.
  EXPECT_EQ(PushSimDriver::errorOf(peerCommand("ended", index)), "");
  // Once a read has failed, later reads fail too.
  EXPECT_FALSE(socket->read(Context::background()).ok());
}

TEST_F(ConnectionTest, CloseStatusComesOnlyFromThePeersCloseFrame) {
  Environment env(trusted());
  struct Case {
    std::string command;
    int status;
  };
  const Case cases[] = {
      {R"("op":"close","code":1001)", 1001},
      {R"("op":"close","code":1008)", 1008},
      {R"("op":"close","code":4999)", 4999},
      // Statuses the WebSocket library refuses as reserved are the peer's all the same.
      {R"("op":"close","code":1014)", 1014},
      {R"("op":"close","code":2000)", 2000},
      {R"("op":"close")", 1005},  // a close frame without a status
      {R"("op":"drop")", 0},      // no close frame at all
  };
  for (const Case& c : cases) {
    // Each case needs a fresh connection because the close or drop ends it.
    SCOPED_TRACE(c.command);
    auto [socket, index] = connect();
    ASSERT_TRUE(socket);
    ASSERT_EQ(PushSimDriver::errorOf(
                  sim_->command("{" + c.command + R"(,"index":)" + std::to_string(index) + "}")),
              "");
    Result<Message> read = socket->read(Context::background());
    ASSERT_FALSE(read.ok());
    // For example, the reserved 1014 still reads as 1014, the empty close frame as 1005, and the
    // drop as 0.
    EXPECT_EQ(closeStatusOf(read.error()), c.status) << read.error().text();
  }
}

// What a liveness check reported, from the socket's thread.
struct CheckReport {
  // Atomics because the check's functions run on the socket's thread while the test thread polls
  // these counts.
  std::atomic<int> answered{0};
  std::atomic<int> failures{0};
  std::promise<std::pair<bool, std::chrono::milliseconds>> firstFailure;

  KeepAlive check(std::chrono::milliseconds quiet) {
    KeepAlive c;
    // A 100 ms interval with a 300 ms pong deadline keeps each test well under a second per ping.
    c.interval = 100ms;
    c.pingTimeout = 300ms;
    // A fixed quiet time: 1h makes every interval send a ping, 0ms makes every interval skip it.
    c.quietFor = [quiet] { return quiet; };
    c.answered = [this] { ++answered; };
    c.failed = [this](bool timedOut, std::chrono::milliseconds took) {
      // Only the first failure sets the promise, since a second set_value on a std::promise
      // throws.
      if (failures++ == 0)
        firstFailure.set_value({timedOut, took});
    };
    return c;
  }
};

// The check pings a quiet connection on the socket's own thread while a read runs, notes every
// answered ping, and reports a ping without a pong once, as a time-out, then stops; the
// connection itself stays up.
TEST_F(ConnectionTest, KeepAlivePingsAQuietConnectionAndReportsAMissingPong) {
  Environment env(trusted());
  auto [socket, index] = connect();
  ASSERT_TRUE(socket);
  std::future<Result<Message>> reading =
      std::async(std::launch::async, [&s = *socket] { return s.read(Context::background()); });

  CheckReport report;
  socket->keepAlive(report.check(1h));
  // Waits until the simulator has received two pings.
  ASSERT_EQ(PushSimDriver::errorOf(peerCommand("wait_pings", index, R"(,"count":2)")), "");
  // Polls for up to 100 × 20 ms = 2 s for both answers to be counted.
  for (int i = 0; i < 100 && report.answered.load() < 2; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(report.answered.load(), 2);

  // With pongs turned off, the next ping gets no answer and must time out.
  ASSERT_EQ(PushSimDriver::errorOf(peerCommand("answer_pings", index, R"(,"on":false)")), "");
  std::future<std::pair<bool, std::chrono::milliseconds>> failed = report.firstFailure.get_future();
  ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
  auto [timedOut, took] = failed.get();
  EXPECT_TRUE(timedOut);
  // The failure cannot come before the 300 ms pong deadline has passed.
  EXPECT_GE(took, 300ms);
  // The connection stays up after the failure: the read is still blocked 400 ms later.
  EXPECT_EQ(reading.wait_for(400ms), std::future_status::timeout);
  // Exactly one report, because the check stops after its failure.
  EXPECT_EQ(report.failures.load(), 1);
  // Closing ends the blocked read, which then fails.
  socket->close();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reading.get().ok());
}

// A connection with traffic is not pinged, and a ping still waiting when the connection closes,
// or after the check was stopped, reports nothing.
TEST_F(ConnectionTest, KeepAliveLeavesBusyAndClosedConnectionsAlone) {
  Environment env(trusted());
  {
    auto [socket, index] = connect();
    ASSERT_TRUE(socket);
    CheckReport report;
    // A quiet time of 0 ms means a message just arrived, so no interval sends a ping.
    socket->keepAlive(report.check(0ms));
    // A non-empty error means no ping arrived within half a second, five intervals.
    EXPECT_NE(
        PushSimDriver::errorOf(peerCommand("wait_pings", index, R"(,"count":1,"timeout":0.5)")),
        "");
    EXPECT_EQ(report.answered.load() + report.failures.load(), 0);
  }
  // Two passes: a pending ping is cut short once by close and once by stopKeepAlive.
  for (bool closeIt : {true, false}) {
    auto [socket, index] = connect();
    ASSERT_TRUE(socket);
    // Pongs are switched off before the check starts, so the first ping stays unanswered.
    ASSERT_EQ(PushSimDriver::errorOf(peerCommand("answer_pings", index, R"(,"on":false)")), "");
    CheckReport report;
    socket->keepAlive(report.check(1h));
    // Once the ping has been sent, close or stop runs well inside its 300 ms deadline.
    ASSERT_EQ(PushSimDriver::errorOf(peerCommand("wait_pings", index, R"(,"count":1)")), "");
    if (closeIt)
      socket->close();
    else
      socket->stopKeepAlive();
    std::this_thread::sleep_for(500ms);  // past the ping's time-out
    EXPECT_EQ(report.failures.load(), 0) << (closeIt ? "closed" : "stopped");
  }
}

TEST_F(ConnectionTest, EndingTheReadContextClosesTheConnection) {
  Environment env(trusted());
  auto [socket, index] = connect();
  ASSERT_TRUE(socket);
  // A context that is only cancellable, with no deadline, so only the cancel ends the read.
  Context ctx = Context::background().withCancel();
  std::future<Result<Message>> reading =
      std::async(std::launch::async, [&s = *socket, ctx] { return s.read(ctx); });
  // With no traffic, the read is still blocked 100 ms in.
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  ctx.cancel();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  Result<Message> read = reading.get();
  ASSERT_FALSE(read.ok());
  // We closed it, not the peer, so the error carries no close status.
  EXPECT_EQ(closeStatusOf(read.error()), 0);
  // Closed without a closing handshake: the simulator never saw a close frame.
  json::Value ended = peerCommand("ended", index);
  ASSERT_EQ(PushSimDriver::errorOf(ended), "");
  EXPECT_EQ(field(ended, "close_received"), "<none>");
}

TEST_F(ConnectionTest, ProxiedDialTunnelsToTheNamedHostAndVerifiesIt) {
  // The proxy is reached with plain HTTP, as the dial requires.
  std::string proxy = "http://127.0.0.1:" + std::to_string(sim_->proxyPort());
  std::map<std::string, std::string> values = trusted();
  values["HTTPS_PROXY"] = proxy;
  Environment env(values);
  std::string token = ticketToken();  // loopback: never through the proxy

  // The simulator's certificate was issued for service.test, so this dial passes TLS through the
  // tunnel.
  Dialed good = dial("wss://service.test/connect", token);
  ASSERT_TRUE(good.socket.ok()) << good.socket.error().text();
  json::Value counts = sim_->command(R"({"op":"counts"})");
  const json::Value* targets = counts.find("proxy_targets");
  ASSERT_TRUE(targets && targets->isArray() && !targets->items().empty());
  // The URL has no port, so the CONNECT target names the host with the default port 443.
  EXPECT_EQ(targets->items().back().text(), "service.test:443");

  // The certificate does not name other.test: the tunnel stands, the TLS check fails.
  Dialed wrongName = dial("wss://other.test/connect", token);
  ASSERT_FALSE(wrongName.socket.ok());
  EXPECT_EQ(kindOf(wrongName.socket.error()), Kind::kTls) << wrongName.socket.error().text();
  // The failure is reported in kTls, after the tunnel stood.
  EXPECT_EQ(wrongName.phases.back(), DialPhase::kTls);
}

TEST_F(ConnectionTest, DialFailuresCarryTheirKindAndPhase) {
  // `refusing` is bound but refuses connections; `silent` listens but never answers.
  LoopbackPort refusing(false);
  LoopbackPort silent(true);
  std::string sim = "wss://127.0.0.1:" + std::to_string(sim_->port()) + "/connect";
  // Trust variables that point at an empty file and a missing directory, so the simulator's
  // certificate has no trusted issuer.
  std::map<std::string, std::string> noTrust = {{"SSL_CERT_FILE", "/dev/null"},
                                                {"SSL_CERT_DIR", "/nonexistent"}};
  std::map<std::string, std::string> refusingProxy = trusted();
  refusingProxy["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(sim_->refusingProxyPort());
  std::map<std::string, std::string> deadProxy = trusted();
  // The proxy address is the refusing port, so reaching the proxy itself fails.
  deadProxy["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(refusing.port());

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string url;
    bool validToken;
    std::chrono::milliseconds limit;
    Kind kind;
    DialPhase phase;
    long status;
  };
  // A wrong token is refused with 401 in kHandshake as kOther; the silent server accepts TCP but
  // never answers the TLS handshake, so the 300 ms limit ends in kTls as kDeadline; both proxy
  // cases fail in kTcp as kProxy.
  const Case cases[] = {
      {"refused upgrade", trusted(), sim, false, 10s, Kind::kOther, DialPhase::kHandshake, 401},
      {"unknown host", trusted(), "wss://no-such-host.invalid/connect", true, 10s, Kind::kDns,
       DialPhase::kDns, 0},
      {"connection refused", trusted(),
       "wss://127.0.0.1:" + std::to_string(refusing.port()) + "/connect", true, 10s,
       Kind::kConnection, DialPhase::kTcp, 0},
      {"untrusted authority", noTrust, sim, true, 10s, Kind::kTls, DialPhase::kTls, 0},
      {"proxy refuses the tunnel", refusingProxy, "wss://service.test/connect", true, 10s,
       Kind::kProxy, DialPhase::kTcp, 0},
      {"proxy unreachable", deadProxy, "wss://service.test/connect", true, 10s, Kind::kProxy,
       DialPhase::kTcp, 0},
      {"server never answers", trusted(),
       "wss://127.0.0.1:" + std::to_string(silent.port()) + "/connect", true, 300ms,
       Kind::kDeadline, DialPhase::kTls, 0},
  };
  std::string token;
  {
    // The token is fetched under trusted() in its own scope, so that environment is restored
    // before each case sets its own.
    Environment env(trusted());
    token = ticketToken();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env(c.env);
    // "wrong" is the token of the refused-upgrade case.
    Dialed dialed = dial(c.url, c.validToken ? token : "wrong", c.limit);
    ASSERT_FALSE(dialed.socket.ok());
    EXPECT_EQ(kindOf(dialed.socket.error()), c.kind) << dialed.socket.error().text();
    // Every failure must have reported at least one phase before it ended.
    ASSERT_FALSE(dialed.phases.empty());
    EXPECT_EQ(dialed.phases.back(), c.phase);
    EXPECT_EQ(dialed.status, c.status);
  }
}

TEST_F(ConnectionTest, CancellingTheDialEndsItAtOnce) {
  LoopbackPort silent(true);
  Environment env(trusted());
  DialOptions options;
  options.url = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/connect";
  Context ctx = Context::background().withCancel();
  // A jthread joins on destruction, so the canceller ends before the test returns.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(150ms);
    ctx.cancel();
  });
  // Starts at -1 to show that the failed dial sets it to 0.
  long status = -1;
  // The server never answers and the context has no deadline: only the cancel ends the dial.
  Result<std::unique_ptr<WebSocket>> dialed = WebSocket::dial(ctx, options, status);
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(kindOf(dialed.error()), Kind::kCanceled);
  // The error also wraps the context's cancellation, not only the kCanceled kind.
  EXPECT_TRUE(dialed.error().wraps(contextCanceled()));
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace bridge::push
