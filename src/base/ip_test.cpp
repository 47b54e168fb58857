/*
 * Checks which address texts parseIP accepts and rejects, that the IPv4 and IPv4-mapped spellings
 * give the same bytes, and that each classifier agrees with a per-address bitmask of expected
 * classes, at the first and last address of each range, its neighbours just outside, and the
 * mapped forms.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

TEST(IP, Parses) {
  for (const char* good :
       {"0.0.0.0", "255.255.255.255", "10.1.2.3", "::", "::1", "fe80::1", "2001:db8::8a2e:370:7334",
        "::ffff:10.0.0.1", "::ffff:a00:1", "64:ff9b::1.2.3.4"}) {
    EXPECT_TRUE(parseIP(good).has_value()) << good;
  }
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "0x7f.0.0.1",
        "fe80::1%eth0", "[::1]", ":::", "1::2::3", "localhost", "1.2.3.-4"}) {
    EXPECT_FALSE(parseIP(bad).has_value()) << bad;
  }
  // The view's length includes the trailing NUL, so the parser must reject it rather than read
  // only the part before the NUL.
  EXPECT_FALSE(parseIP(std::string_view("1.2.3.4\0", 8)).has_value());
  // The mapped spelling and the dotted quad must yield identical bytes.
  EXPECT_EQ(parseIP("::ffff:10.0.0.1")->bytes, parseIP("10.0.0.1")->bytes);
  EXPECT_FALSE(parseIP("::10.0.0.1")->v4().has_value());  // the deprecated compatible form
}

TEST(IP, Classifies) {
  // Each case ORs together every class its address belongs to. A value of 0 means every classifier
  // must return false.
  enum : unsigned { kLoop = 1, kPriv = 2, kLink = 4, kUnspec = 8, kShared = 16 };
  struct Case {
    const char* text;
    unsigned classes;
  };
  const Case cases[] = {
      {"127.0.0.1", kLoop},
      {"127.255.255.254", kLoop},
      {"::1", kLoop},
      {"::ffff:127.0.0.1", kLoop},
      {"10.0.0.0", kPriv},
      {"10.255.255.255", kPriv},
      {"172.16.0.1", kPriv},
      {"172.31.255.255", kPriv},
      {"172.15.255.255", 0},
      {"172.32.0.0", 0},
      {"192.168.1.1", kPriv},
      {"192.169.0.0", 0},
      {"fc00::1", kPriv},
      {"fdff:ffff::1", kPriv},
      {"fe00::1", 0},
      {"::ffff:192.168.0.9", kPriv},
      {"169.254.0.1", kLink},
      {"169.255.0.1", 0},
      {"fe80::1", kLink},
      {"febf::1", kLink},
      {"fec0::1", 0},
      {"::ffff:169.254.9.9", kLink},
      {"0.0.0.0", kUnspec},
      {"::", kUnspec},
      {"::ffff:0.0.0.0", kUnspec},
      {"100.64.0.0", kShared},
      {"100.127.255.255", kShared},
      {"100.63.255.255", 0},
      {"100.128.0.0", 0},
      {"::ffff:100.100.1.1", kShared},
      {"8.8.8.8", 0},
      {"2001:db8::1", 0},
      {"::2", 0},
  };
  for (const Case& c : cases) {
    // Names the address in any failure reported below.
    SCOPED_TRACE(c.text);
    const std::optional<IPAddress> ip = parseIP(c.text);
    // Stops this test on text that does not parse, before the empty optional is dereferenced.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(isLoopback(*ip), (c.classes & kLoop) != 0);
    EXPECT_EQ(isPrivate(*ip), (c.classes & kPriv) != 0);
    EXPECT_EQ(isLinkLocal(*ip), (c.classes & kLink) != 0);
    EXPECT_EQ(isUnspecified(*ip), (c.classes & kUnspec) != 0);
    EXPECT_EQ(isSharedAddressSpace(*ip), (c.classes & kShared) != 0);
  }
}

}  // namespace
}  // namespace bridge
