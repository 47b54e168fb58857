/*
 * Checks that a Gitee or GitLab comment reference in a task's message fits the task's artifact,
 * then rewrites the message into a prepared record for the agent. prepareCodeHostReference decodes
 * the message and passes it to checkedInstruction, which compares version, kind and URL with the
 * task and hands off to the per-host validator. Only a reference that passes both steps leads to
 * reading the handling rule and replacing the message. The regexes are function-local statics,
 * built on first use and shared by every later call.
 */
#include "intake/code_host_reference.h"

#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"
#include "intake/agent_rules.h"
#include "intake/artifact_identity.h"
#include "intake/original_sender.h"
#include "intake/prepared_message.h"
#include "protocol/codes.h"

namespace bridge::intake {

namespace {

// Text that is not valid UTF-8 is refused before RE2 sees it. Both patterns are anchored with ^
// and $, so a partial match here is really a whole-string match.
bool search(const RE2& pattern, std::string_view text) {
  return validUTF8(text) && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

const RE2& codeHostDiscussion() {
  static const RE2 re("^[A-Za-z0-9_-]{1,128}$");
  return re;
}
const RE2& repoSegment() {
  static const RE2 re("^[A-Za-z0-9_.-]+$");
  return re;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "owner/name": exactly two segments of the repository alphabet, neither "." nor "..".
bool validRepoPath(std::string_view repo) {
  // Only the first slash splits the path, so "a/owner/repo" leaves "owner/repo" as the second
  // segment, and its slash is outside the alphabet. A path with no slash, such as "repo", is
  // refused here. The pattern needs at least one character, so an empty segment is refused too.
  const std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos)
    return false;
  for (std::string_view segment : {repo.substr(0, slash), repo.substr(slash + 1)}) {
    if (!search(repoSegment(), segment) || segment == "." || segment == "..")
      return false;
  }
  return true;
}

bool validGiteeReference(const CodeHostReference& ref, const protocol::ObjectRef& object) {
  // The native id is the repository id and the number joined by "_". For example, "123" and "7"
  // must give "123_7". The URL is rebuilt from the host, repo and number and must equal the
  // reference's URL exactly, so a trailing slash or another host fails.
  return object.nativeId == ref.repositoryId + "_" + ref.number &&
         matchesArtifactNumber(ref.commentId) &&
         ref.url ==
             "https://" + std::string(hosts::kGitee) + "/" + ref.repo + "/pulls/" + ref.number &&
         validRepoPath(ref.repo);
}

bool validGitlabReference(const CodeHostReference& ref, const protocol::ObjectRef& object) {
  // The "/" after the instance URL stops a URL that only shares the instance's prefix. The suffix
  // check ties the URL to this MR, so ".../merge_requests/33" fails when the number is "3".
  return object.nativeId == ref.projectId + "_" + ref.number && matchesArtifactNumber(ref.noteId) &&
         search(codeHostDiscussion(), ref.discussionId) && object.instance == ref.instanceUrl &&
         startsWith(ref.url, ref.instanceUrl + "/") &&
         endsWith(ref.url, "/-/merge_requests/" + ref.number);
}

// The instruction text of a reference that fits its artifact, or an empty view.
std::string_view checkedInstruction(const protocol::Task& task, const CodeHostReference& ref) {
  // These checks guard the dereference of task.object below. The type must equal the execution
  // kind, and the URL must equal the artifact's URL.
  if (ref.version != 1 || task.bindingVersion != 1 || !validArtifactObject(task.object) ||
      ref.type != task.executionKind || ref.url != task.object->url) {
    return {};
  }
  const protocol::ObjectRef& object = *task.object;
  const protocol::Provider provider = protocol::decodeProvider(object.provider);
  // The provider and the reference type must agree. A gitlab-typed reference on a Gitee artifact
  // matches neither branch and gets an empty view.
  if (provider == protocol::Provider::kGitee && ref.type == protocol::kKindGiteeComment)
    return validGiteeReference(ref, object) ? kGiteeInstruction : std::string_view{};
  if (provider == protocol::Provider::kGitlab && ref.type == protocol::kKindGitlabComment)
    return validGitlabReference(ref, object) ? kGitlabInstruction : std::string_view{};
  return {};
}

}  // namespace

Error prepareCodeHostReference(const storage::Config& cfg, const storage::StorageLayout& layout,
                               protocol::Task& task) {
  CodeHostReference ref;
  // A non-zero error from decode means the message did not fit the record, for example a version
  // given as text.
  if (json::decode(task.message, ref))
    return Error(kInvalidCodeHostReference);
  const std::string_view instruction = checkedInstruction(task, ref);
  if (instruction.empty())
    return Error(kInvalidCodeHostReference);

  // The single rule key is built from the artifact's provider, for example "gitee/all/comment". A
  // rules-file error is returned as it is, so its own code reaches the caller.
  Result<HandlingRule> rule =
      handlingRule(layout, {task.object->provider + "/all/comment"}, kCodeHostRuleInvalid);
  if (!rule)
    return rule.error();

  // The sender's reply instruction follows the host instruction after one space.
  const std::string sender = senderReplyInstruction(originalTaskSender(cfg, layout, task));
  // The members are set in the order the exact-bytes tests expect in the output.
  json::Value prepared = json::Value::record();
  prepared.set("instruction", json::Value::string(std::string(instruction) + " " + sender));
  prepared.set("reference", json::Value::raw(task.message));
  prepared.set("rule", json::Value::string(rule->text));
  prepared.set("rule_revision", json::Value::integer(rule->revision));
  prepared.set("type", json::Value::string(ref.type));
  return setPreparedMessage(task, prepared);
}

}  // namespace bridge::intake
