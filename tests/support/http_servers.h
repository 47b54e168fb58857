#pragma once

// Test support for the HTTP client (included by tests only): local servers for it to talk to
// (TLS, proxies, time-outs, a unix socket) and a fixture that starts them once per suite.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/http.h"
#include "support/simulator_process.h"
#include "support/unit_support.h"

namespace bridge::http_testing {

using namespace std::chrono_literals;
using Kind = HttpFailure::Kind;

// Runs the servers every test here talks to: an HTTPS server whose authority the client trusts
// (its certificate also names service.test, the host reached through the proxy), one whose
// authority it does not trust, a plain HTTP server on a unix socket, a CONNECT proxy leading to
// the trusted server and one refusing every CONNECT. Each request is logged to requests.log
// before it is answered. The launcher runs as `python3 -c`, is given the directory for its
// certificates, log and socket as its argument, and exits when its standard input closes.
inline constexpr const char* kLauncher = R"py(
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

inline const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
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
  bridge::testing::SimulatorProcess process_{"bridge_http_test"};
  std::map<std::string, int> ports_;
};

// Sets the given proxy variables (and clears the others) for the life of the guard.
class ProxyEnvironment : public bridge::testing::ScopedEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values)
      : ScopedEnvironment(kProxyVariables, values) {}
};

inline Kind kindOf(const Result<HttpResponse>& result) {
  const HttpFailure* failure = result.error().data<HttpFailure>();
  return failure ? failure->kind : Kind::kOther;
}

// A plain read: sending it twice is harmless.
inline HttpRequest get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  req.repeatable = true;
  return req;
}

class HttpServersTest : public ::testing::Test {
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

  static inline std::unique_ptr<Simulators> sims_;
  static inline std::string startProblem_;
  static inline std::map<std::string, std::string> savedTrust_;
  ProxyEnvironment noProxy_{{}};
  HttpClient client_{8s};
};

}  // namespace bridge::http_testing
