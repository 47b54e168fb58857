// URLs from outside (the service origin, push tickets, links, GitLab instances). Whatever the
// reader accepts writes back to text that reads again and writes the same; an accepted GitLab
// instance is exactly its own written form; a push endpoint is a wss URL ending in "/connect";
// the escapers keep only unreserved bytes and percent escapes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/url.h"
#include "fuzz_support.h"
#include "intake/artifact_identity.h"
#include "push/push.h"

namespace {

using bridge::fuzz::check;

bool escapedOnly(std::string_view text, bool plusForSpace) {
  for (char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' || c == '-';
    if (!unreserved && c != '%' && !(plusForSpace && (c == '+' || c == '=' || c == '&')))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = bridge::fuzz::asText(data, size);

  bridge::Result<bridge::ParsedURL> parsed = bridge::parseURL(text);
  if (parsed) {
    std::string written = bridge::serializeURL(*parsed);
    bridge::Result<bridge::ParsedURL> again = bridge::parseURL(written);
    check(again.ok(), "a written URL reads again");
    check(bridge::serializeURL(*again) == written, "a written URL writes the same again");
  }

  if (bridge::intake::validGitlabInstance(text)) {
    check(parsed.ok() && bridge::serializeURL(*parsed) == text,
          "a GitLab instance is written exactly as it reads");
    check(parsed->scheme == "https" || parsed->scheme == "http",
          "a GitLab instance is http or https");
    check(!parsed->hasUser && !parsed->hasQuery && !parsed->hasFragment,
          "a GitLab instance has no user, query or fragment");
  }

  bridge::Result<std::string> endpoint = bridge::push::pushEndpoint(text);
  if (endpoint) {
    bridge::Result<bridge::ParsedURL> wss = bridge::parseURL(*endpoint);
    check(wss.ok() && wss->scheme == "wss" && wss->path == "/connect" && !wss->hasUser,
          "a push endpoint is a wss URL with the path /connect");
  }

  check(escapedOnly(bridge::pathEscape(text), false), "a path segment is escaped");
  check(
      escapedOnly(bridge::encodeQuery({{std::string(text), std::string(text)}, {"k", "v"}}), true),
      "a query is escaped");
  return 0;
}
