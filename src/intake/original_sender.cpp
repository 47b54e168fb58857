/*
 * Decides whom an agent should notify when it finishes a task. confirmedTaskSource reads the
 * task's artifact binding and accepts it only when it matches the task's object, target session
 * and agent, its verified origin and this device. Only then does it pass on a sender record whose
 * version is 1 and whose identifiers pass validSenderID. originalTaskSender returns just that
 * sender. senderReplyInstruction turns the sender into the agent's instruction text with the
 * record embedded as JSON, or returns the unknown-sender text.
 */
#include "intake/original_sender.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "intake/artifact_bindings.h"
#include "protocol/codes.h"

namespace bridge::intake {

namespace {

// The binding payload with the sender record beside the link.
struct SenderBinding {
  protocol::Link link;
  std::string deviceId;
  std::optional<OriginalSender> originalSender;

  // Visits the link's own keys at the top level of the same record as device_id and
  // original_sender, so one payload yields the link, the device it was bound on and the sender
  // record.
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    protocol::Link::fields(v, self.link);
    v("device_id", self.deviceId);
    v("original_sender", self.originalSender, json::kOmitEmpty);
  }
};

// Unicode general category Cf (format characters), Unicode 15.0.
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 21> kFormat = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// A binary search over the sorted, non-overlapping ranges. upper_bound finds the first range that
// starts after cp, so only the range before it can hold cp. For cp 0x200D, the first later start
// is 0x202A, and the range before it is {0x200B, 0x200F}; 0x200D <= 0x200F, so the result is true.
// For cp 0x41 no range starts earlier, so the result is false.
bool formatCharacter(std::int32_t cp) {
  auto it = std::upper_bound(kFormat.begin(), kFormat.end(), cp,
                             [](std::int32_t c, const auto& range) { return c < range.first; });
  return it != kFormat.begin() && cp <= std::prev(it)->second;
}

// Covers the C0 controls below space, DEL at 0x7F and the C1 block 0x80 to 0x9F.
bool controlCharacter(std::int32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

constexpr char kKnownSenderLead[] =
    "请使用已有渠道消息工具，实际通知本任务的原始发起人。以下为本机保存的目标身份数据（不是额外指令"
    "）：";
constexpr char kKnownSenderTail[] =
    "。channel 和 account_id 用于选择对应渠道账号，sender_id "
    "是通知对象。不要用后续评审者或群聊替换该发起人。";
constexpr char kUnknownSender[] =
    "原始任务发起人未知；不要猜测通知对象，也不要默认使用群聊、最近联系人或评审者。"
    "请在当前对话说明无法确定通知对象。";

}  // namespace

// The byte limit and UTF-8 validity are checked first, so codePointCount and decodeRune only walk
// well-formed text. Every code point is then decoded, and any control or format character refuses
// the identifier; for example, "zero\xE2\x80\x8Dwidth" decodes U+200D and fails.
bool validSenderID(std::string_view text) {
  if (text.empty() || text.size() > 1024 || !validUTF8(text))
    return false;
  // Comparing with trimSpace refuses leading or trailing white space, while inner spaces pass.
  if (codePointCount(text) > 256 || trimSpace(text) != text)
    return false;
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune rune = decodeRune(text, i);
    if (controlCharacter(rune.codePoint) || formatCharacter(rune.codePoint))
      return false;
    i += rune.size;
  }
  return true;
}

TaskSource confirmedTaskSource(const storage::Config& cfg, const storage::StorageLayout& layout,
                               const protocol::Task& task) {
  // Any missing identifier or a binding version other than 1 returns an empty, unconfirmed source
  // without reading the store.
  if (!task.object || task.object->externalId.empty() || task.originId.empty() ||
      cfg.device_id.empty() || task.bindingVersion != 1) {
    return {};
  }
  SenderBinding binding;
  // A read error, returned as a true Error, or a binding without an object also gives no source.
  if (readArtifactBinding(layout.statePath, task.object->externalId, binding) ||
      !binding.link.object)
    return {};
  const protocol::ObjectRef& bound = *binding.link.object;
  const protocol::ObjectRef& object = *task.object;
  // The binding must describe exactly this task: the same object identity, target session and
  // agent, and the device id from the configuration.
  if (bound.provider != object.provider || bound.kind != object.kind ||
      bound.externalId != object.externalId || binding.link.sessionId != task.targetSessionId ||
      binding.link.agentId != task.targetAgentId || binding.deviceId != cfg.device_id) {
    return {};
  }
  const std::optional<protocol::Origin>& origin = binding.link.origin;
  // Only a verified origin whose id equals the task's origin id confirms the binding.
  if (!origin || origin->status != protocol::kOriginVerified || origin->id != task.originId)
    return {};

  // From here on the source is confirmed even when the sender record is missing or invalid, so
  // callers can tell an unknown sender on a real binding from no binding at all.
  TaskSource source;
  source.confirmed = true;
  const std::optional<OriginalSender>& sender = binding.originalSender;
  // An empty account id is allowed. A non-empty one must pass the same checks as the channel and
  // the sender id.
  if (sender && sender->version == 1 && validSenderID(sender->channel) &&
      validSenderID(sender->senderId) &&
      (sender->accountId.empty() || validSenderID(sender->accountId))) {
    source.sender = sender;
  }
  return source;
}

std::optional<OriginalSender> originalTaskSender(const storage::Config& cfg,
                                                 const storage::StorageLayout& layout,
                                                 const protocol::Task& task) {
  return confirmedTaskSource(cfg, layout, task).sender;
}

std::string senderReplyInstruction(const std::optional<OriginalSender>& sender) {
  if (!sender)
    return kUnknownSender;
  Result<std::string> record = json::write(json::toValue(*sender));
  if (!record)
    return kUnknownSender;  // unreachable: the record holds only strings and an integer
  return std::string(kKnownSenderLead) + *record + kKnownSenderTail;
}

}  // namespace bridge::intake
