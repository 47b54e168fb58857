#include "base/url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"

namespace bridge {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void escapeInto(std::string& out, std::string_view text, bool plusForSpace) {
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plusForSpace) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// Whether `c` may stand unescaped in a path (`inPath`) or in a query or fragment. "%" counts as
// allowed: an escape already written is kept, and a malformed one is left for the parser.
bool allowedRaw(unsigned char c, bool inPath) {
  if (unreserved(c))
    return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '%':
      return true;
    case '?':
      return !inPath;
    default:
      return false;
  }
}

// Where the path starts: after "scheme:" and, when "//" follows, after the authority. npos
// when the text has no scheme.
std::size_t pathStart(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::string_view::npos;
  std::size_t at = colon + 1;
  if (text.substr(at, 2) != "//")
    return at;
  std::size_t end = text.find_first_of("/?#", at + 2);
  return end == std::string_view::npos ? text.size() : end;
}

std::string toStd(boost::core::string_view view) {
  return std::string(view.data(), view.size());
}

}  // namespace

Result<ParsedURL> parseURL(std::string_view text) {
  const Error invalid("invalid_url");
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed)
    return invalid;
  const boost::urls::url_view& view = *parsed;
  ParsedURL url;
  url.scheme = toLowerASCII(toStd(view.scheme()));
  url.hasAuthority = view.has_authority();
  url.hasUser = view.has_userinfo();
  url.user = toStd(view.encoded_userinfo());
  url.host = toStd(view.encoded_host_address());
  url.hasPort = view.has_port();
  url.port = toStd(view.port());
  url.path = toStd(view.encoded_path());
  url.hasQuery = view.has_query();
  url.query = toStd(view.encoded_query());
  url.hasFragment = view.has_fragment();
  url.fragment = toStd(view.encoded_fragment());
  // Boost.URL 1.81 accepts "https://h:8x/" by reading part of a bad port as path; a port is
  // digits only, and a path that follows an authority must start with "/".
  if (url.port.find_first_not_of("0123456789") != std::string::npos)
    return invalid;
  if (url.hasAuthority && !url.path.empty() && url.path[0] != '/')
    return invalid;
  // The parts must account for the whole text, or something was silently reinterpreted.
  if (serializeURL(url).size() != text.size())
    return invalid;
  return url;
}

Result<ParsedURL> parseLenientURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return Error("invalid_url");
  }
  std::size_t start = pathStart(text);
  if (start == std::string_view::npos)
    return parseURL(text);
  std::string escaped(text.substr(0, start));
  enum class Part { kPath, kQuery, kFragment } part = Part::kPath;
  for (unsigned char c : text.substr(start)) {
    if (c == '?' && part == Part::kPath) {
      part = Part::kQuery;
    } else if (c == '#' && part != Part::kFragment) {
      part = Part::kFragment;
    } else if (!allowedRaw(c, part == Part::kPath)) {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 0xF]);
      continue;
    }
    escaped.push_back(static_cast<char>(c));
  }
  return parseURL(escaped);
}

std::string serializeURL(const ParsedURL& url) {
  std::string out = url.scheme + ":";
  if (url.hasAuthority) {
    out += "//";
    if (url.hasUser)
      out += url.user + "@";
    if (url.host.find(':') != std::string::npos) {
      out += "[" + url.host + "]";
    } else {
      out += url.host;
    }
    if (url.hasPort)
      out += ":" + url.port;
  }
  out += url.path;
  if (url.hasQuery)
    out += "?" + url.query;
  if (url.hasFragment)
    out += "#" + url.fragment;
  return out;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty())
      out.push_back('&');
    escapeInto(out, key, true);
    out.push_back('=');
    escapeInto(out, value, true);
  }
  return out;
}

std::string pathEscape(std::string_view segment) {
  std::string out;
  escapeInto(out, segment, false);
  return out;
}

}  // namespace bridge
