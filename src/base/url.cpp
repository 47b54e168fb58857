#include "base/url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"

namespace bridge {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void escapeInto(std::string& out, std::string_view text, bool plusForSpace) {
  static constexpr char kHex[] = "0123456789ABCDEF";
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
