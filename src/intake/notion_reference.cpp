/*
 * Checks a Notion comment reference, decoded from a handoff's message, against the Notion artifact
 * the handoff is bound to. If it fits, the message is replaced by a prepared record holding the
 * raw reference, the instruction and the user's handling rule. `fitsTask` checks the reference
 * type and version, the binding and provider, the canonical URLs, the identifiers, and how the
 * page relates to the bound page or database. `prepareNotionReference` then reads the handling
 * rule and writes the prepared message.
 */
#include "intake/notion_reference.h"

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

const RE2& notionPropertyID() {
  // One to 128 printable ASCII characters, from '!' to '~', so spaces are excluded.
  static const RE2 re("^[!-~]{1,128}$");
  return re;
}

// "https://" + the public Notion web host + "/" + `id` without its dashes.
std::string notionWebURL(std::string_view id) {
  std::string out = "https://" + std::string(hosts::kNotionWeb) + "/";
  for (char c : id) {
    if (c != '-')
      out += c;
  }
  return out;
}

// Each of the four ids must match the Notion native-id pattern. Version 3 needs a database or a
// property. Every other version must carry neither.
bool validIdentifiers(const NotionReference& ref) {
  if (!matchesNotionNativeID(ref.pageId) || !matchesNotionNativeID(ref.blockId) ||
      !matchesNotionNativeID(ref.commentId) || !matchesNotionNativeID(ref.discussionId)) {
    return false;
  }
  // A property id is checked only when present: valid UTF-8 first, then the pattern.
  if (!ref.propertyId.empty() &&
      !(validUTF8(ref.propertyId) && RE2::PartialMatch(ref.propertyId, notionPropertyID()))) {
    return false;
  }
  if (ref.version == 3)
    return !ref.databaseId.empty() || !ref.propertyId.empty();
  return ref.databaseId.empty() && ref.propertyId.empty();
}

bool fitsTask(const NotionReference& ref, const protocol::Task& task) {
  // Only "notion comment" references of version 2 or 3 are accepted.
  if (ref.type != protocol::kKindNotionComment || (ref.version != 2 && ref.version != 3))
    return false;
  if (task.bindingVersion != 1 || !validArtifactObject(task.object) ||
      protocol::decodeProvider(task.object) != protocol::Provider::kNotion) {
    return false;
  }
  const protocol::ObjectRef& object = *task.object;
  // The bound object's URL and the reference's page URL must both be in exactly the canonical form
  // `notionWebURL` builds.
  if (object.url != notionWebURL(object.nativeId) || ref.url != notionWebURL(ref.pageId))
    return false;
  if (!validIdentifiers(ref))
    return false;
  // On a bound database, the reference must name that database and an entry page other than the
  // database itself. On a bound page, it must name that page and no database.
  if (object.kind == protocol::kObjectDatabase)
    return ref.databaseId == object.nativeId && ref.pageId != ref.databaseId;
  return ref.databaseId.empty() && ref.pageId == object.nativeId;
}

}  // namespace

Error prepareNotionReference(const storage::Config& cfg, const storage::StorageLayout& layout,
                             protocol::Task& task) {
  const Error invalid(kInvalidNotionReference);
  NotionReference ref;
  // A decode failure and a reference that does not fit give the same error.
  if (json::decode(task.message, ref) || !fitsTask(ref, task))
    return invalid;

  Result<HandlingRule> rule =
      handlingRule(layout, {"notion/page/comment", "notion/all/comment"}, kNotionRuleReadFailed);
  if (!rule)
    return Error::wrap(kNotionRuleReadFailed,
                       rule.error());  // the cause tells the file's fault from the disk's

  const std::string instruction = std::string(kNotionInstruction) + " " +
                                  senderReplyInstruction(originalTaskSender(cfg, layout, task));
  json::Value prepared = json::Value::record();
  prepared.set("type", json::Value::string(ref.type));
  // The original message text is embedded as raw JSON, so the reference reaches the agent
  // unchanged.
  prepared.set("reference", json::Value::raw(task.message));
  prepared.set("instruction", json::Value::string(instruction));
  prepared.set("rule", json::Value::string(trimSpace(rule->text)));
  prepared.set("rule_revision", json::Value::integer(rule->revision));
  // A reference that does not write back is as unusable as one that does not read.
  return setPreparedMessage(task, prepared) ? invalid : Error();
}

}  // namespace bridge::intake
