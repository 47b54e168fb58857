// The service network codes that the HTTP client's failures against real local servers become
// (TLS, proxies, time-outs, cancellation, connections cut).

#include "base/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service/network_reason.h"
#include "support/http_servers.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using namespace http_testing;

class HttpTransportTest : public HttpServersTest {};

// The limit here is the client's own total time-out, set when it is built, not a context deadline,
// so the failure is kTimeout; the 3 s bound leaves slack over 300 ms while still catching a
// request that ignored the limit.
TEST_F(HttpTransportTest, TotalTimeoutEndsTheRequest) {
  HttpClient quick(300ms);
  auto start = std::chrono::steady_clock::now();
  auto result = quick.send(Context::background(), get(sims_->url("https", "/slow")));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(kindOf(result), Kind::kTimeout) << result.error().text();
  EXPECT_EQ(service::serviceNetworkReason(result.error()), "service_timeout");
  EXPECT_LT(took, 3s);
}

TEST_F(HttpTransportTest, ContextEndsTheRequestPromptly) {
  // The first TLS request of a process loads the trust store, which no cancellation interrupts
  // (a few hundred milliseconds under the thread sanitizer on a busy machine); load it first so
  // that only the cancellation is timed.
  ASSERT_TRUE(client_.send(Context::background(), get(sims_->url("https", "/hello"))).ok());
  {
    // Cancellation comes from another thread after 200 ms; the 900 ms bound leaves room for it to
    // reach the transfer, but fails if the send waited on /slow regardless.
    Context ctx = Context::background().withCancel();
    auto start = std::chrono::steady_clock::now();
    // std::jthread joins when the block ends, so the canceller never outlives ctx; the test relies
    // on cancel() through this captured copy ending the send made with ctx.
    std::jthread canceller([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    });
    auto result = client_.send(ctx, get(sims_->url("https", "/slow")));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(kindOf(result), Kind::kCanceled) << result.error().text();
    EXPECT_TRUE(result.error().wraps(contextCanceled()));
    // Cancellation keeps its own kind but has no reason code of its own, so it falls to the
    // catch-all.
    EXPECT_EQ(service::serviceNetworkReason(result.error()), "service_network_unavailable");
    EXPECT_LT(took, 900ms);
  }
  {
    // A context deadline gives kDeadline, not the client's kTimeout from the first test, yet both
    // map to service_timeout.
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

TEST_F(HttpTransportTest, RefusesLineBreaksInHeadersBeforeSending) {
  // Each entry puts a line break, a NUL or a space into a header value or name, any of which could
  // split or corrupt the request on the wire.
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
  // The server logged nothing for the path, so none of the five requests reached it.
  EXPECT_TRUE(sims_->logged("https", "/injected").empty());
}

TEST_F(HttpTransportTest, ClassifiesTransportFailures) {
  testing::LoopbackPort closed(false);  // refuses connections
  ASSERT_NE(closed.port(), 0);
  struct Case {
    const char* name;
    std::string url;
    Kind kind;
    const char* reason;
  };
  // no-such-host.invalid uses a top-level domain reserved never to resolve, so the DNS case does
  // not depend on what the machine's resolver knows.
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
  // The status is read from the HttpFailure data directly, because the reason code does not carry
  // it.
  const HttpFailure* failure = cut.error().data<HttpFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, Kind::kConnection) << cut.error().text();
  EXPECT_EQ(failure->status, 200);
}

TEST_F(HttpTransportTest, GoesThroughTheProxyFromTheEnvironment) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(sims_->port("proxy"));
  // env sets HTTPS_PROXY while it lives, so the later sends in this test go through the proxy
  // unless they are exempt.
  ProxyEnvironment env({{"HTTPS_PROXY", proxy}});
  auto result = client_.send(Context::background(), get("https://service.test/via-proxy"));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "ok");
  // The proxy logged a tunnel request for service.test:443 and the https server got the path
  // exactly once, so the request went through the proxy to the local server.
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

TEST_F(HttpTransportTest, ProxyFailuresAreProxyFailures) {
  testing::LoopbackPort closed(false);  // refuses connections
  ASSERT_NE(closed.port(), 0);
  // There are three ways to fail at the proxy: one that receives the tunnel request but refuses
  // it, a port that refuses connections, and a proxy host name that never resolves.
  const std::vector<std::pair<const char*, std::string>> proxies = {
      {"refusing", "http://127.0.0.1:" + std::to_string(sims_->port("refusing"))},
      {"unreachable", "http://127.0.0.1:" + std::to_string(closed.port())},
      {"unresolvable", "http://no-such-proxy.invalid:3128"},
  };
  for (const auto& [name, proxy] : proxies) {
    ProxyEnvironment env({{"HTTPS_PROXY", proxy}});
    auto result = client_.send(Context::background(), get("https://service.test/refused"));
    ASSERT_FALSE(result.ok()) << name;
    // An unresolvable proxy must come out as kProxy, not kDns: serviceNetworkReason checks DNS
    // first, so a kDns kind here would yield service_dns_failed.
    EXPECT_EQ(kindOf(result), Kind::kProxy) << name << ": " << result.error().text();
    EXPECT_EQ(service::serviceNetworkReason(result.error()), "service_proxy_failed") << name;
  }
  EXPECT_FALSE(sims_->logged("refusing", "service.test:443").empty());
  // The refusing proxy did see the tunnel request, yet the target server never got the path.
  EXPECT_TRUE(sims_->logged("https", "/refused").empty());
}

// Each case first warms a connection with /hello and then sends to /drop-reused on the same
// client; the expected counts show that only requests marked repeatable are sent a second time.
TEST_F(HttpTransportTest, SendsAgainOnlyWhatMayRepeat) {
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
    // A query per case keeps each case's log entries apart, and spaces become dashes so that
    // "bodiless action" fits in a URL.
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
    // error() is read only when the send failed.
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
    // Different logged ports mean different connections: a bodiless request that may not repeat
    // starts on a fresh connection and succeeds, while a message with a body rides the warm one
    // and fails.
    EXPECT_EQ(received[0].port != warm[0].port, fresh) << c.name;
  }
}

}  // namespace
}  // namespace bridge
