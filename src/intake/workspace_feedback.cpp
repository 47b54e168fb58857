/*
 * Checks a collaboration comment relayed in a task's message against the task's bound artifact,
 * then rewrites the message for the agent. prepareCollaborationPush runs a fixed chain of gates:
 * binding and artifact validity, the provider's config switch, a size cap, a typed decode,
 * agreement with the task, the URL rules of validWorkspaceURL and the id forms of
 * validWorkspaceReplyID. It then reads the raw message a second time to keep `position` exactly as
 * sent. Each refusal returns before the task is modified. The regular expressions are
 * function-local statics, compiled on first use and then shared.
 */
#include "intake/workspace_feedback.h"

#include <re2/re2.h>

#include "base/text.h"
#include "base/url.h"
#include "intake/artifact_identity.h"
#include "intake/prepared_message.h"

namespace bridge::intake {

using protocol::Provider;

namespace {

constexpr std::size_t kMaxMessageBytes = 120000;
constexpr std::size_t kMaxURLBytes = 2048;

// Text that is not valid UTF-8 is refused before matching. The patterns are anchored with ^ and $,
// so a partial match is in effect a full match. When `capture` is given, it receives the first
// group.
bool search(const RE2& pattern, std::string_view text, std::string* capture = nullptr) {
  if (!validUTF8(text))
    return false;
  re2::StringPiece piece(text.data(), text.size());
  return capture ? RE2::PartialMatch(piece, pattern, capture) : RE2::PartialMatch(piece, pattern);
}

const RE2& collaborationEventID() {
  // Accepts 1 to 384 characters from this set, so an id such as "evt 1" fails on the space.
  static const RE2 re("^[A-Za-z0-9_.:/@+-]{1,384}$");
  return re;
}
const RE2& bitbucketPRURL() {
  // Requires exactly owner/repo/pull-requests/N, with N a positive number without leading zeros.
  // "/team/repo/pull-requests/07", a trailing slash or a missing repo segment all fail.
  static const RE2 re(R"(^/[\w.-]+/[\w.-]+/pull-requests/([1-9][0-9]*)$)");
  return re;
}
// The kWorkspaceID fragment is used twice, but only the second occurrence, the viewed file, is
// captured.
const RE2& frameioViewURL() {
  static const RE2 re("^/project/" + std::string(kWorkspaceID) + "/view/(" +
                      std::string(kWorkspaceID) + ")$");
  return re;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The message's `position` as the exact text it was sent as (a raw value; null when absent). A
// decoded value would come back with its keys sorted, duplicates merged and a null dropped.
struct SentPosition {
  json::Value position;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("position", self.position);
  }
};

}  // namespace

bool isWorkspaceProvider(Provider provider) {
  switch (provider) {
    case Provider::kFigma:
    case Provider::kLinear:
    case Provider::kClickUp:
    case Provider::kBitbucket:
    case Provider::kFrameio:
      return true;
    default:
      return false;
  }
}

bool isBatchWorkspaceProvider(std::string_view provider) {
  const Provider code = protocol::decodeProvider(provider);
  return code == Provider::kClickUp || code == Provider::kBitbucket || code == Provider::kFrameio;
}

bool acceptsWorkspaceFeedback(const storage::Config& cfg, std::string_view provider) {
  // The batch check runs first, so ClickUp, Bitbucket and Frame.io depend only on `batch2_events`,
  // even when `workspace_feedback` is on.
  if (isBatchWorkspaceProvider(provider))
    return cfg.batch2_events;
  const Provider code = protocol::decodeProvider(provider);
  if (code == Provider::kFigma || code == Provider::kLinear)
    return cfg.workspace_feedback;
  return false;
}

bool validWorkspaceReplyID(Provider provider, std::string_view id) {
  switch (provider) {
    case Provider::kFigma:
    case Provider::kClickUp:
    case Provider::kBitbucket:
      return matchesArtifactNumber(id);
    case Provider::kLinear:
    case Provider::kFrameio:
      return matchesNotionNativeID(id);
    default:
      return false;
  }
}

bool validWorkspaceReplyID(std::string_view provider, std::string_view id) {
  return validWorkspaceReplyID(protocol::decodeProvider(provider), id);
}

// The cheap checks run first: the length cap, parsing, then structural refusals. Only after these
// does the per-provider host and path comparison run.
bool validWorkspaceURL(std::string_view address, const protocol::ObjectRef& object) {
  if (address.size() > kMaxURLBytes)
    return false;
  Result<ParsedURL> parsed = parseURL(address);
  if (!parsed)
    return false;
  const ParsedURL& url = *parsed;
  if (url.scheme != "https" || url.hasUser || url.hasPort || url.hasQuery || url.hasFragment)
    return false;
  const std::string& path = url.path;
  const std::string& nativeId = object.nativeId;
  std::string captured;
  switch (protocol::decodeProvider(object.provider)) {
    case Provider::kFigma:
      return url.host == hosts::kFigmaWeb && path == "/design/" + nativeId;
    case Provider::kClickUp:
      return url.host == hosts::kClickUp && path == "/t/" + nativeId;
    case Provider::kBitbucket:
      // The captured number must be the suffix of the native id. For example, the path
      // "/team/repo/pull-requests/7" captures "7", and a native id "<uuid>_7" ends with "_7".
      return url.host == hosts::kBitbucket && search(bitbucketPRURL(), path, &captured) &&
             endsWith(nativeId, "_" + captured);
    case Provider::kFrameio:
      return url.host == hosts::kFrameio && search(frameioViewURL(), path, &captured) &&
             endsWith(nativeId, "_" + captured);
    case Provider::kLinear:
      // For Linear only the host and an "/issue/" segment anywhere in the path are checked; the
      // native id is not compared with the path.
      return url.host == hosts::kLinear && path.find("/issue/") != std::string::npos;
    default:
      return false;
  }
}

Error prepareCollaborationPush(const storage::Config& cfg, protocol::Task& task) {
  const Error invalid(kInvalidCollaborationFeedback);
  if (task.bindingVersion != 1 || !validArtifactObject(task.object))
    return invalid;
  const protocol::ObjectRef& object = *task.object;
  if (!acceptsWorkspaceFeedback(cfg, object.provider))
    return invalid;
  if (task.message.size() > kMaxMessageBytes)
    return invalid;
  CollaborationFeedback feedback;
  // A non-null result from decode is an error, such as malformed JSON or a field of the wrong type
  // like "version":"2".
  if (json::decode(task.message, feedback))
    return invalid;

  if (feedback.version != 2 || feedback.type != protocol::kKindCollaborationPush ||
      feedback.provider != object.provider || feedback.nativeId != object.nativeId) {
    return invalid;
  }
  // The URL must equal the artifact's stored URL byte for byte and must also pass the service
  // rules.
  if (feedback.url != object.url || !validWorkspaceURL(feedback.url, object))
    return invalid;
  if (feedback.occurredAt <= 0 || !search(collaborationEventID(), feedback.sourceEventId) ||
      feedback.sourceEventId != task.sourceEventId) {
    return invalid;
  }
  if (feedback.kind != "comment" || (feedback.action != "created" && feedback.action != "edited") ||
      !validWorkspaceReplyID(feedback.provider, feedback.id)) {
    return invalid;
  }
  if (!feedback.parent.empty() && !validWorkspaceReplyID(feedback.provider, feedback.parent))
    return invalid;
  // A body made only of white space is refused. Any field changes are also refused, so edits that
  // carry `fields` never pass.
  if (trimSpace(feedback.body).empty() || !feedback.changes.empty())
    return invalid;

  // A reply is threaded under its parent; a top-level comment starts its own discussion under its
  // own id.
  feedback.discussionId = feedback.parent.empty() ? feedback.id : feedback.parent;
  // The shallow parse keeps each member's raw text, so `position` keeps its key order, duplicates,
  // number spelling and escapes instead of the normalized form that decode produced.
  Result<json::Value> sent = json::parseShallow(task.message);
  SentPosition carried;
  if (!sent || json::fromValue(*sent, carried))
    return invalid;
  feedback.position = std::move(carried.position);

  // Members are written in this order, so the prepared text is type, then reference, then
  // instruction.
  json::Value prepared = json::Value::record();
  prepared.set("type", json::Value::string(feedback.type));
  prepared.set("reference", json::toValue(feedback));
  prepared.set("instruction", json::Value::string(std::string(kCollaborationInstruction)));
  return setPreparedMessage(task, prepared);
}

}  // namespace bridge::intake
