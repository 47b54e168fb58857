#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bridge {

// An absolute URL split into its parts. Every part except the scheme is kept exactly as written
// (percent-encoding included), so that a caller can tell how the text was spelled.
struct ParsedURL {
  std::string scheme{};  // lower-cased
  bool hasAuthority = false;
  bool hasUser = false;
  std::string user{};  // the whole user information, password included
  std::string host{};  // without the brackets of an IP literal
  bool hasPort = false;
  std::string port{};  // digits only; may be empty after a bare ":"
  std::string path{};
  bool hasQuery = false;
  std::string query{};
  bool hasFragment = false;
  std::string fragment{};
};

// Parses an absolute URL (one with a scheme). Fails with "invalid_url" when the text is not a
// URL, when the port holds anything but digits, or when, after an authority, a non-empty path
// does not start with "/".
Result<ParsedURL> parseURL(std::string_view text);

// Parses a URL the way lenient parsers do (browsers, and the peers that show the bridge's
// links): in the path, query and fragment, characters that may not stand there raw (space,
// text outside ASCII, and characters such as "|", "<" or a second "#") are taken as written
// and percent-encoded, each byte as %XX in upper-case hex; the parts come back in that escaped
// form. The scheme and the authority get no such help, so a host holding them is still refused.
// A control character anywhere, or a "%" not followed by two hex digits, fails as in parseURL.
Result<ParsedURL> parseLenientURL(std::string_view text);

// Writes the parts back as URL text (the scheme as stored, i.e. lower-cased).
std::string serializeURL(const ParsedURL& url);

// A query string: pairs sorted by key byte-wise (pairs with equal keys keep their order),
// written "k=v" joined by "&", keys and values escaped with '+' for space, [A-Za-z0-9._~-]
// kept and every other byte as %XX (upper-case hex).
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params);

// Escapes text for use as one path segment: [A-Za-z0-9._~-] kept, every other byte as %XX.
std::string pathEscape(std::string_view segment);

}  // namespace bridge
