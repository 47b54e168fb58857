/*
 * Parses address text into a 16-byte form, holding IPv4 as IPv4-mapped IPv6, and sorts addresses
 * into special ranges. Each classifier first asks v4() for an IPv4 view, so a mapped address
 * classifies by its IPv4 range, and only otherwise tests the IPv6 bytes.
 */
#include "base/ip.h"

#include <arpa/inet.h>

#include <string>

namespace bridge {

std::optional<std::array<std::uint8_t, 4>> IPAddress::v4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0)
      return std::nullopt;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF)
    return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::optional<IPAddress> parseIP(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string copy(text);  // inet_pton needs a terminated string
  IPAddress ip;
  if (copy.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) != 1)
      return std::nullopt;
    return ip;
  }
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, copy.c_str(), v4) != 1)
    return std::nullopt;
  ip.bytes[10] = 0xFF;
  ip.bytes[11] = 0xFF;
  for (int i = 0; i < 4; ++i)
    ip.bytes[12 + i] = v4[i];
  return ip;
}

bool isLoopback(const IPAddress& ip) {
  if (auto v4 = ip.v4())
    return (*v4)[0] == 127;
  // IPv6 loopback is exactly ::1, fifteen zero bytes followed by 1.
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0)
      return false;
  }
  return ip.bytes[15] == 1;
}

bool isPrivate(const IPAddress& ip) {
  if (auto v4 = ip.v4()) {
    const auto& a = *v4;
    // For 172.16/12 the second byte's top four bits must be 0001, which accepts 16-31: 31 & 0xF0
    // is 16, while 32 & 0xF0 is 32.
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  // Masking with 0xFE keeps the top seven bits, so the first byte is 0xFC or 0xFD.
  return (ip.bytes[0] & 0xFE) == 0xFC;
}

bool isLinkLocal(const IPAddress& ip) {
  if (auto v4 = ip.v4())
    return (*v4)[0] == 169 && (*v4)[1] == 254;
  // The second byte's top two bits must be 10, which accepts 0x80-0xBF: febf:: is link-local,
  // fec0:: is not.
  return ip.bytes[0] == 0xFE && (ip.bytes[1] & 0xC0) == 0x80;
}

bool isUnspecified(const IPAddress& ip) {
  if (auto v4 = ip.v4())
    return *v4 == std::array<std::uint8_t, 4>{};
  for (std::uint8_t b : ip.bytes) {
    if (b != 0)
      return false;
  }
  return true;
}

bool isSharedAddressSpace(const IPAddress& ip) {
  auto v4 = ip.v4();
  return v4 && (*v4)[0] == 100 && ((*v4)[1] & 0xC0) == 64;
}

}  // namespace bridge
