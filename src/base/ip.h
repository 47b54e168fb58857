#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bridge {

// An IP address in its 16-byte form; an IPv4 address is held as IPv4-mapped IPv6
// (::ffff:a.b.c.d), so an IPv4-mapped address classifies as its IPv4 address.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};

  // The IPv4 address when this is IPv4 or IPv4-mapped IPv6.
  std::optional<std::array<std::uint8_t, 4>> v4() const;
};

// Parses an IPv4 dotted quad (no leading zeros) or an IPv6 address (IPv4-mapped and embedded
// forms included, no zone).
std::optional<IPAddress> parseIP(std::string_view text);

bool isLoopback(const IPAddress& ip);            // 127.0.0.0/8, ::1
bool isPrivate(const IPAddress& ip);             // 10/8, 172.16/12, 192.168/16, fc00::/7
bool isLinkLocal(const IPAddress& ip);           // 169.254/16, fe80::/10
bool isUnspecified(const IPAddress& ip);         // 0.0.0.0, ::
bool isSharedAddressSpace(const IPAddress& ip);  // 100.64.0.0/10

}  // namespace bridge
