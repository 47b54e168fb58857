/*
 * Tests serviceNetworkReason against hand-built errors, with no network involved: each case pairs
 * an error with the code it must give. Besides plain kinds, the cases cover the proxyconnect text,
 * the context sentinels, wrapped and joined errors, and joins whose members disagree, where the
 * order of the checks, not the order of the members, picks the code.
 */
#include "service/network_reason.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"

namespace bridge::service {
namespace {

using Kind = HttpFailure::Kind;

// Attaches the kind as data under a text that names no proxy and no deadline, so only the kind can
// steer the result.
Error failure(Kind kind, std::string text = "http_failed: detail") {
  return Error::withData(std::move(text), std::make_shared<HttpFailure>(kind));
}

TEST(ServiceNetworkReason, ClassifiesFailures) {
  struct Case {
    const char* name;
    Error error;
    const char* want;
  };
  // Cancellation, with or without a kCanceled failure, and plain texts such as "operation timed
  // out" all fall through to service_network_unavailable; the deadline cases pass with the bare
  // sentinel, with a kDeadline failure wrapping it, and with the sentinel wrapped in another
  // error.
  const std::vector<Case> cases = {
      {"dns", failure(Kind::kDns), "service_dns_failed"},
      {"tls", failure(Kind::kTls), "service_tls_failed"},
      {"proxy", failure(Kind::kProxy), "service_proxy_failed"},
      {"proxyconnect text", Error("Proxyconnect tcp: dial tcp 10.0.0.1:3128: refused"),
       "service_proxy_failed"},
      {"client time-out", failure(Kind::kTimeout), "service_timeout"},
      {"context deadline", contextDeadlineExceeded(), "service_timeout"},
      {"deadline failure",
       Error::withData("context deadline exceeded", std::make_shared<HttpFailure>(Kind::kDeadline),
                       contextDeadlineExceeded()),
       "service_timeout"},
      {"connection", failure(Kind::kConnection), "service_connection_failed"},
      {"cancelled",
       Error::withData("context canceled", std::make_shared<HttpFailure>(Kind::kCanceled),
                       contextCanceled()),
       "service_network_unavailable"},
      {"bare cancel", contextCanceled(), "service_network_unavailable"},
      {"refused before sending", failure(Kind::kOther), "service_network_unavailable"},
      {"plain error", Error("something else"), "service_network_unavailable"},
      {"text alone is not a time-out", Error("operation timed out"), "service_network_unavailable"},
      // Looking through wrapped and joined errors.
      {"wrapped dns", Error::wrap("request failed", failure(Kind::kDns)), "service_dns_failed"},
      {"wrapped proxy text", Error::wrap("outer", Error("proxyconnect: refused")),
       "service_proxy_failed"},
      {"wrapped deadline", Error::wrap("outer", contextDeadlineExceeded()), "service_timeout"},
      // The order of the checks decides, not the order of the members.
      {"connection then tls", Error::join({failure(Kind::kConnection), failure(Kind::kTls)}),
       "service_tls_failed"},
      {"deadline then proxy", Error::join({contextDeadlineExceeded(), failure(Kind::kProxy)}),
       "service_proxy_failed"},
      {"timeout then dns", Error::join({failure(Kind::kTimeout), failure(Kind::kDns)}),
       "service_dns_failed"},
      {"connection then deadline",
       Error::join({failure(Kind::kConnection), contextDeadlineExceeded()}), "service_timeout"},
  };
  for (const Case& c : cases) {
    // The case name tags a mismatch, since every case shares this one assertion.
    EXPECT_EQ(serviceNetworkReason(c.error), c.want) << c.name;
  }
}

}  // namespace
}  // namespace bridge::service
