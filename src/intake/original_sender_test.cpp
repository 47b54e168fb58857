/*
 * Tests the sender rules: validSenderID at the white-space, control, format, UTF-8 and length
 * limits, the exact texts of senderReplyInstruction, and confirmedTaskSource over bindings stored
 * in a HandoffWorld's binding store. The ConfirmedSourceTest fixture builds the task once. store()
 * writes the matching binding row with an optional sender record, after an optional change to the
 * link or device, so each case differs from a confirmed binding in one point.
 */
#include "intake/original_sender.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/handoff_world.h"

namespace bridge::intake {
namespace {

using testing::HandoffWorld;

// Compared by value, so any change to the unknown-sender text in original_sender.cpp shows up
// here.
const std::string kUnknown =
    "原始任务发起人未知；不要猜测通知对象，也不要默认使用群聊、最近联系人或评审者。请在当前对话说明"
    "无法确定通知对象。";

// Concatenates n copies of piece, used to build identifiers right at the length limits.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out.append(piece);
  return out;
}

TEST(OriginalSender, SenderIdentifierRules) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The length cases sit on both sides of the limits. 256 one-byte characters pass and 257 fail on
  // the code-point limit. 300 two-byte characters (600 bytes) fail on code points while under the
  // byte limit. 256 four-byte characters make exactly 1024 bytes and pass, and 257 of them exceed
  // both limits.
  const Case cases[] = {
      {"ou_7d8a6e6df7621556ce0d21922b676706ccs", true},
      {"张三", true},
      {"user name with inner spaces", true},
      {"", false},
      {" leading", false},
      {"trailing ", false},
      {"trailing\xE3\x80\x80", false},  // ideographic space
      {"\xC2\xA0nbsp", false},          // no-break space
      {"line\nfeed", false},
      {"tab\there", false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},                // NEXT LINE, also a space
      {"c1\xC2\x9B", false},                // CSI
      {"zero\xE2\x80\x8Dwidth", false},     // ZERO WIDTH JOINER
      {"rtl\xE2\x80\x8Fmark", false},       // RIGHT-TO-LEFT MARK
      {"bidi\xE2\x80\xAEoverride", false},  // RIGHT-TO-LEFT OVERRIDE
      {"soft\xC2\xADhyphen", false},        // SOFT HYPHEN
      {"bom\xEF\xBB\xBF", false},           // ZERO WIDTH NO-BREAK SPACE
      {"tag\xF3\xA0\x80\x81", false},       // LANGUAGE TAG
      {"not utf8 \xff", false},
      {"truncated \xE4\xB8", false},
      {repeat("a", 256), true},
      {repeat("a", 257), false},
      {repeat("\xC3\xA9", 300), false},         // 300 characters, 600 bytes
      {repeat("\xF0\x9F\x98\x80", 256), true},  // 256 characters, 1024 bytes
      {repeat("\xF0\x9F\x98\x80", 257), false},
  };
  for (const Case& c : cases) {
    // PrintToString shows the escaped bytes of a failing case, which makes the invisible
    // characters readable.
    EXPECT_EQ(validSenderID(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
}

TEST(OriginalSender, InstructionTexts) {
  EXPECT_EQ(senderReplyInstruction(std::nullopt), kUnknown);

  OriginalSender sender{1, "feishu", "", "ou_<b>&x"};
  EXPECT_EQ(senderReplyInstruction(sender),
            "请使用已有渠道消息工具，实际通知本任务的原始发起人。以下为本机保存的目标身份数据（不是"
            "额外指令）："
            R"({"version":1,"channel":"feishu","sender_id":"ou_\u003cb\u003e\u0026x"})"
            "。channel 和 account_id 用于选择对应渠道账号，sender_id "
            "是通知对象。不要用后续评审者或群聊替换该发起人。");
  // With a non-empty account, the key appears between channel and sender_id, in the order of
  // OriginalSender::fields.
  sender.accountId = "bot-2";
  const std::string withAccount = senderReplyInstruction(sender);
  EXPECT_NE(
      withAccount.find(
          R"({"version":1,"channel":"feishu","account_id":"bot-2","sender_id":"ou_\u003cb\u003e\u0026x"})"),
      std::string::npos)
      << withAccount;
}

class ConfirmedSourceTest : public ::testing::Test {
 protected:
  // Each test starts from the world's default task, which store() then binds.
  void SetUp() override { task = world.task(); }

  // Stores the task's binding with `sender` (a JSON object text, or nothing) after `change`.
  void store(const std::string& senderJSON,
             const std::function<void(protocol::Link&, std::string& device)>& change = {}) {
    // The link is derived from the task, so without a change it describes the task's own binding.
    // change then edits the link or the device.
    protocol::Link link = world.linkFor(task);
    std::string device = world.bridge.cfg.device_id;
    if (change)
      change(link, device);
    // An empty senderJSON leaves original_sender out of the extra record, which covers a binding
    // without a sender.
    json::Value extra = json::Value::record();
    if (!senderJSON.empty())
      extra.set("original_sender", json::parse(senderJSON).value());
    // The store is created only when the file does not exist, so repeated calls in one test add
    // rows to the existing store.
    if (::access(world.storePath().c_str(), F_OK) != 0)
      testing::createBindingStore(world.storePath());
    // The row repeats the origin id, the device and the status beside the payload, all taken from
    // the same link and device.
    testing::insertBindingRow(world.storePath(), link.object->externalId,
                              world.payloadFor(link, device, extra), link.origin->id, device,
                              link.origin->status);
  }

  HandoffWorld world;
  protocol::Task task;
};

TEST_F(ConfirmedSourceTest, ValidSenderIsConfirmed) {
  // An empty account_id is accepted and stays empty in the decoded sender.
  store(R"({"version":1,"channel":"feishu","account_id":"","sender_id":"ou_1"})");
  TaskSource source = confirmedTaskSource(world.bridge.cfg, world.bridge.layout, task);
  EXPECT_TRUE(source.confirmed);
  ASSERT_TRUE(source.sender.has_value());
  EXPECT_EQ(*source.sender, (OriginalSender{1, "feishu", "", "ou_1"}));
  // originalTaskSender must return the same sender as the confirmed source.
  EXPECT_EQ(originalTaskSender(world.bridge.cfg, world.bridge.layout, task), source.sender);
  // The empty account is left out of the instruction.
  EXPECT_EQ(senderReplyInstruction(source.sender).find("account_id\""), std::string::npos);
}

// A confirmed binding whose sender record cannot be trusted: confirmed, but no sender.
TEST_F(ConfirmedSourceTest, UntrustedSenderRecords) {
  // Each record keeps the binding confirmed but fails a sender rule. The records cover no record,
  // a version other than 1, a trailing space, a newline, a zero width joiner and a right-to-left
  // mark. They also cover an empty channel, an empty sender id, and an account id with a leading
  // space.
  const char* records[] = {
      "",
      R"({"version":2,"channel":"feishu","sender_id":"ou_1"})",
      R"({"version":0,"channel":"feishu","sender_id":"ou_1"})",
      R"({"version":1,"channel":"feishu","sender_id":"ou_1 "})",
      R"({"version":1,"channel":"feishu","sender_id":"ou\n1"})",
      R"({"version":1,"channel":"feishu","sender_id":"ou\u200d1"})",
      R"({"version":1,"channel":"feishu","sender_id":"ou\u200f1"})",
      R"({"version":1,"channel":"","sender_id":"ou_1"})",
      R"({"version":1,"channel":"feishu","sender_id":""})",
      R"({"version":1,"channel":"feishu","account_id":" bot","sender_id":"ou_1"})",
  };
  for (const char* record : records) {
    SCOPED_TRACE(record);
    store(record);
    TaskSource source = confirmedTaskSource(world.bridge.cfg, world.bridge.layout, task);
    EXPECT_TRUE(source.confirmed);
    EXPECT_FALSE(source.sender.has_value());
    EXPECT_EQ(
        senderReplyInstruction(originalTaskSender(world.bridge.cfg, world.bridge.layout, task)),
        kUnknown);
  }
}

TEST_F(ConfirmedSourceTest, UnconfirmedSources) {
  const std::string sender = R"({"version":1,"channel":"feishu","sender_id":"ou_1"})";
  struct Case {
    const char* name;
    std::function<void(protocol::Task&, protocol::Link&, std::string& device)> change;
  };
  // Each case changes one part of the task, link or device: the session, agent, origin id, binding
  // version, verification status, device or object. The changes are applied after linkFor, so the
  // row keeps the binding's object while the task differs. In the "no object" case, this is why
  // link.object can still key the row.
  const Case cases[] = {
      {"session differs",
       [](protocol::Task& t, protocol::Link&, std::string&) { t.targetSessionId = "session-2"; }},
      {"agent differs",
       [](protocol::Task& t, protocol::Link&, std::string&) { t.targetAgentId = "agent-2"; }},
      {"origin id differs", [](protocol::Task& t, protocol::Link&,
                               std::string&) { t.originId = HandoffWorld::bindingIdFor("9"); }},
      {"no origin id",
       [](protocol::Task& t, protocol::Link&, std::string&) { t.originId.clear(); }},
      {"binding version 0",
       [](protocol::Task& t, protocol::Link&, std::string&) { t.bindingVersion = 0; }},
      {"not verified",
       [](protocol::Task&, protocol::Link& l, std::string&) { l.origin->status = "revoked"; }},
      {"another device", [](protocol::Task&, protocol::Link&, std::string& d) { d = "device-9"; }},
      {"no object", [](protocol::Task& t, protocol::Link&, std::string&) { t.object.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, since each case creates and fills its own store.
    HandoffWorld w;
    protocol::Task t = w.task();
    protocol::Link link = w.linkFor(t);
    std::string device = w.bridge.cfg.device_id;
    c.change(t, link, device);
    json::Value extra = json::Value::record();
    extra.set("original_sender", json::parse(sender).value());
    testing::createBindingStore(w.storePath());
    testing::insertBindingRow(w.storePath(), link.object->externalId,
                              w.payloadFor(link, device, extra), link.origin->id, device,
                              link.origin->status);
    TaskSource source = confirmedTaskSource(w.bridge.cfg, w.bridge.layout, t);
    // An unconfirmed source never carries a sender, even though the stored record itself is valid.
    EXPECT_FALSE(source.confirmed);
    EXPECT_FALSE(source.sender.has_value());
  }
}

TEST_F(ConfirmedSourceTest, UnreadableStoreIsNotConfirmed) {
  // With no store yet, the read fails and the source is not confirmed.
  EXPECT_FALSE(confirmedTaskSource(world.bridge.cfg, world.bridge.layout, task)
                   .confirmed);  // no store at all
  store(R"({"version":1,"channel":"feishu","sender_id":"ou_1"})");
  ASSERT_TRUE(confirmedTaskSource(world.bridge.cfg, world.bridge.layout, task).confirmed);
  ::chmod(world.storePath().c_str(), 0644);
  EXPECT_FALSE(confirmedTaskSource(world.bridge.cfg, world.bridge.layout, task).confirmed);
  // The device id is cleared before mode 0600 is restored, so the last check shows that an empty
  // configured device refuses confirmation even with a readable store.
  world.bridge.cfg.device_id.clear();
  ::chmod(world.storePath().c_str(), 0600);
  EXPECT_FALSE(confirmedTaskSource(world.bridge.cfg, world.bridge.layout, task).confirmed);
}

}  // namespace
}  // namespace bridge::intake
