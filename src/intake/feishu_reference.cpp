/*
 * Checks a Feishu or Lark comment reference against the task's artifact and rewrites the message
 * into a prepared record. The platform is Feishu unless the type is Lark, which also limits the
 * file types. fitsTask then checks the ids, action, provider, kind and versions. The handling rule
 * is looked up by kind first, then by "all". The instruction's platform name is swapped for Lark
 * references.
 */
#include "intake/feishu_reference.h"

#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"
#include "intake/agent_rules.h"
#include "intake/original_sender.h"
#include "intake/prepared_message.h"
#include "protocol/codes.h"

namespace bridge::intake {

namespace {

// Patterns are anchored, so this is a whole-string match, and only after the text is valid UTF-8.
bool search(const RE2& pattern, std::string_view text) {
  return validUTF8(text) && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

const RE2& feishuNativeID() {
  // Comment and reply ids are 1 to 32 digits, so 33 digits or a letter fails.
  static const RE2 re("^[0-9]{1,32}$");
  return re;
}
const RE2& feishuFileToken() {
  static const RE2 re("^[A-Za-z0-9_-]{1,128}$");
  return re;
}

// Which platform a reference is on: its provider name in identities and rule keys, and the name
// the instruction uses.
struct Platform {
  std::string provider;
  std::string_view name;
};

// Copies the text between matches and puts `to` in place of each `from`. For example, "a-b-c" with
// "-" to "+" gives "a+b+c".
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

bool fitsTask(const FeishuReference& ref, const Platform& platform, const protocol::Task& task) {
  const bool knownType =
      ref.type == protocol::kKindFeishuComment || ref.type == protocol::kKindLarkComment;
  // The version must be 2. Both the comment id and the reply id must match the digit pattern, so
  // an empty reply id fails.
  if (!knownType || ref.version != 2 || !search(feishuNativeID(), ref.commentId) ||
      !search(feishuNativeID(), ref.replyId) || !search(feishuFileToken(), ref.fileToken) ||
      (ref.action != "add_comment" && ref.action != "add_reply")) {
    return false;
  }
  // The provider must match the platform, so a Feishu reference on a Lark object is refused, and
  // so is the reverse.
  if (!task.object || task.object->provider != platform.provider)
    return false;
  const protocol::ObjectRef& object = *task.object;
  // The artifact's native id is the file token itself. Its kind must equal the reference's file
  // type.
  return object.kind == ref.fileType && task.bindingVersion == 1 && object.identityVersion == 1 &&
         object.nativeId == ref.fileToken;
}

}  // namespace

Error prepareFeishuReference(const storage::Config& cfg, const storage::StorageLayout& layout,
                             protocol::Task& task) {
  const Error invalid(kInvalidFeishuReference);
  FeishuReference ref;
  if (json::decode(task.message, ref))
    return invalid;
  // Feishu is the default. Only a Lark-typed reference switches the provider and the name.
  Platform platform{"feishu", kFeishuPlatformName};
  if (ref.type == protocol::kKindLarkComment) {
    // Lark has no slides or whiteboards.
    if (ref.fileType != "docx" && ref.fileType != "sheet" && ref.fileType != "bitable")
      return invalid;
    platform = Platform{"lark", "Lark"};
  }
  if (!fitsTask(ref, platform, task))
    return invalid;

  // The kind-specific key comes first, so "feishu/sheet/comment" wins over "feishu/all/comment".
  Result<HandlingRule> rule = handlingRule(
      layout,
      {platform.provider + "/" + ref.fileType + "/comment", platform.provider + "/all/comment"},
      kFeishuRuleReadFailed);
  if (!rule)
    return Error::wrap(kFeishuRuleReadFailed,
                       rule.error());  // the cause tells the file's fault from the disk's

  // In Lark's instruction, each occurrence of the Feishu platform name is replaced, then the
  // sender instruction is appended after one space.
  const std::string instruction =
      replaceAll(kFeishuInstruction, kFeishuPlatformName, platform.name) + " " +
      senderReplyInstruction(originalTaskSender(cfg, layout, task));
  json::Value prepared = json::Value::record();
  prepared.set("reference", json::Value::raw(task.message));
  prepared.set("type", json::Value::string(ref.type));
  prepared.set("instruction", json::Value::string(instruction));
  // The rule is trimmed before it is stored. In the tests, a leading ideographic space and a
  // trailing newline are removed.
  prepared.set("rule", json::Value::string(trimSpace(rule->text)));
  prepared.set("rule_revision", json::Value::integer(rule->revision));
  // A reference that does not write back is as unusable as one that does not read.
  return setPreparedMessage(task, prepared) ? invalid : Error();
}

}  // namespace bridge::intake
