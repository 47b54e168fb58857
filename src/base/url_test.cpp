/*
 * Table tests for parseURL, serializeURL, encodeQuery and pathEscape. Every accepted URL is
 * checked part by part against an expected ParsedURL and then serialized back. The serialized text
 * must equal the input except for the scheme, which comes back lower-cased. Malformed text must
 * fail with "invalid_url". The escaping checks pin the exact bytes: key order, '+' for space and
 * upper-case hex.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

TEST(URL, ParsesPartsAsWritten) {
  struct Case {
    std::string text;
    ParsedURL want;
  };
  const Case cases[] = {
      {"https://example.com", {.scheme = "https", .hasAuthority = true, .host = "example.com"}},
      {"HTTPS://Example.COM:8443",
       {.scheme = "https",
        .hasAuthority = true,
        .host = "Example.COM",
        .hasPort = true,
        .port = "8443"}},
      {"http://example.com", {.scheme = "http", .hasAuthority = true, .host = "example.com"}},
      {"https://example.com/",
       {.scheme = "https", .hasAuthority = true, .host = "example.com", .path = "/"}},
      {"https://h/a%20b/c",
       {.scheme = "https", .hasAuthority = true, .host = "h", .path = "/a%20b/c"}},
      {"https://u:p@h",
       {.scheme = "https", .hasAuthority = true, .hasUser = true, .user = "u:p", .host = "h"}},
      {"https://@h", {.scheme = "https", .hasAuthority = true, .hasUser = true, .host = "h"}},
      {"https://h?", {.scheme = "https", .hasAuthority = true, .host = "h", .hasQuery = true}},
      {"https://h#", {.scheme = "https", .hasAuthority = true, .host = "h", .hasFragment = true}},
      {"https://h?a=1&b#f",
       {.scheme = "https",
        .hasAuthority = true,
        .host = "h",
        .hasQuery = true,
        .query = "a=1&b",
        .hasFragment = true,
        .fragment = "f"}},
      {"http://[::ffff:10.0.0.1]:80/x",
       {.scheme = "http",
        .hasAuthority = true,
        .host = "::ffff:10.0.0.1",
        .hasPort = true,
        .port = "80",
        .path = "/x"}},
      {"https://h:", {.scheme = "https", .hasAuthority = true, .host = "h", .hasPort = true}},
      {"mailto:a@b", {.scheme = "mailto", .path = "a@b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParsedURL> got = parseURL(c.text);
    // ASSERT inside the loop ends the whole test at the first case that fails to parse.
    // SCOPED_TRACE names that case.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->hasAuthority, c.want.hasAuthority);
    EXPECT_EQ(got->hasUser, c.want.hasUser);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->hasPort, c.want.hasPort);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->hasQuery, c.want.hasQuery);
    EXPECT_EQ(got->query, c.want.query);
    EXPECT_EQ(got->hasFragment, c.want.hasFragment);
    EXPECT_EQ(got->fragment, c.want.fragment);
    // Serialising gives the text back except for the scheme's case.
    std::string expected = c.text;
    expected.replace(0, got->scheme.size(), got->scheme);
    EXPECT_EQ(serializeURL(*got), expected);
  }
}

TEST(URL, RejectsMalformedText) {
  // The ports "8x", "x8", "8:9" and "-1" hold non-digits, and the next two inputs have no scheme.
  // The rest are a space in the host, a bad percent escape, an unclosed IP-literal bracket and a
  // control character in the path.
  for (const char* text :
       {"https://h:8x/", "https://h:8x", "https://h:x8", "https://h:8:9/", "https://h:-1",
        "example.com", "//example.com", "", "https://exa mple.com", "https://h/%zz",
        "https://[::1/", "https://h/\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseURL(text).error().text(), "invalid_url");
  }
}

TEST(URL, QueryAndPathEscaping) {
  // The sort is byte-wise, so 'A' (0x41) comes before 'a' (0x61). The two "b" pairs keep their
  // given order, "2" before "1". The space in "x y" becomes '+'.
  EXPECT_EQ(encodeQuery({{"b", "2"}, {"a", "x y"}, {"b", "1"}, {"A", "~-._"}}),
            "A=~-._&a=x+y&b=2&b=1");
  // 'é' is two UTF-8 bytes, escaped as %C3%A9. A literal '+' becomes %2B so that it cannot be read
  // back as a space.
  EXPECT_EQ(encodeQuery({{"k/é", "a+b&c=d%"}}), "k%2F%C3%A9=a%2Bb%26c%3Dd%25");
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"", ""}}), "=");
  // "/" becomes %2F, so the text stays one segment. The dots stay as they are, and "?" and "#" are
  // escaped.
  EXPECT_EQ(pathEscape("task 1/../x?y#z"), "task%201%2F..%2Fx%3Fy%23z");
  EXPECT_EQ(pathEscape("Az09-._~"), "Az09-._~");
}

}  // namespace
}  // namespace bridge
