/*
 * Checks a Google Docs comment handoff against its task's artifact and rewrites the task's message
 * into a prepared record. The message is decoded into a GoogleDocsReference and must pass
 * fitsTask. A local copy is then normalised to version 3, with the thread in comment_id. The
 * handling rule is read next, and only then is the task changed, through setPreparedMessage, so
 * any earlier refusal leaves the message as it was.
 */
#include "intake/google_docs_feedback.h"

#include <re2/re2.h>

#include "base/text.h"
#include "intake/agent_rules.h"
#include "intake/artifact_identity.h"
#include "intake/prepared_message.h"
#include "protocol/codes.h"

namespace bridge::intake {

namespace {

const RE2& googlePostID() {
  // Anchored at both ends, so PartialMatch acts as a full match: 1 to 160 characters of letters,
  // digits, '_', '.', '~' or '-'. For example "a/b", an empty id and a 161-character id all fail.
  static const RE2 re("^[A-Za-z0-9_.~-]{1,160}$");
  return re;
}

bool validPostID(std::string_view id) {
  return validUTF8(id) && RE2::PartialMatch(re2::StringPiece(id.data(), id.size()), googlePostID());
}

// The path word of the file's editor, or empty for a kind that has no comment feedback.
std::string_view pathWord(std::string_view kind) {
  if (kind == "document")
    return "document";
  if (kind == "spreadsheet")
    return "spreadsheets";
  if (kind == "presentation")
    return "presentation";
  return {};
}

bool fitsTask(const storage::Config& cfg, const GoogleDocsReference& ref,
              const protocol::Task& task) {
  // Only versions 1 to 3 pass, with the feedback switched on and a binding-version-1 task whose
  // object is a valid Google artifact.
  if (ref.type != protocol::kKindGoogleDocsComment || ref.version < 1 || ref.version > 3 ||
      !cfg.google_docs_feedback || task.bindingVersion != 1 || !validArtifactObject(task.object) ||
      protocol::decodeProvider(task.object) != protocol::Provider::kGoogle) {
    return false;
  }
  const protocol::ObjectRef& object = *task.object;
  if (ref.documentId != object.nativeId || ref.url != object.url)
    return false;
  // For version 1, both comment_id and discussion_id (through threadID) must be valid ids, so an
  // empty discussion_id fails the one-character minimum.
  if (!validPostID(ref.commentId) || !validPostID(threadID(ref)))
    return false;
  if (ref.occurredAt <= 0 || (ref.action != "created" && ref.action != "edited"))
    return false;
  const std::string_view word = pathWord(object.kind);
  return !word.empty() && ref.url == "https://" + std::string(hosts::kGoogleDocs) + "/" +
                                         std::string(word) + "/d/" + ref.documentId + "/edit";
}

}  // namespace

std::string threadID(const GoogleDocsReference& ref) {
  return ref.version == 1 ? ref.discussionId : ref.commentId;
}

Error prepareGoogleDocsFeedback(const storage::Config& cfg, const storage::StorageLayout& layout,
                                protocol::Task& task) {
  GoogleDocsReference ref;
  if (json::decode(task.message, ref) || !fitsTask(cfg, ref, task))
    return Error(kInvalidGoogleDocsFeedback);

  // The thread id moves into comment_id. The cleared discussion_id is left out of the output
  // because of kOmitEmpty.
  ref.commentId = threadID(ref);
  ref.discussionId.clear();
  ref.version = 3;

  // The rule is read only after validation, so a bad reference reports the invalid-feedback code
  // even when the rules file is also broken.
  Result<HandlingRule> rule = handlingRule(layout, {"google/all/comment"}, kGoogleRuleReadFailed);
  if (!rule)
    return Error::wrap(kGoogleRuleReadFailed,
                       rule.error());  // the cause tells the file's fault from the disk's

  json::Value prepared = json::Value::record();
  prepared.set("type", json::Value::string(ref.type));
  prepared.set("reference", json::toValue(ref));
  prepared.set("instruction", json::Value::string(std::string(kGoogleDocsInstruction)));
  prepared.set("rule", json::Value::string(rule->text));
  prepared.set("rule_revision", json::Value::integer(rule->revision));
  return setPreparedMessage(task, prepared);
}

}  // namespace bridge::intake
