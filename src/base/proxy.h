#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// The proxy to use for `url`, decided from the environment the way command-line tools do:
// - https (and wss) URLs use HTTPS_PROXY, else https_proxy; http (and ws) URLs use HTTP_PROXY,
//   else http_proxy. HTTP_PROXY is ignored when REQUEST_METHOD is set, since a CGI parent may
//   have filled it from a request's "Proxy" header.
// - NO_PROXY, else no_proxy, lists exceptions separated by commas: "*" matches every host; an
//   entry matches the host itself or any host below it as a domain ("example.com" and
//   ".example.com" both match example.com and api.example.com); an IP address or a CIDR block
//   matches IP hosts; an entry may end in ":port" to match only that port (the scheme's default
//   port when the URL names none).
// - localhost and loopback addresses never go through a proxy.
// The result is the proxy's URL ("http://" is put in front when it names no scheme), or nothing
// for a direct connection (also for URLs of other schemes or without a host).
std::optional<std::string> proxyFor(std::string_view url);

}  // namespace bridge
