#pragma once

// The words of the service's records that decisions are made on: the provider of an artifact,
// decoded once into a code, and the kinds of handoff by name. The words themselves are what is
// stored and sent; a code never replaces them there.

#include <optional>
#include <string_view>

#include "protocol/records.h"

namespace bridge::protocol {

// The outside services an artifact lives on (`ObjectRef::provider`).
enum class Provider {
  kOther,  // empty, or a name this bridge has no rules for
  kGithub,
  kGitlab,
  kGitee,
  kBitbucket,
  kNotion,
  kFeishu,
  kLark,
  kGoogle,
  kFigma,
  kLinear,
  kClickUp,
  kFrameio,
};

// The code of a provider name; names are matched exactly ("GitHub" is kOther).
Provider decodeProvider(std::string_view name);

// The code of the object's provider; kOther without an object.
Provider decodeProvider(const std::optional<ObjectRef>& object);

// The object kinds (`ObjectRef::kind`) that decide how the agent is asked to reply.
inline constexpr char kObjectIssue[] = "issue";        // a GitHub issue, not a pull request
inline constexpr char kObjectDatabase[] = "database";  // a Notion database, not a page

// The status of a verified origin (`Origin::status`).
inline constexpr char kOriginVerified[] = "verified";

// The runtimes a work context names (`WorkContext::runtime`).
inline constexpr char kClaudeCode[] = "claude-code";
inline constexpr char kCodex[] = "codex";
inline constexpr char kHermes[] = "hermes";
inline constexpr char kDeepseekHarness[] = "deepseek-harness";
inline constexpr char kOpencode[] = "opencode";

// The kinds of handoff (`Task::executionKind`, and the `type` of the prepared message).
inline constexpr char kKindReview[] = "review";
inline constexpr char kKindRecord[] = "record";
inline constexpr char kKindGiteeComment[] = "gitee_comment_reference";
inline constexpr char kKindGitlabComment[] = "gitlab_comment_reference";
inline constexpr char kKindFeishuComment[] = "feishu_comment_reference";
inline constexpr char kKindLarkComment[] = "lark_comment_reference";
inline constexpr char kKindNotionComment[] = "notion_comment_reference";
inline constexpr char kKindGoogleDocsComment[] = "google_docs_comment";
inline constexpr char kKindCollaborationPush[] = "collaboration_push";

}  // namespace bridge::protocol
