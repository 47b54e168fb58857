// The HTTP client against real local servers (TLS, proxies, time-outs, cancellation, a unix
// socket), and the service network codes that its failures become.

#include "base/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/network_reason.h"
#include "support/simulator_process.h"
#include "support/unit_support.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using Kind = HttpFailure::Kind;

// Runs the servers every test here talks to: an HTTPS server whose authority the client trusts
// (its certificate also names service.test, the host reached through the proxy), one whose
// authority it does not trust, a plain HTTP server on a unix socket, a CONNECT proxy leading to
// the trusted server and one refusing every CONNECT. Each request is logged to requests.log
// before it is answered. The launcher runs as `python3 -c`, is given the directory for its
// certificates, log and socket as its argument, and exits when its standard input closes.
constexpr const char* kLauncher = R"py(
import os, sys, threading
from sim import certs
from sim.https_server import HttpServer, Answer
from sim.connect_proxy import ConnectProxy

work = sys.argv[1]
trusted = certs.make_certs(os.path.join(work, "trusted"), ["service.test"])
stranger = certs.make_certs(os.path.join(work, "stranger"))
lock = threading.Lock()
log = open(os.path.join(work, "requests.log"), "a")

def record(server, method, target, port):
    with lock:
        log.write(f"{server}\t{method}\t{target}\t{port}\n")
        log.flush()

def scripted(server):
    server.on_request = lambda r: record(r.server, r.method, r.target, r.client_port)
    server.route("/hello", Answer(200, headers=[("X-Test", "yes")], body="hello"))
    server.route("/echo", lambda r: Answer(200, body=r.body, headers=[
        ("X-Seen-Auth", r.header("Authorization", "none")),
        ("X-Seen-Type", r.header("Content-Type", "none"))]))
    server.route("/redirect", Answer(302, headers=[("Location", "/redirect-target")], body="moved"))
    server.route("/slow", Answer(200, body="late", delay=30))
    server.route("/big", Answer(200, body=b"x" * 100000))
    server.route("/drop", Answer(drop=True))
    # Takes the whole request, then closes a kept-alive connection without answering.
    server.route("/drop-reused",
                 lambda r: Answer(drop=True) if r.reused else Answer(200, body="ok"))
    server.route("/short", Answer(200, headers=[("Content-Length", "100")], body="0123456789",
                                  close=True))
    server.default = Answer(200, body="ok")
    return server.start()

https = scripted(HttpServer(tls=trusted, name="https"))
stranger_server = scripted(HttpServer(tls=stranger, name="stranger"))
unix = scripted(HttpServer(name="unix", unix_path=os.path.join(work, "s.sock")))
proxy = ConnectProxy(route=("127.0.0.1", https.port),
                     on_connect=lambda t: record("proxy", "CONNECT", t, 0)).start()
refusing = ConnectProxy(refuse_status=403,
                        on_connect=lambda t: record("refusing", "CONNECT", t, 0)).start()
print(f"https={https.port} stranger={stranger_server.port} proxy={proxy.port} "
      f"refusing={refusing.port}", flush=True)
sys.stdin.read()
for s in (https, stranger_server, unix, proxy, refusing):
    s.stop()
)py";

const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                       "http_proxy",  "NO_PROXY",    "no_proxy"};

struct Logged {
  std::string server, method, target;
  int port = 0;
};

class Simulators {
 public:
  bool start(std::string& problem) {
    if (Error err = process_.start({"-c", kLauncher, dir().string()})) {
      problem = "cannot start the simulators: " + err.text();
      return false;
    }
    Result<std::string> line = process_.readLine(30s);
    if (!line) {
      problem = "the simulators did not start: " + line.error().text();
      return false;
    }
    std::istringstream words(*line);
    for (std::string word; words >> word;) {
      std::size_t eq = word.find('=');
      if (eq != std::string::npos)
        ports_[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
    }
    return true;
  }

  void stop() { process_.stop(); }

  int port(const std::string& name) const { return ports_.at(name); }
  std::string url(const std::string& name, const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port(name)) + path;
  }
  const std::filesystem::path& dir() const { return process_.dir(); }

  std::vector<Logged> log() const {
    std::vector<Logged> entries;
    std::ifstream in(dir() / "requests.log");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      Logged entry;
      std::string port;
      std::getline(fields, entry.server, '\t');
      std::getline(fields, entry.method, '\t');
      std::getline(fields, entry.target, '\t');
      std::getline(fields, port, '\t');
      entry.port = port.empty() ? 0 : std::stoi(port);
      entries.push_back(entry);
    }
    return entries;
  }

  std::vector<Logged> logged(const std::string& server, const std::string& target) const {
    std::vector<Logged> hits;
    for (const Logged& entry : log()) {
      if (entry.server == server && entry.target == target)
        hits.push_back(entry);
    }
    return hits;
  }

 private:
  testing::SimulatorProcess process_{"bridge_http_test"};
  std::map<std::string, int> ports_;
};

// Sets the given proxy variables (and clears the others) for the life of the guard.
class ProxyEnvironment : public testing::ScopedEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values)
      : ScopedEnvironment(kProxyVariables, values) {}
};

Kind kindOf(const Result<HttpResponse>& result) {
  const HttpFailure* failure = result.error().data<HttpFailure>();
  return failure ? failure->kind : Kind::kOther;
}

// A plain read: sending it twice is harmless.
HttpRequest get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  req.repeatable = true;
  return req;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sims_ = std::make_unique<Simulators>();
    std::string problem;
    if (!sims_->start(problem)) {
      startProblem_ = problem;
      return;
    }
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      if (const char* old = std::getenv(name))
        savedTrust_[name] = old;
    }
    setenv("SSL_CERT_FILE", (sims_->dir() / "trusted" / "ca.pem").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    for (const auto& [name, value] : savedTrust_)
      setenv(name.c_str(), value.c_str(), 1);
    sims_.reset();
  }
  void SetUp() override { ASSERT_TRUE(startProblem_.empty()) << startProblem_; }

  static std::unique_ptr<Simulators> sims_;
  static std::string startProblem_;
  static std::map<std::string, std::string> savedTrust_;
  ProxyEnvironment noProxy_{{}};
  HttpClient client_{8s};
};

std::unique_ptr<Simulators> HttpClientTest::sims_;
std::string HttpClientTest::startProblem_;
std::map<std::string, std::string> HttpClientTest::savedTrust_;

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBody) {
  auto hello = client_.send(Context::background(), get(sims_->url("https", "/hello")));
  ASSERT_TRUE(hello.ok()) << hello.error().text();
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello");
  EXPECT_EQ(hello->header("x-test"), "yes");
  EXPECT_FALSE(hello->truncated);

  // The body and the caller's headers arrive as given, and nothing is added to them.
  HttpRequest post;
  post.method = "POST";
  post.url = sims_->url("https", "/echo");
  post.headers = {{"Authorization", "Bearer t0ken"}};
  post.body = "{\"a\":1}";
  auto echoed = client_.send(Context::background(), post);
  ASSERT_TRUE(echoed.ok()) << echoed.error().text();
  EXPECT_EQ(echoed->body, post.body);
  EXPECT_EQ(echoed->header("X-Seen-Auth"), "Bearer t0ken");
  EXPECT_EQ(echoed->header("X-Seen-Type"), "none");
}

TEST_F(HttpClientTest, ReturnsRedirectWithoutFollowingIt) {
  auto result = client_.send(Context::background(), get(sims_->url("https", "/redirect")));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(result->header("Location"), "/redirect-target");
  EXPECT_EQ(sims_->logged("https", "/redirect").size(), 1u);
  EXPECT_TRUE(sims_->logged("https", "/redirect-target").empty());
}

TEST_F(HttpClientTest, TotalTimeoutEndsTheRequest) {
  HttpClient quick(300ms);
  auto start = std::chrono::steady_clock::now();
  auto result = quick.send(Context::background(), get(sims_->url("https", "/slow")));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(kindOf(result), Kind::kTimeout) << result.error().text();
  EXPECT_EQ(service::serviceNetworkReason(result.error()), "service_timeout");
  EXPECT_LT(took, 3s);
}

TEST_F(HttpClientTest, ContextEndsTheRequestPromptly) {
  // The first TLS request of a process loads the trust store, which no cancellation interrupts
  // (a few hundred milliseconds under the thread sanitizer on a busy machine); load it first so
  // that only the cancellation is timed.
  ASSERT_TRUE(client_.send(Context::background(), get(sims_->url("https", "/hello"))).ok());
  {
    Context ctx = Context::background().withCancel();
    auto start = std::chrono::steady_clock::now();
    std::jthread canceller([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    });
    auto result = client_.send(ctx, get(sims_->url("https", "/slow")));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(kindOf(result), Kind::kCanceled) << result.error().text();
    EXPECT_TRUE(result.error().wraps(contextCanceled()));
    EXPECT_EQ(service::serviceNetworkReason(result.error()), "service_network_unavailable");
    EXPECT_LT(took, 900ms);
  }
  {
    Context ctx = Context::background().withTimeout(200ms);
    auto start = std::chrono::steady_clock::now();
    auto result = client_.send(ctx, get(sims_->url("https", "/slow")));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(kindOf(result), Kind::kDeadline) << result.error().text();
    EXPECT_EQ(service::serviceNetworkReason(result.error()), "service_timeout");
    EXPECT_LT(took, 900ms);
  }
  // The slot of an aborted transfer serves the next request normally.
  auto after = client_.send(Context::background(), get(sims_->url("https", "/hello")));
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->body, "hello");
}

TEST_F(HttpClientTest, CutsTheBodyAtTheLimit) {
  struct Case {
    std::size_t maxBody;
    std::size_t wantSize;
    bool wantTruncated;
  };
  for (Case c : {Case{1000, 1000, true}, Case{99999, 99999, true}, Case{100000, 100000, false},
                 Case{0, 0, true}}) {
    HttpRequest req = get(sims_->url("https", "/big"));
    req.maxBody = c.maxBody;
    auto result = client_.send(Context::background(), req);
    ASSERT_TRUE(result.ok()) << c.maxBody << ": " << result.error().text();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body.size(), c.wantSize) << c.maxBody;
    EXPECT_EQ(result->truncated, c.wantTruncated) << c.maxBody;
  }
}

TEST_F(HttpClientTest, RefusesLineBreaksInHeadersBeforeSending) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Token", "a\r\nX-Evil: 1"},
      {"X-Token", "a\nX-Evil: 1"},
      {"X-Token", std::string("a\0b", 3)},
      {"X-Bad Name", "a"},
      {"X-Evil:\r\nX", "a"},
  };
  for (const auto& header : bad) {
    HttpRequest req = get(sims_->url("https", "/injected"));
    req.headers = {header};
    auto result = client_.send(Context::background(), req);
    ASSERT_FALSE(result.ok()) << header.first;
    EXPECT_EQ(kindOf(result), Kind::kOther);
    EXPECT_EQ(service::serviceNetworkReason(result.error()), "service_network_unavailable");
  }
  EXPECT_TRUE(sims_->logged("https", "/injected").empty());
}

TEST_F(HttpClientTest, ClassifiesTransportFailures) {
  testing::LoopbackPort closed(false);  // refuses connections
  ASSERT_NE(closed.port(), 0);
  struct Case {
    const char* name;
    std::string url;
    Kind kind;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"untrusted authority", sims_->url("stranger", "/hello"), Kind::kTls, "service_tls_failed"},
      {"unknown host", "https://no-such-host.invalid/", Kind::kDns, "service_dns_failed"},
      {"refused", "https://127.0.0.1:" + std::to_string(closed.port()) + "/", Kind::kConnection,
       "service_connection_failed"},
      {"closed without answer", sims_->url("https", "/drop"), Kind::kConnection,
       "service_connection_failed"},
  };
  for (const Case& c : cases) {
    auto result = client_.send(Context::background(), get(c.url));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(kindOf(result), c.kind) << c.name << ": " << result.error().text();
    EXPECT_EQ(service::serviceNetworkReason(result.error()), c.reason) << c.name;
  }

  // An answer whose body breaks off is a connection failure that still tells the status.
  auto cut = client_.send(Context::background(), get(sims_->url("https", "/short")));
  ASSERT_FALSE(cut.ok());
  const HttpFailure* failure = cut.error().data<HttpFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, Kind::kConnection) << cut.error().text();
  EXPECT_EQ(failure->status, 200);
}

TEST_F(HttpClientTest, GoesThroughTheProxyFromTheEnvironment) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(sims_->port("proxy"));
  ProxyEnvironment env({{"HTTPS_PROXY", proxy}});
  auto result = client_.send(Context::background(), get("https://service.test/via-proxy"));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "ok");
  EXPECT_FALSE(sims_->logged("proxy", "service.test:443").empty());
  EXPECT_EQ(sims_->logged("https", "/via-proxy").size(), 1u);

  // Loopback targets never use the proxy.
  auto direct = client_.send(Context::background(), get(sims_->url("https", "/direct")));
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_TRUE(sims_->logged("proxy", "127.0.0.1:" + std::to_string(sims_->port("https"))).empty());

  // A certificate that does not name the host is a TLS failure, even through a proxy.
  auto mismatch = client_.send(Context::background(), get("https://other.test/"));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(kindOf(mismatch), Kind::kTls) << mismatch.error().text();
  EXPECT_EQ(service::serviceNetworkReason(mismatch.error()), "service_tls_failed");
}

TEST_F(HttpClientTest, ProxyFailuresAreProxyFailures) {
  testing::LoopbackPort closed(false);  // refuses connections
  ASSERT_NE(closed.port(), 0);
  const std::vector<std::pair<const char*, std::string>> proxies = {
      {"refusing", "http://127.0.0.1:" + std::to_string(sims_->port("refusing"))},
      {"unreachable", "http://127.0.0.1:" + std::to_string(closed.port())},
      {"unresolvable", "http://no-such-proxy.invalid:3128"},
  };
  for (const auto& [name, proxy] : proxies) {
    ProxyEnvironment env({{"HTTPS_PROXY", proxy}});
    auto result = client_.send(Context::background(), get("https://service.test/refused"));
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(kindOf(result), Kind::kProxy) << name << ": " << result.error().text();
    EXPECT_EQ(service::serviceNetworkReason(result.error()), "service_proxy_failed") << name;
  }
  EXPECT_FALSE(sims_->logged("refusing", "service.test:443").empty());
  EXPECT_TRUE(sims_->logged("https", "/refused").empty());
}

TEST_F(HttpClientTest, ReusesTheConnection) {
  for (const char* path : {"/reuse-1", "/reuse-2"}) {
    auto result = client_.send(Context::background(), get(sims_->url("https", path)));
    ASSERT_TRUE(result.ok()) << result.error().text();
  }
  auto first = sims_->logged("https", "/reuse-1");
  auto second = sims_->logged("https", "/reuse-2");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].port, second[0].port);
}

// The peer reads a whole request from a kept-alive connection and closes it unanswered. Only a
// repeatable request goes out again; any other fails as a connection failure (its outcome is
// unknown) having reached the peer once, and one without a body never rides an old connection.
TEST_F(HttpClientTest, SendsAgainOnlyWhatMayRepeat) {
  struct Case {
    const char* name;
    const char* method;
    const char* body;
    bool repeatable;
    bool ok;
    std::size_t received;
  };
  const Case cases[] = {
      {"message", "POST", "{\"text\":\"hi\"}", false, false, 1},
      {"token", "POST", "{\"app\":\"a\"}", true, true, 2},
      {"read", "GET", "", true, true, 2},
      {"bodiless action", "POST", "", false, true, 1},
  };
  for (const Case& c : cases) {
    std::string query = std::string("?case=") + c.name;
    for (char& ch : query)
      ch = ch == ' ' ? '-' : ch;
    ASSERT_TRUE(
        client_.send(Context::background(), get(sims_->url("https", "/hello" + query))).ok());
    HttpRequest req;
    req.method = c.method;
    req.url = sims_->url("https", "/drop-reused" + query);
    req.body = c.body;
    req.repeatable = c.repeatable;
    auto result = client_.send(Context::background(), req);
    EXPECT_EQ(result.ok(), c.ok) << c.name << ": " << (result ? "" : result.error().text());
    if (!c.ok && !result) {
      EXPECT_EQ(kindOf(result), Kind::kConnection) << c.name << ": " << result.error().text();
      EXPECT_EQ(service::serviceNetworkReason(result.error()), "service_connection_failed");
    }
    auto warm = sims_->logged("https", "/hello" + query);
    auto received = sims_->logged("https", "/drop-reused" + query);
    ASSERT_EQ(warm.size(), 1u) << c.name;
    ASSERT_EQ(received.size(), c.received) << c.name;
    // The first attempt rode the warm connection unless the request could not repeat safely.
    const bool fresh = !c.repeatable && std::string(c.body).empty();
    EXPECT_EQ(received[0].port != warm[0].port, fresh) << c.name;
  }
}

TEST_F(HttpClientTest, SpeaksHttpOverAUnixSocket) {
  HttpRequest req;
  req.method = "POST";
  req.url = "http://localhost/echo";
  req.unixSocketPath = (sims_->dir() / "s.sock").string();
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{\"pr\":7}";
  auto result = client_.send(Context::background(), req);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, req.body);
  EXPECT_EQ(result->header("X-Seen-Type"), "application/json");
  EXPECT_EQ(sims_->logged("unix", "/echo").size(), 1u);

  req.unixSocketPath = (sims_->dir() / "missing.sock").string();
  auto missing = client_.send(Context::background(), req);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(kindOf(missing), Kind::kConnection) << missing.error().text();
}

TEST_F(HttpClientTest, ServesConcurrentCallers) {
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 5; ++i) {
          std::string path = "/parallel-" + std::to_string(w) + "-" + std::to_string(i);
          auto result = client_.send(Context::background(), get(sims_->url("https", path)));
          if (result.ok() && result->status == 200 && result->body == "ok")
            ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace bridge
