/*
 * Decides whether an ObjectRef names a valid artifact and builds its canonical identity text. A
 * fixed table gives each provider an instance rule (one exact host, or the GitLab URL rule), up to
 * five accepted kinds and a native-id pattern. validArtifactObject finds the provider's row,
 * checks the parts against it, and finally requires externalId to equal the text
 * artifactExternalID builds from them. Every pattern test goes through one search helper that
 * rejects invalid UTF-8 and relies on each pattern's own anchors.
 */
#include "intake/artifact_identity.h"

#include <re2/re2.h>

#include <array>

#include "base/ip.h"
#include "base/text.h"
#include "base/url.h"

namespace bridge::intake {

namespace {

// Searches `text` with `pattern` exactly as the pattern is written (its own ^ and $ decide the
// anchoring). Text that is not valid UTF-8 never names anything here.
bool search(const RE2& pattern, std::string_view text) {
  // UTF-8 is checked first, so invalid bytes never match. RE2's "$" matches only at the end of the
  // text, so "42\n" fails the number form.
  return validUTF8(text) && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

const RE2& artifactToken() {
  // 1 to 128 ASCII letters, digits, "_" or "-": "doxcnAbc_12-x" passes, "a.b" does not.
  static const RE2 re("^[A-Za-z0-9_-]{1,128}$");
  return re;
}
const RE2& artifactNumber() {
  // 1 to 40 digits with no leading zero: "42" passes, "0", "042" and 41 nines fail.
  static const RE2 re("^[1-9][0-9]{0,39}$");
  return re;
}
const RE2& figmaFileKey() {
  // 8 to 128 letters and digits only: "AbCd1234" passes, "AbCd123" and "AbCd-1234" fail.
  static const RE2 re("^[A-Za-z0-9]{8,128}$");
  return re;
}
const RE2& codeHostPair() {
  // Two such numbers joined by "_", as in "12_7"; "12" or "0_7" fail.
  static const RE2 re("^[1-9][0-9]{0,39}_[1-9][0-9]{0,39}$");
  return re;
}
const RE2& notionNativeID() {
  static const RE2 re("^" + std::string(kWorkspaceID) + "$");
  return re;
}
const RE2& frameioFile() {
  // Two lower-case UUIDs joined by "_"; a single UUID fails.
  static const RE2 re("^" + std::string(kWorkspaceID) + "_" + std::string(kWorkspaceID) + "$");
  return re;
}
const RE2& bitbucketPR() {
  // A lower-case UUID, "_", then a number with no leading zero.
  static const RE2 re("^" + std::string(kWorkspaceID) + "_[1-9][0-9]{0,39}$");
  return re;
}
const RE2& localGitlabName() {
  // The first branch must match the whole value as one lower-case label that starts and ends with
  // a letter or digit ("git-lab1", but not "gitlab-"). The second needs only a trailing suffix
  // such as ".lan"; "box.arpa" fails because only "home.arpa" is listed.
  static const RE2 re(
      R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?$|\.(test|internal|localhost|local|lan|home\.arpa)$)");
  return re;
}

enum class InstanceRule { kFixedHost, kGitlab };

// One row of the identity table.
struct IdentityRow {
  std::string_view provider;
  // kFixedHost compares the instance with `host` exactly; kGitlab checks it as a GitLab URL and
  // ignores `host`.
  InstanceRule instanceRule;
  std::string_view host;  // for kFixedHost
  // Unused slots stay empty and are skipped when kinds are compared.
  std::array<std::string_view, 5> kinds;
  // Returns the provider's pattern, built on first use.
  const RE2& (*nativeId)();
};

// Built once; providers are matched by exact, case-sensitive name.
const std::array<IdentityRow, 12>& identityTable() {
  static const std::array<IdentityRow, 12> table = {{
      {"github",
       InstanceRule::kFixedHost,
       hosts::kGitHub,
       {"issue", "pull_request"},
       artifactNumber},
      {"gitlab", InstanceRule::kGitlab, {}, {"merge_request"}, codeHostPair},
      {"gitee", InstanceRule::kFixedHost, hosts::kGitee, {"pull_request"}, codeHostPair},
      {"bitbucket", InstanceRule::kFixedHost, hosts::kBitbucket, {"pull_request"}, bitbucketPR},
      {"feishu",
       InstanceRule::kFixedHost,
       hosts::kFeishuOpen,
       {"docx", "sheet", "bitable", "slides", "whiteboard"},
       artifactToken},
      {"lark",
       InstanceRule::kFixedHost,
       hosts::kLarkOpen,
       {"docx", "sheet", "bitable"},
       artifactToken},
      {"notion", InstanceRule::kFixedHost, hosts::kNotionAPI, {"page", "database"}, notionNativeID},
      {"google",
       InstanceRule::kFixedHost,
       hosts::kGoogleDocs,
       {"document", "spreadsheet", "presentation", "form"},
       artifactToken},
      {"figma", InstanceRule::kFixedHost, hosts::kFigma, {"file"}, figmaFileKey},
      {"linear", InstanceRule::kFixedHost, hosts::kLinear, {"issue"}, notionNativeID},
      {"clickup", InstanceRule::kFixedHost, hosts::kClickUp, {"task"}, artifactToken},
      {"frameio", InstanceRule::kFixedHost, hosts::kFrameio, {"file"}, frameioFile},
  }};
  return table;
}

bool localGitlabHost(const std::string& host) {
  // Addresses are classified by range and never reach the name pattern.
  if (std::optional<IPAddress> ip = parseIP(host)) {
    // An IPv4-mapped IPv6 address classifies as its IPv4 address.
    return isPrivate(*ip) || isLoopback(*ip) || isSharedAddressSpace(*ip);
  }
  // Names are judged only by the pattern, with no lookup.
  return search(localGitlabName(), host);
}

}  // namespace

bool matchesArtifactToken(std::string_view text) {
  return search(artifactToken(), text);
}
bool matchesArtifactNumber(std::string_view text) {
  return search(artifactNumber(), text);
}
bool matchesNotionNativeID(std::string_view text) {
  return search(notionNativeID(), text);
}

std::string artifactExternalID(std::string_view provider, std::string_view instance,
                               std::string_view kind, std::string_view nativeId) {
  // Parts are joined unchanged, without escaping: github, github.com, pull_request, 42 give
  // "artifact:v1:github:github.com:pull_request:42".
  std::string out = "artifact:v1:";
  out.append(provider).append(":").append(instance).append(":").append(kind).append(":");
  out.append(nativeId);
  return out;
}

bool validArtifactObject(const std::optional<protocol::ObjectRef>& object) {
  if (!object || object->identityVersion != 1)
    return false;
  // The first row for the provider decides. An unknown provider falls through to false.
  for (const IdentityRow& row : identityTable()) {
    if (row.provider != object->provider)
      continue;
    if (row.instanceRule == InstanceRule::kGitlab ? !validGitlabInstance(object->instance)
                                                  : object->instance != row.host) {
      return false;
    }
    bool kindKnown = false;
    // Empty slots never match, even when the object's kind is empty.
    for (std::string_view kind : row.kinds)
      kindKnown = kindKnown || (!kind.empty() && kind == object->kind);
    if (!kindKnown || !search(row.nativeId(), object->nativeId))
      return false;
    // Checked last: a correct identity with a different or padded externalId is still invalid.
    return object->externalId ==
           artifactExternalID(object->provider, object->instance, object->kind, object->nativeId);
  }
  return false;
}

bool validGitlabInstance(std::string_view text) {
  Result<ParsedURL> parsed = parseURL(text);
  if (!parsed)
    return false;
  const ParsedURL& url = *parsed;
  // A URL without a host, or one carrying user information, a query or a fragment, fails.
  if (url.host.empty() || url.hasUser || url.hasQuery || url.hasFragment)
    return false;
  // A trailing "/" is refused, whether it follows the host or a path such as "/gitlab/".
  if (!text.empty() && text.back() == '/')
    return false;
  // Plain http is allowed only for local hosts; every scheme other than "http" and "https" fails.
  if (url.scheme == "http") {
    if (!localGitlabHost(url.host))
      return false;
  } else if (url.scheme != "https") {
    return false;
  }
  // The text must equal its serialised form, so any spelling the serialiser would rewrite fails.
  return serializeURL(url) == text;
}

}  // namespace bridge::intake
