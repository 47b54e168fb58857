#pragma once

// Artifact identities: the canonical text that names one pull request, document, design file,
// task or issue on an outside service, and the rules an ObjectRef must satisfy to name a valid
// artifact. The desktop client, the collaboration service and the bridge all build the same
// text "artifact:v1:<provider>:<instance>:<kind>:<native id>".

#include <optional>
#include <string>
#include <string_view>

#include "protocol/records.h"

namespace bridge::intake {

// The host names of the services, in one place. They must be the exact strings that the
// desktop client and the collaboration service put into artifact identities.
namespace hosts {
inline constexpr std::string_view kGitHub = "github.com";
inline constexpr std::string_view kGitee = "gitee.com";
inline constexpr std::string_view kBitbucket = "bitbucket.org";
inline constexpr std::string_view kFeishuOpen = "open.feishu.cn";
inline constexpr std::string_view kLarkOpen = "open.larksuite.com";
inline constexpr std::string_view kNotionAPI = "api.notion.com";
inline constexpr std::string_view kNotionWeb = "www.notion.so";
inline constexpr std::string_view kGoogleDocs = "docs.google.com";
// Figma: the identity uses the bare registered domain, web addresses the "www" host.
inline constexpr std::string_view kFigma = "figma.com";
inline constexpr std::string_view kFigmaWeb = "www.figma.com";
inline constexpr std::string_view kLinear = "linear.app";
inline constexpr std::string_view kClickUp = "app.clickup.com";
inline constexpr std::string_view kFrameio = "next.frame.io";
// The open-platform base URLs of Feishu and Lark.
inline constexpr std::string_view kFeishuOpenBase = "https://open.feishu.cn";
inline constexpr std::string_view kLarkOpenBase = "https://open.larksuite.com";
}  // namespace hosts

// The unanchored lower-case UUID from which the anchored forms are built.
inline constexpr std::string_view kWorkspaceID = "[a-f0-9]{8}(?:-[a-f0-9]{4}){3}-[a-f0-9]{12}";

// Whole-value matches of the native-id forms shared with other modules.
bool matchesArtifactToken(std::string_view text);   // ^[A-Za-z0-9_-]{1,128}$
bool matchesArtifactNumber(std::string_view text);  // ^[1-9][0-9]{0,39}$
bool matchesNotionNativeID(std::string_view text);  // a lower-case UUID

// "artifact:v1:" + provider + ":" + instance + ":" + kind + ":" + nativeId, joined as they are.
std::string artifactExternalID(std::string_view provider, std::string_view instance,
                               std::string_view kind, std::string_view nativeId);

// True when `object` is present, has identity version 1, its provider, instance, kind and native
// id form one row of the identity table, and its externalId is exactly the canonical text.
bool validArtifactObject(const std::optional<protocol::ObjectRef>& object);

// True for the URL of a GitLab instance: https with any host, or http with a local host (a
// private, loopback or 100.64.0.0/10 address, a single lower-case label, or a name under .test,
// .internal, .localhost, .local, .lan or .home.arpa); no user information, query or fragment, no
// trailing "/", and written exactly as its parsed form serialises.
bool validGitlabInstance(std::string_view text);

}  // namespace bridge::intake
