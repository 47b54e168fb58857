/*
 * Chooses a proxy for a URL, or a direct connection, from environment variables. It picks the
 * proxy variable by scheme, takes host and port from the URL's authority, goes direct for
 * localhost and loopback addresses, then tests each comma-separated NO_PROXY entry in turn. Hosts
 * that parse as IP addresses are compared as 16-byte values so that CIDR entries and IPv4-mapped
 * IPv6 spellings match. Other hosts match domain entries by whole labels.
 */
#include "base/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace bridge {

namespace {

// All-blank text gives an empty view. Results point into text, so the caller's string must outlive
// them.
std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n\f\v";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// An unset variable and one holding only blanks both read as empty, which callers treat as not
// set.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? trim(value) : std::string_view{};
}

// The lower-case name is consulted only when the upper-case one is empty or unset.
std::string_view envAny(const char* upper, const char* lowerName) {
  std::string_view value = env(upper);
  return value.empty() ? env(lowerName) : value;
}

// An IP address in 16 bytes; IPv4 addresses are kept in their IPv4-mapped IPv6 form so that
// both spellings of one address compare equal.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> parseIp(const std::string& text) {
  Ip ip;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.v4)
    return ip.bytes[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

// True when the first `bits` bits of both addresses agree.
bool samePrefix(const Ip& a, const Ip& b, int bits) {
  // Each byte uses up 8 bits, and the mask keeps the top bits of a last partial byte: for bits 3
  // the mask is (0xff << 5) & 0xff = 0xe0. With bits 0 nothing is compared, and the result is
  // true.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask))
      return false;
  }
  return true;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address has no port.
void splitHostPort(std::string_view text, std::string& host, std::string& port) {
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      host = std::string(text);
      return;
    }
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() == ':')
      port = std::string(rest.substr(1));
    return;
  }
  std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
    return;
  }
  host = std::string(text);
}

// True when one NO_PROXY entry (already trimmed and lower-cased) covers the host and port.
bool entryMatches(std::string_view entry, const std::string& host, const std::optional<Ip>& ip,
                  const std::string& port) {
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    if (!ip)
      return false;
    std::optional<Ip> net = parseIp(std::string(entry.substr(0, slash)));
    std::string bitsText(entry.substr(slash + 1));
    if (!net || bitsText.empty() || bitsText.size() > 3 ||
        bitsText.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    int bits = std::stoi(bitsText);
    if (net->v4 != ip->v4 || bits > (net->v4 ? 32 : 128))
      return false;
    return samePrefix(*net, *ip, net->v4 ? bits + 96 : bits);
  }
  std::string entryHost, entryPort;
  splitHostPort(entry, entryHost, entryPort);
  if (!entryPort.empty() && entryPort != port)
    return false;
  if (std::optional<Ip> entryIp = parseIp(entryHost)) {
    // An IP entry matches only the identical address and never a host name.
    return ip && ip->bytes == entryIp->bytes;
  }
  // "*.service.test" and ".service.test" both reduce to "service.test". The host then matches if
  // it equals the domain or ends in "." followed by the domain, so "myservice.test" is not
  // covered.
  std::string_view domain = entryHost;
  if (domain.starts_with("*."))
    domain.remove_prefix(1);
  if (domain.starts_with("."))
    domain.remove_prefix(1);
  // An entry of only "." or "*." matches nothing.
  if (domain.empty())
    return false;
  if (host == domain)
    return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> proxyFor(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos)
    return std::nullopt;
  std::string scheme = toLowerASCII(url.substr(0, schemeEnd));
  std::string_view proxy;
  std::string defaultPort;
  if (scheme == "https" || scheme == "wss") {
    proxy = envAny("HTTPS_PROXY", "https_proxy");
    defaultPort = "443";
  } else if (scheme == "http" || scheme == "ws") {
    // With REQUEST_METHOD set, only the lower-case http_proxy is read.
    proxy = std::getenv("REQUEST_METHOD") ? env("http_proxy") : envAny("HTTP_PROXY", "http_proxy");
    defaultPort = "80";
  } else {
    return std::nullopt;
  }
  if (proxy.empty())
    return std::nullopt;

  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host, port;
  splitHostPort(authority, host, port);
  host = toLowerASCII(host);
  if (host.empty())
    return std::nullopt;
  if (port.empty())
    port = defaultPort;

  std::optional<Ip> ip = parseIp(host);
  if (host == "localhost" || (ip && isLoopback(*ip)))
    return std::nullopt;

  std::string_view exceptions = envAny("NO_PROXY", "no_proxy");
  while (!exceptions.empty()) {
    std::size_t comma = exceptions.find(',');
    // Entries are trimmed and lower-cased here to match the lowered host. Empty ones, as in " ,
    // ,x", are skipped.
    std::string entry = toLowerASCII(trim(exceptions.substr(0, comma)));
    exceptions =
        comma == std::string_view::npos ? std::string_view{} : exceptions.substr(comma + 1);
    if (entry.empty())
      continue;
    if (entry == "*" || entryMatches(entry, host, ip, port))
      return std::nullopt;
  }

  if (proxy.find("://") == std::string_view::npos)
    return "http://" + std::string(proxy);
  return std::string(proxy);
}

}  // namespace bridge
