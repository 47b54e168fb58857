// The HTTP client against real local servers: answers, redirects, body limits, connection reuse,
// a unix socket and concurrent callers.

#include "base/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/http_servers.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using namespace http_testing;

class HttpClientTest : public HttpServersTest {};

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
