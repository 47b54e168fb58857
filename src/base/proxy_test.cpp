/*
 * Table-driven check of proxyFor. Each case sets only its listed proxy variables, keeps the others
 * in kProxyVariables out of the way for its duration, and compares the chosen proxy or nullopt
 * (direct) with the expected value. The cases cover the variable chosen per scheme, upper over
 * lower case, the REQUEST_METHOD rule, localhost and loopback forms, user info in the URL, and
 * each NO_PROXY form: star, exact host, domain suffix by whole labels, ports, IPs, CIDR and blank
 * entries.
 */
#include "base/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/unit_support.h"

namespace bridge {
namespace {

// Every variable proxyFor reads is listed here, so that the test process's own values for any of
// them cannot change a case's result.
const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",    "http_proxy",
                                       "NO_PROXY",    "no_proxy",    "REQUEST_METHOD"};

// Sets exactly the given proxy variables for the life of the guard and restores the rest.
class ProxyEnvironment : public testing::ScopedEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values)
      : ScopedEnvironment(kProxyVariables, values) {}
};

// One table row: a label printed on failure, the variables to set, the URL, and the expected
// proxy, where nullopt means a direct connection.
struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* url;
  std::optional<std::string> want;
};

TEST(ProxyFor, DecidesFromTheEnvironment) {
  const std::string p = "http://proxy.example:3128";
  const std::vector<ProxyCase> cases = {
      {"no variables", {}, "https://service.test/", std::nullopt},
      {"https uses HTTPS_PROXY", {{"HTTPS_PROXY", p}}, "https://service.test/api", p},
      {"lower-case https_proxy", {{"https_proxy", p}}, "https://service.test/", p},
      {"upper case wins",
       {{"HTTPS_PROXY", p}, {"https_proxy", "http://other:1"}},
       "https://service.test/",
       p},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", p}}, "https://service.test/", std::nullopt},
      {"http uses HTTP_PROXY", {{"HTTP_PROXY", p}}, "http://service.test/", p},
      {"http ignores HTTPS_PROXY", {{"HTTPS_PROXY", p}}, "http://service.test/", std::nullopt},
      {"wss is https", {{"HTTPS_PROXY", p}}, "wss://push.service.test/ws", p},
      {"ws is http", {{"HTTP_PROXY", p}}, "ws://push.service.test/ws", p},
      {"other scheme",
       {{"HTTPS_PROXY", p}, {"HTTP_PROXY", p}},
       "ftp://service.test/",
       std::nullopt},
      {"scheme added", {{"HTTPS_PROXY", "proxy.example:3128"}}, "https://service.test/", p},
      {"CGI ignores HTTP_PROXY",
       {{"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}},
       "http://service.test/",
       std::nullopt},
      {"localhost", {{"HTTPS_PROXY", p}}, "https://localhost:8443/", std::nullopt},
      {"loopback v4", {{"HTTPS_PROXY", p}}, "https://127.0.0.1/", std::nullopt},
      {"loopback v4 range", {{"HTTPS_PROXY", p}}, "https://127.9.9.9:1/", std::nullopt},
      {"loopback v6", {{"HTTPS_PROXY", p}}, "https://[::1]:8443/", std::nullopt},
      {"loopback v4-mapped", {{"HTTPS_PROXY", p}}, "https://[::ffff:127.0.0.1]/", std::nullopt},
      {"user info is not the host", {{"HTTPS_PROXY", p}}, "https://localhost@service.test/", p},
      {"not a URL", {{"HTTPS_PROXY", p}}, "service.test", std::nullopt},
      {"NO_PROXY star",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}},
       "https://service.test/",
       std::nullopt},
      {"NO_PROXY exact host",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "a.test, service.test"}},
       "https://service.test/",
       std::nullopt},
      {"NO_PROXY domain suffix",
       {{"HTTPS_PROXY", p}, {"no_proxy", "service.test"}},
       "https://api.service.test/",
       std::nullopt},
      {"NO_PROXY leading dot",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", ".service.test"}},
       "https://api.service.test/",
       std::nullopt},
      {"NO_PROXY leading dot covers the domain",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", ".service.test"}},
       "https://service.test/",
       std::nullopt},
      {"NO_PROXY suffix is whole labels",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "service.test"}},
       "https://myservice.test/",
       p},
      {"NO_PROXY case-insensitive",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "Service.TEST"}},
       "https://SERVICE.test/",
       std::nullopt},
      {"NO_PROXY port matches",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "service.test:443"}},
       "https://service.test/",
       std::nullopt},
      {"NO_PROXY other port",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "service.test:8443"}},
       "https://service.test/",
       p},
      {"NO_PROXY explicit port",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "service.test:8443"}},
       "https://service.test:8443/",
       std::nullopt},
      {"NO_PROXY IP",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "10.1.2.3"}},
       "https://10.1.2.3/",
       std::nullopt},
      {"NO_PROXY CIDR",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.200.0.1/",
       std::nullopt},
      {"NO_PROXY CIDR outside",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.0.0.1/",
       p},
      {"NO_PROXY v6 with port",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "[fd00::1]:443"}},
       "https://[fd00::1]/",
       std::nullopt},
      {"NO_PROXY blanks and empties",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", " , ,other.test"}},
       "https://service.test/",
       p},
  };
  // A new guard is built for each case, so a case never sees variables set by the one before it.
  for (const ProxyCase& c : cases) {
    ProxyEnvironment environment(c.env);
    EXPECT_EQ(proxyFor(c.url), c.want) << c.name;
  }
}

}  // namespace
}  // namespace bridge
