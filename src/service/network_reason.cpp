/*
 * Turns a failed service call's error into one reason code by probing the error and everything it
 * wraps or joins with each check in priority order, returning at the first match; only HttpFailure
 * kinds, the deadline sentinel and one text fragment are consulted.
 */
#include "service/network_reason.h"

#include "base/context.h"
#include "base/http.h"
#include "base/text.h"

namespace bridge::service {

namespace {

using Kind = HttpFailure::Kind;

bool hasKind(const Error& error, Kind kind) {
  return error.find([kind](const Error& e) {
    const HttpFailure* failure = e.data<HttpFailure>();
    return failure && failure->kind == kind;
  }) != nullptr;
}

// The text is lower-cased first, so errors that spell it "Proxyconnect" also count as proxy
// failures.
bool mentionsProxyConnect(const Error& error) {
  return error.find([](const Error& e) {
    return toLowerASCII(e.text()).find("proxyconnect") != std::string::npos;
  }) != nullptr;
}

}  // namespace

std::string serviceNetworkReason(const Error& error) {
  if (hasKind(error, Kind::kDns))
    return "service_dns_failed";
  if (hasKind(error, Kind::kTls))
    return "service_tls_failed";
  if (hasKind(error, Kind::kProxy) || mentionsProxyConnect(error))
    return "service_proxy_failed";
  if (error.wraps(contextDeadlineExceeded()) || hasKind(error, Kind::kDeadline)) {
    return "service_timeout";
  }
  if (hasKind(error, Kind::kTimeout))
    return "service_timeout";
  if (hasKind(error, Kind::kConnection))
    return "service_connection_failed";
  return kNetworkUnavailable;
}

}  // namespace bridge::service
