#pragma once

#include <string>

#include "base/error.h"

namespace bridge::service {

// No answer, and nothing more specific to say why.
inline constexpr char kNetworkUnavailable[] = "service_network_unavailable";

// The code for a service call that failed before or while its answer was read: one of
// "service_dns_failed", "service_tls_failed", "service_proxy_failed", "service_timeout",
// "service_connection_failed" and "service_network_unavailable". The first of these checks that
// holds for the error or anything it wraps or joins decides:
//   1. the host name did not resolve;
//   2. the peer's certificate was not accepted;
//   3. the proxy failed (or the text, lower-cased, mentions "proxyconnect");
//   4. the caller's context reached its deadline;
//   5. the transport's own time-out ran out;
//   6. connecting, sending or receiving on the socket failed;
//   7. anything else (a cancelled call among them).
std::string serviceNetworkReason(const Error& error);

}  // namespace bridge::service
