/*
 * Tests the reply-receipt rules against a CompletionWorld fixture: which reply operations fit a
 * manifest's artifact, how review events match confirmed operations, the exact instruction text
 * given to the agent, and the file lifecycle of manifests and receipts. The fixture tests add
 * batches to the world's store, write manifests with createReplyManifest, place receipt JSON by
 * hand through writePrivate, then call reconcileReplyReceipts or closeUndeliveredReplies and read
 * back both the files and a fresh store snapshot. Order matters within a test: a batch's receipts
 * are consulted only once its manifest exists, and one world is reused across cases, so receipt
 * files are removed or overwritten between them.
 */
#include "replies/reply_receipts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/private_files.h"
#include "support/completion_world.h"

namespace bridge::replies {
namespace {

using batches::OpinionRef;
using delivery::testing::batchID;
using delivery::testing::CompletionWorld;
using delivery::testing::objectOf;
using delivery::testing::reviewMessage;
using delivery::testing::StderrCapture;

// Two distinct lowercase UUIDs, so a case can tell the discussion (kUUID) apart from the reply's
// own native id (kUUID2).
const std::string kUUID = "11111111-2222-3333-4444-555555555555";
const std::string kUUID2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// A parse failure is recorded as a non-fatal expectation that names the text, and an empty
// json::Value is returned, so the case still runs and then fails on its own comparison.
json::Value parsed(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : json::Value();
}

// Publishes through the same private-file path the code under test uses, by rename. The call
// returns an Error that is falsy on success, hence ASSERT_FALSE; an ASSERT in a helper only
// returns from the helper, so the calling test goes on.
void writePrivate(const std::string& path, const std::string& text) {
  ASSERT_FALSE(publishPrivateBytes(path, text, Publish::kRename));
}

// Each row sets the manifest's discussion id and object provider, then checks kind, parent and
// native id together. For "notion", a lowercase UUID native id passes, while "123" or the same
// UUID in upper case fails. For "gitlab", "42" passes and "042" fails. For "gitee", issue_comment
// needs an empty parent. With no object, issue_comment passes with native "5" but not with an
// empty one.
TEST(ReplyOperationValidity, FollowsTheArtifactProvider) {
  struct Case {
    std::string provider;  // "" for no object
    std::string discussion;
    std::string kind, parent, native;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"notion", kUUID, "document_reply", kUUID, kUUID2, true},
      {"notion", kUUID, "document_reply", kUUID, "123", false},
      {"notion", kUUID, "document_reply", kUUID2, kUUID2, false},  // another discussion
      {"notion", kUUID, "issue_comment", kUUID, kUUID2, false},
      {"notion", kUUID, "document_reply", kUUID, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", false},
      {"gitlab", "d_1-x", "document_reply", "d_1-x", "42", true},
      {"gitlab", "d_1-x", "document_reply", "other", "42", false},
      {"gitlab", "d_1-x", "document_reply", "d_1-x", "042", false},
      {"gitlab", "d_1-x", "issue_comment", "d_1-x", "42", false},
      {"gitee", "", "issue_comment", "", "42", true},
      {"gitee", "", "issue_comment", "41", "42", false},
      {"gitee", "", "document_reply", "", "42", false},
      {"figma", "99", "document_reply", "99", "100", true},
      {"figma", "99", "document_reply", "98", "100", false},
      {"figma", "99", "document_reply", "99", kUUID, false},
      {"linear", kUUID, "document_reply", kUUID, kUUID2, true},
      {"linear", kUUID, "document_reply", kUUID, "100", false},
      {"frameio", kUUID, "document_reply", kUUID, kUUID2, true},
      {"bitbucket", "5", "document_reply", "5", "6", true},
      {"github", "", "pull_request_review", "anything", "123", true},
      {"github", "", "issue_comment", "", "12a", false},
      {"google", "", "document_reply", "", "7", true},
      {"", "", "issue_comment", "", "5", true},
      {"", "", "issue_comment", "", "", false},
  };
  for (const Case& c : cases) {
    ReplyManifest m;
    m.discussionId = c.discussion;
    if (!c.provider.empty())
      m.object = objectOf(c.provider, "k", "n");
    // The status is fixed to confirmed and the page left empty, because validity covers only kind,
    // thread and id form.
    ReplyOperation op{"op", c.kind, c.parent, c.native, "confirmed", ""};
    EXPECT_EQ(validReplyOperation(m, op), c.valid)
        << c.provider << " " << c.kind << " parent=" << c.parent << " native=" << c.native;
  }
}

// Ids are compared as text: the event number 123 matches native id "123", and so does the string
// "123", but 123.0 does not, so the number's literal text is used, not its value. A match also
// needs a confirmed status, a nonempty native id and a string event_type equal to the kind. A
// pull_request_review matches only by review_id.
TEST(ReplyEventMatches, ComparesIdsAsText) {
  struct Case {
    std::string name;
    std::string event;
    ReplyOperation op;
    bool matches;
  };
  // Each variant differs from inline123 in one field, so each failing case isolates one rule.
  // inline123 has no parent, and it still matches an event that carries in_reply_to_id 100, so an
  // empty parent is not compared.
  const ReplyOperation inline123{"1", "pull_request_review_comment", "", "123", "confirmed", ""};
  ReplyOperation inReply = inline123;
  // With parent "100" set, the event's in_reply_to_id must be present and equal: 101 or an absent
  // one fails.
  inReply.parentId = "100";
  const ReplyOperation review{"2", "pull_request_review", "", "55", "confirmed", ""};
  ReplyOperation prepared = inline123;
  prepared.status = "prepared";
  ReplyOperation noNative = inline123;
  noNative.nativeId.clear();
  const std::string comment =
      R"({"event_type":"pull_request_review_comment","comment_id":123,"in_reply_to_id":100})";
  const std::vector<Case> cases = {
      {"number equals text", comment, inline123, true},
      {"string id", R"({"event_type":"pull_request_review_comment","comment_id":"123"})", inline123,
       true},
      {"literal kept", R"({"event_type":"pull_request_review_comment","comment_id":123.0})",
       inline123, false},
      {"not confirmed", comment, prepared, false},
      {"no native id", comment, noNative, false},
      {"other kind", R"({"event_type":"issue_comment","comment_id":123})", inline123, false},
      {"kind not a string", R"({"event_type":1,"comment_id":123})", inline123, false},
      {"in reply to the parent", comment, inReply, true},
      {"in reply to another",
       R"({"event_type":"pull_request_review_comment","comment_id":123,"in_reply_to_id":101})",
       inReply, false},
      {"not a reply", R"({"event_type":"pull_request_review_comment","comment_id":123})", inReply,
       false},
      {"review by review_id",
       R"({"event_type":"pull_request_review","review_id":55,"comment_id":56})", review, true},
      {"review never by comment_id",
       R"({"event_type":"pull_request_review","review_id":56,"comment_id":55})", review, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replyEventMatches(parsed(c.event), c.op), c.matches) << c.name;
}

// The fixed parts of the instruction shared by every provider. The per-provider test splices the
// kind sentence between kLead and kMiddle, and the native-id phrase between kMiddle and the start
// of kTail.
const std::string kLead =
    "本轮 batch_id=B1。每次公开回帖前先调用 pivrex_reply(action=prepare, batch_id, operation_key, "
    "kind, parent_id)。operation_key 用本轮稳定且唯一的名称。持久化成功且 can_send=true "
    "才能发送一次。";
const std::string kMiddle =
    "不在正文加入 Pivrex 标记或尾注。发送后调用 pivrex_reply(action=confirm, batch_id, "
    "operation_key, operation_id, native_id)，native_id 填";
const std::string kTail =
    "。发送超时或重复 prepare 返回 can_send=false "
    "时不能重发，先查明原发送结果再补回执。所有回帖结束调用 pivrex_reply(action=complete, "
    "batch_id)。本轮无需回帖也必须 complete。结果不明或缺少回执会暂停本产物后续自动执行。";

// The whole pull-request text is spelled out once. It holds several kind sentences plus the rule
// on which kind fills parent_id, so it pins the exact splice points that the table below relies
// on.
TEST(ReplyReceiptInstructions, WholeTextForAPullRequest) {
  protocol::Task task;
  task.object = objectOf("github", "pull_request", "1");
  EXPECT_EQ(replyReceiptInstructions("B1", task),
            "本轮 batch_id=B1。每次公开回帖前先调用 pivrex_reply(action=prepare, batch_id, "
            "operation_key, kind, parent_id)。operation_key 用本轮稳定且唯一的名称。持久化成功且 "
            "can_send=true 才能发送一次。GitHub PR 总览使用 kind=issue_comment。行内回复使用 "
            "kind=pull_request_review_comment，parent_id 填讨论根评论 ID。提交 Review 使用 "
            "kind=pull_request_review。只有行内回复填写 parent_id。不在正文加入 Pivrex "
            "标记或尾注。发送后调用 pivrex_reply(action=confirm, batch_id, operation_key, "
            "operation_id, native_id)，native_id 填GitHub 返回的新评论或 Review "
            "ID（十进制字符串）。发送超时或重复 prepare 返回 can_send=false "
            "时不能重发，先查明原发送结果再补回执。所有回帖结束调用 pivrex_reply(action=complete, "
            "batch_id)。本轮无需回帖也必须 complete。结果不明或缺少回执会暂停本产物后续自动执行。");
}

// Each row expects kLead + kind sentence + kMiddle + native-id phrase + kTail. The object's
// provider chooses the wording, and with no object the repo does: "feishu/doc" gives the same
// comment_id sentence as the "feishu" and "lark" objects. "google" gets no kind sentence at all
// but still the decimal phrase, and several providers share the generic discussion_id sentence.
TEST(ReplyReceiptInstructions, KindSentenceAndNativeIdByProvider) {
  const std::string decimal = "平台返回的新回复 ID（十进制字符串）";
  const std::string inThread =
      "在原讨论回复使用 kind=document_reply，parent_id 填本次 discussion_id。";
  struct Case {
    std::optional<protocol::ObjectRef> object;
    std::string repo;
    std::string kind, native;
  };
  const std::vector<Case> cases = {
      {objectOf("feishu", "docx", "t"), "",
       "在原评论线程回复使用 kind=document_reply，parent_id 填本次 comment_id。",
       "平台返回的新 reply_id（十进制字符串）"},
      {objectOf("lark", "docx", "t"), "",
       "在原评论线程回复使用 kind=document_reply，parent_id 填本次 comment_id。",
       "平台返回的新 reply_id（十进制字符串）"},
      {std::nullopt, "feishu/doc",
       "在原评论线程回复使用 kind=document_reply，parent_id 填本次 comment_id。",
       "平台返回的新 reply_id（十进制字符串）"},
      {objectOf("gitee", "pull_request", "1_2"), "",
       "在 Gitee PR 总览回复使用 kind=issue_comment，省略 parent_id。", decimal},
      {objectOf("github", "issue", "3"), "",
       "在 GitHub Issue 下回复使用 kind=issue_comment，省略 parent_id。",
       "GitHub 返回的新评论 ID（十进制字符串）"},
      {objectOf("gitlab", "merge_request", "1_2"), "",
       "在 GitLab 原讨论回复使用 kind=document_reply，parent_id 填本次 discussion_id。",
       "GitLab 返回的新 note ID（十进制字符串）"},
      {objectOf("notion", "page", kUUID), "",
       "在 Notion 原讨论回复使用 kind=document_reply，parent_id 填本次 discussion_id。",
       "Notion 返回的新评论 UUID"},
      {objectOf("linear", "issue", kUUID), "", inThread, "Linear 返回的新评论 UUID"},
      {objectOf("figma", "file", "k"), "", inThread, decimal},
      {objectOf("clickup", "task", "k"), "", inThread, decimal},
      {objectOf("frameio", "file", "k"), "", inThread, decimal},
      {objectOf("bitbucket", "pull_request", "k"), "", inThread, decimal},
      {objectOf("google", "document", "d"), "", "", decimal},
  };
  for (const Case& c : cases) {
    protocol::Task task;
    task.object = c.object;
    task.repo = c.repo;
    // The failure message names the provider, or the repo for the case with no object.
    EXPECT_EQ(replyReceiptInstructions("B1", task), kLead + c.kind + kMiddle + c.native + kTail)
        << (c.object ? c.object->provider : c.repo);
  }
}

// One CompletionWorld per test. The helpers build tasks on a pull request whose native id is "7",
// or on a merge request whose message carries a gitlab_comment_reference, and read paths and
// batches back from the world's layout and store.
class ReplyReceiptsTest : public ::testing::Test {
 protected:
  protocol::Task githubTask(const std::string& id, const std::string& message) {
    return world.task(id, message, objectOf("github", "pull_request", "7"));
  }
  protocol::Task gitlabTask(const std::string& id, const std::string& discussion,
                            const std::string& note) {
    // The discussion and note ids are spliced in as JSON strings. Reconciliation reads them from
    // this reference to recognise a member that is the agent's own note.
    std::string message = R"({"instruction":"x","reference":{"type":"gitlab_comment_reference",)"
                          R"("discussion_id":")" +
                          discussion + R"(","note_id":")" + note + R"("},"type":"x"})";
    return world.task(id, message, objectOf("gitlab", "merge_request", "1_2"));
  }
  std::string manifestPath(const std::string& batch) {
    return world.bridge.layout.replyManifestPath(batch);
  }
  std::string receiptPath(const std::string& batch) {
    return world.bridge.layout.replyReceiptPath(batch);
  }
  // Returns a copy taken from a fresh snapshot, so a call made after reconcileReplyReceipts sees
  // the updated store.
  batches::LocalBatch batch(const std::string& id) {
    return world.bridge.batches->snapshot().batches.at(id);
  }

  CompletionWorld world;
};

// The scope, device, session and agent values are the world's defaults. repositoryId comes from
// the task, and prNumber 7 from the object's native id "7".
TEST_F(ReplyReceiptsTest, ManifestIsWrittenOnceAndNeverChanged) {
  const std::string a = batchID('a');
  protocol::Task task = githubTask("t1", "{}");
  task.repositoryId = 99;
  world.addBatch(a, {task}, {}, true);

  ASSERT_FALSE(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(a), task));
  ReplyManifest stored;
  ASSERT_FALSE(readPrivate(manifestPath(a), stored));
  EXPECT_EQ(stored.batchId, a);
  EXPECT_EQ(stored.scope, "scope-1");
  EXPECT_EQ(stored.deviceId, "device-1");
  EXPECT_EQ(stored.sessionId, "s1");
  EXPECT_EQ(stored.agentId, "a1");
  EXPECT_EQ(stored.repositoryId, 99);
  EXPECT_EQ(stored.prNumber, 7);
  ASSERT_TRUE(stored.object);
  EXPECT_EQ(stored.object->provider, "github");
  // Absent thread ids and work context are left out; the object is always written.
  json::Value raw = parsed(intake::testing::readFile(manifestPath(a)));
  EXPECT_EQ(raw.find("discussion_id"), nullptr);
  EXPECT_EQ(raw.find("work_context"), nullptr);

  // The inode recorded here is compared after the repeat call. An equal inode shows that a call
  // with the same content left the file in place rather than publishing it again by rename.
  struct stat before {};
  ASSERT_EQ(::stat(manifestPath(a).c_str(), &before), 0);
  // A batch delivered again after a crash finds the same manifest and goes on.
  EXPECT_FALSE(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(a), task));
  struct stat after {};
  ASSERT_EQ(::stat(manifestPath(a).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Only the target session differs, and that alone makes the content differ from the stored
  // manifest.
  protocol::Task moved = task;
  moved.targetSessionId = "s2";
  EXPECT_EQ(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(a), moved).text(),
            "reply_manifest_mismatch");
  // A manifest written without a version is not the same manifest.
  json::Value noVersion = raw;
  // Every other member is written back unchanged, so only the missing version can cause the
  // mismatch. The version therefore takes part in the comparison even though 1 is its default.
  std::erase_if(noVersion.members(), [](const json::Member& m) { return m.key == "version"; });
  writePrivate(manifestPath(a), *json::write(noVersion));
  EXPECT_EQ(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(a), task).text(),
            "reply_manifest_mismatch");
}

// Each row gives an executionKind and a prepared message, and expects either the thread fields or
// an error code; an error leaves no manifest file. A version 3 Notion reference yields page and
// property ids, while version 2 leaves both empty even though the message carries them. GitLab ids
// with a dot, or 129 characters long, are refused. A figma feedback takes "12" but refuses a UUID,
// while linear takes a UUID.
TEST_F(ReplyReceiptsTest, ManifestThreadsComeFromThePreparedReference) {
  struct Case {
    std::string name;
    std::string provider, kind;
    std::string executionKind;
    std::string message;
    std::string error;  // "" for success
    std::string discussion, page, property;
  };
  const std::string notionV3 = R"({"reference":{"version":3,"page_id":"p-1","property_id":"prop",)"
                               R"("discussion_id":")" +
                               kUUID + R"("}})";
  const std::string notionV2 = R"({"reference":{"version":2,"page_id":"p-1","property_id":"prop",)"
                               R"("discussion_id":")" +
                               kUUID + R"("}})";
  const std::vector<Case> cases = {
      {"notion database", "notion", "database", "notion_comment_reference", notionV3, "", kUUID,
       "p-1", "prop"},
      {"notion page", "notion", "page", "notion_comment_reference", notionV2, "", kUUID, "", ""},
      {"notion upper-case discussion", "notion", "page", "notion_comment_reference",
       R"({"reference":{"version":2,"discussion_id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"}})",
       "invalid_notion_reference", "", "", ""},
      {"notion not json", "notion", "page", "notion_comment_reference", "nope",
       "invalid_notion_reference", "", "", ""},
      {"gitlab", "gitlab", "merge_request", "gitlab_comment_reference",
       R"({"reference":{"discussion_id":"abc_1-2"}})", "", "abc_1-2", "", ""},
      {"gitlab with a dot", "gitlab", "merge_request", "gitlab_comment_reference",
       R"({"reference":{"discussion_id":"a.b"}})", "invalid_gitlab_reference", "", "", ""},
      {"gitlab 129 characters", "gitlab", "merge_request", "gitlab_comment_reference",
       R"({"reference":{"discussion_id":")" + std::string(129, 'a') + R"("}})",
       "invalid_gitlab_reference", "", "", ""},
      {"figma feedback", "figma", "file", "collaboration_push",
       R"({"reference":{"provider":"figma","discussion_id":"12"}})", "", "12", "", ""},
      {"figma feedback with a uuid", "figma", "file", "collaboration_push",
       R"({"reference":{"discussion_id":")" + kUUID + R"("}})", "invalid_collaboration_feedback",
       "", "", ""},
      {"linear feedback", "linear", "issue", "collaboration_push",
       R"({"reference":{"discussion_id":")" + kUUID + R"("}})", "", kUUID, "", ""},
  };
  // Each case gets its own numbered batch so that manifests never collide. The task id uses the
  // batch id from offset 60 on, so it is distinct too.
  std::size_t next = 1;
  for (const Case& c : cases) {
    const std::string id = delivery::testing::numberedBatch(next++);
    protocol::Task task =
        world.task("t-" + id.substr(60), c.message, objectOf(c.provider, c.kind, "n"));
    task.executionKind = c.executionKind;
    world.addBatch(id, {task}, {}, true);
    Error err = createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(id), task);
    EXPECT_EQ(err.text(), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_FALSE(std::filesystem::exists(manifestPath(id))) << c.name;
      continue;
    }
    ReplyManifest stored;
    ASSERT_FALSE(readPrivate(manifestPath(id), stored)) << c.name;
    EXPECT_EQ(stored.discussionId, c.discussion) << c.name;
    EXPECT_EQ(stored.pageId, c.page) << c.name;
    EXPECT_EQ(stored.propertyId, c.property) << c.name;
  }

  // A Google Docs comment gets none.
  const std::string g = batchID('f');
  protocol::Task docs = world.task("g1", "{}", objectOf("google", "document", "d"));
  // No manifest is chosen from executionKind "google_docs_comment": the call succeeds and writes
  // nothing.
  docs.executionKind = "google_docs_comment";
  world.addBatch(g, {docs}, {}, true);
  EXPECT_FALSE(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(g), docs));
  EXPECT_FALSE(std::filesystem::exists(manifestPath(g)));
}

// Batch a is done and batch b waits with one opinion, drawn from t2's issue_comment event 5. No
// receipt operation below has native id 5, so the opinion count stays 1 in every case, and these
// cases exercise only readiness and errors.
TEST_F(ReplyReceiptsTest, EarlierReceiptsDecideWhetherTheNextBatchMayGo) {
  const std::string a = batchID('a');
  const std::string b = batchID('b');
  protocol::Task first = githubTask("t1", reviewMessage({}));
  world.addBatch(a, {first}, {}, false, batches::kPhaseDone);
  const std::string event = R"({"event_type":"issue_comment","action":"created","comment_id":5,)"
                            R"("body":"x"})";
  world.addBatch(b, {githubTask("t2", reviewMessage({event}))}, {OpinionRef{"t2", 0, "k", "f", ""}},
                 false, batches::kPhaseWaiting);

  // Without a manifest the earlier batch was never prepared for delivery: it holds nothing.
  ReconcileResult r =
      reconcileReplyReceipts(world.bridge, batch(b), world.bridge.batches->snapshot());
  EXPECT_TRUE(r.ready);
  EXPECT_FALSE(r.error);

  // Once a has a manifest, it becomes an earlier batch of the scope whose receipts decide whether
  // b may go.
  ASSERT_FALSE(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(a), first));
  struct Case {
    std::string name;
    std::string receipt;  // "" for none
    bool ready;
    std::string error;
  };
  // A shared operation prefix; each case closes it with its own status.
  const std::string op = R"("k1":{"id":"o","kind":"issue_comment","parent_id":"","native_id":"9",)";
  // A missing or incomplete receipt means wait, with no error. A complete receipt with empty
  // operations frees b. A prepared operation, the native id "x9", missing operations, another
  // batch's id, or version 2 each give reply_receipt_invalid and keep b waiting.
  const std::vector<Case> cases = {
      {"no receipt", "", false, ""},
      {"not complete",
       R"({"version":1,"batch_id":")" + a + R"(","complete":false,"operations":{}})", false, ""},
      {"complete without replies",
       R"({"version":1,"batch_id":")" + a + R"(","complete":true,"operations":{}})", true, ""},
      {"prepared operation",
       R"({"version":1,"batch_id":")" + a + R"(","complete":true,"operations":{)" + op +
           R"("status":"prepared"}}})",
       false, "reply_receipt_invalid"},
      {"invalid native id",
       R"({"version":1,"batch_id":")" + a +
           R"(","complete":true,"operations":{"k":{"kind":"issue_comment","native_id":"x9",)"
           R"("status":"confirmed"}}})",
       false, "reply_receipt_invalid"},
      {"no operations", R"({"version":1,"batch_id":")" + a + R"(","complete":true})", false,
       "reply_receipt_invalid"},
      {"another batch",
       R"({"version":1,"batch_id":")" + b + R"(","complete":true,"operations":{}})", false,
       "reply_receipt_invalid"},
      {"version 2", R"({"version":2,"batch_id":")" + a + R"(","complete":true,"operations":{}})",
       false, "reply_receipt_invalid"},
  };
  for (const Case& c : cases) {
    // Removed before each case, so "no receipt" really has none and every receipt is judged alone.
    std::filesystem::remove(receiptPath(a));
    if (!c.receipt.empty())
      writePrivate(receiptPath(a), c.receipt);
    r = reconcileReplyReceipts(world.bridge, batch(b), world.bridge.batches->snapshot());
    EXPECT_EQ(r.ready, c.ready) << c.name;
    EXPECT_EQ(r.error.text(), c.error) << c.name;
    EXPECT_EQ(batch(b).opinions.size(), 1u) << c.name;
  }

  // A manifest of another device is refused.
  ReplyManifest foreign;
  ASSERT_FALSE(readPrivate(manifestPath(a), foreign));
  // The manifest's device is compared with the config's device, so this rewrite makes a's manifest
  // unusable. The error is reported and b is not ready.
  foreign.deviceId = "device-2";
  ASSERT_FALSE(publishPrivateJSON(manifestPath(a), foreign, Publish::kRename));
  r = reconcileReplyReceipts(world.bridge, batch(b), world.bridge.batches->snapshot());
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.error.text(), "reply_manifest_mismatch");

  // Another scope is none of this batch's business; so are receipts with bindings off.
  world.addBatch(batchID('c'), {githubTask("t3", reviewMessage({}))}, {}, false,
                 batches::kPhaseWaiting, "scope-2");
  // Batch c lives in scope-2 and is ready even though scope-1 holds a foreign manifest: only the
  // same scope's manifests are read.
  r = reconcileReplyReceipts(world.bridge, batch(batchID('c')), world.bridge.batches->snapshot());
  EXPECT_TRUE(r.ready);
  // With artifact bindings off, b is ready with no error even though a's foreign manifest is still
  // there, so the check is skipped.
  world.bridge.cfg.artifact_bindings = false;
  r = reconcileReplyReceipts(world.bridge, batch(b), world.bridge.batches->snapshot());
  EXPECT_TRUE(r.ready);
  EXPECT_FALSE(r.error);
}

// a's receipt confirms inline comment 123 in reply to 100, and review 55. In b, opinion k1 is t1's
// event 0 (the agent's comment), k2 is t1's event 1 (124, a reviewer), and k3 is t2's event 0
// (review 55). Only k2 should survive. t2 is left with nothing and is marked confirmed_self_reply;
// t1 is not.
TEST_F(ReplyReceiptsTest, TheAgentsOwnRepliesLeaveTheNextBatch) {
  const std::string a = batchID('a');
  const std::string b = batchID('b');
  protocol::Task first = githubTask("t0", reviewMessage({}));
  world.addBatch(a, {first}, {}, false, batches::kPhaseDone);
  ASSERT_FALSE(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(a), first));
  writePrivate(receiptPath(a), R"({"version":1,"batch_id":")" + a +
                                   R"(","complete":true,"operations":{)"
                                   R"("inline":{"id":"o1","kind":"pull_request_review_comment",)"
                                   R"("parent_id":"100","native_id":"123","status":"confirmed"},)"
                                   R"("review":{"id":"o2","kind":"pull_request_review",)"
                                   R"("parent_id":"","native_id":"55","status":"confirmed"}}})");

  // t1 carries the agent's inline reply and a reviewer's comment; t2 only the agent's review.
  const std::string mine =
      R"({"event_type":"pull_request_review_comment","action":"created","comment_id":123,)"
      R"("in_reply_to_id":100,"body":"done"})";
  const std::string theirs =
      R"({"event_type":"pull_request_review_comment","action":"created","comment_id":124,)"
      R"("in_reply_to_id":100,"body":"not yet"})";
  const std::string review =
      R"({"event_type":"pull_request_review","action":"submitted","review_id":55,"body":"ok"})";
  world.addBatch(
      b,
      {githubTask("t1", reviewMessage({mine, theirs})), githubTask("t2", reviewMessage({review}))},
      {OpinionRef{"t1", 0, "k1", "f", ""}, OpinionRef{"t1", 1, "k2", "f", ""},
       OpinionRef{"t2", 0, "k3", "f", ""}},
      false, batches::kPhaseWaiting);

  ReconcileResult r =
      reconcileReplyReceipts(world.bridge, batch(b), world.bridge.batches->snapshot());
  EXPECT_TRUE(r.ready);
  EXPECT_FALSE(r.error);
  batches::BatchDisk disk = world.bridge.batches->snapshot();
  ASSERT_EQ(disk.batches.at(b).opinions.size(), 1u);
  EXPECT_EQ(disk.batches.at(b).opinions[0].key, "k2");
  EXPECT_FALSE(disk.tasks.at("t1").confirmedSelfReply);  // keeps the reviewer's comment
  EXPECT_TRUE(disk.tasks.at("t2").confirmedSelfReply);

  // A second look finds nothing more to drop and changes nothing.
  const std::string before = intake::testing::readFile(world.bridge.batches->file());
  r = reconcileReplyReceipts(world.bridge, disk.batches.at(b), disk);
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(intake::testing::readFile(world.bridge.batches->file()), before);

  // An item whose event cannot be found is an error.
  batches::LocalBatch broken = disk.batches.at(b);
  // Index 5 is past t1's two events. The batch is passed in directly and is not stored, so only
  // reconciliation sees it.
  broken.opinions = {OpinionRef{"t1", 5, "k9", "f", ""}};
  r = reconcileReplyReceipts(world.bridge, broken, disk);
  EXPECT_EQ(r.error.text(), "local_batch_source_missing");
}

// a's receipt confirms GitLab note 77 in discussion disc-1. b's sole pass-through member refers to
// disc-1 and note 77, so it is the agent's own reply: the pass-through ends and the task is marked
// confirmed_self_reply.
TEST_F(ReplyReceiptsTest, PassThroughMembersThatAreOwnRepliesEndThePassThrough) {
  const std::string a = batchID('a');
  const std::string b = batchID('b');
  protocol::Task first = gitlabTask("t0", "disc-1", "70");
  world.addBatch(a, {first}, {}, true, batches::kPhaseDone);
  ASSERT_FALSE(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(a), first));
  writePrivate(receiptPath(a), R"({"version":1,"batch_id":")" + a +
                                   R"(","complete":true,"operations":{"r":{"id":"o",)"
                                   R"("kind":"document_reply","parent_id":"disc-1",)"
                                   R"("native_id":"77","status":"confirmed"}}})");

  world.addBatch(b, {gitlabTask("t1", "disc-1", "77")}, {}, true, batches::kPhaseWaiting);
  ReconcileResult r =
      reconcileReplyReceipts(world.bridge, batch(b), world.bridge.batches->snapshot());
  EXPECT_TRUE(r.ready);
  EXPECT_FALSE(r.error);
  batches::BatchDisk disk = world.bridge.batches->snapshot();
  EXPECT_FALSE(disk.batches.at(b).passthrough);
  EXPECT_TRUE(disk.tasks.at("t1").confirmedSelfReply);

  // A member without a readable reference is not the agent's reply, and holds nothing back.
  const std::vector<std::string> unreadable = {"not json", "[1]", R"({"reference":"x"})",
                                               R"({"a":1})", R"({"reference":{"note_id":77}})"};
  std::size_t next = 1;
  for (const std::string& message : unreadable) {
    const std::string id = delivery::testing::numberedBatch(next++);
    world.addBatch(
        id, {world.task("m-" + id.substr(60), message, objectOf("gitlab", "merge_request", "1_2"))},
        {}, true, batches::kPhaseWaiting);
    r = reconcileReplyReceipts(world.bridge, batch(id), world.bridge.batches->snapshot());
    EXPECT_TRUE(r.ready) << message;
    EXPECT_FALSE(r.error) << message << ": " << r.error.text();
    EXPECT_TRUE(batch(id).passthrough) << message;
  }
}

TEST_F(ReplyReceiptsTest, UndeliveredBatchGetsOneClosingReceipt) {
  // Captures stderr, so the delivery diagnostic for the foreign-device batch can be counted;
  // exactly one delivery line also shows the earlier calls logged none.
  StderrCapture log;
  std::set<std::string> closed;
  const std::string a = batchID('a');
  protocol::Task t1 = githubTask("c1", "{}");
  protocol::Task t2 = githubTask("c2", "{}");
  world.addBatch(a, {t1, t2}, {}, true);
  ASSERT_FALSE(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(a), t1));
  // c1 is recorded as never started. c2's runtime_failed does not say for certain that it never
  // reached the agent, so the batch cannot be closed yet.
  world.result("c1", "fail", "openclaw_execution_not_started", true);
  world.result("c2", "fail", "runtime_failed", false);

  // Not every member certainly failed to start: nothing is written.
  closeUndeliveredReplies(world.bridge, closed, batch(a));
  EXPECT_FALSE(std::filesystem::exists(receiptPath(a)));

  // With c2's failure cause set to runtime_execution_not_started, every member certainly never
  // reached the agent, and the closing receipt is written: version 1, complete, empty operations.
  world.result("c2", "fail", "", true,
               [](storage::ResultRecord& r) { r.failureCause = "runtime_execution_not_started"; });
  closeUndeliveredReplies(world.bridge, closed, batch(a));
  ReplyReceiptDisk closing;
  ASSERT_FALSE(readPrivate(receiptPath(a), closing));
  EXPECT_EQ(closing.version, 1);
  EXPECT_EQ(closing.batchId, a);
  EXPECT_TRUE(closing.complete);
  ASSERT_TRUE(closing.operations);
  EXPECT_TRUE(closing.operations->empty());

  // Settled once per process.
  std::filesystem::remove(receiptPath(a));
  closeUndeliveredReplies(world.bridge, closed, batch(a));
  EXPECT_FALSE(std::filesystem::exists(receiptPath(a)));

  // The reply tool's own receipt is never replaced.
  const std::string b = batchID('b');
  protocol::Task t3 = githubTask("c3", "{}");
  world.addBatch(b, {t3}, {}, true);
  ASSERT_FALSE(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(b), t3));
  world.result("c3", "fail", "delivery_confirmed_not_delivered", true);
  // The tool's receipt here is incomplete and has no operations. It is still left byte for byte as
  // written, and b counts as closed anyway.
  const std::string tools = R"({"version":1,"batch_id":")" + b + R"(","complete":false})";
  writePrivate(receiptPath(b), tools);
  closeUndeliveredReplies(world.bridge, closed, batch(b));
  EXPECT_EQ(intake::testing::readFile(receiptPath(b)), tools);
  EXPECT_TRUE(closed.count(b));

  // A manifest of another device: the members wait with a diagnostic, no receipt.
  const std::string c = batchID('c');
  protocol::Task t4 = githubTask("c4", "{}");
  world.addBatch(c, {t4}, {}, true);
  ASSERT_FALSE(createReplyManifest(world.bridge.cfg, world.bridge.layout, batch(c), t4));
  world.result("c4", "fail", "runtime_execution_not_started", true);
  // Changing the config's device after the manifest was written makes the manifest foreign. No
  // receipt is written and c stays out of `closed`, so a later call tries it again; c4 gets one
  // waiting diagnostic.
  world.bridge.cfg.device_id = "device-2";
  closeUndeliveredReplies(world.bridge, closed, batch(c));
  EXPECT_FALSE(std::filesystem::exists(receiptPath(c)));
  EXPECT_FALSE(closed.count(c));
  std::vector<json::Value> lines = log.lines("delivery");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(intake::testing::member(lines[0], "task_id"), "c4");
  EXPECT_EQ(intake::testing::member(lines[0], "status"), "waiting");
  EXPECT_EQ(intake::testing::member(lines[0], "error"), "reply_manifest_mismatch");

  // Without a manifest there is nothing to close.
  const std::string d = batchID('d');
  world.addBatch(d, {githubTask("c5", "{}")}, {}, true);
  world.result("c5", "fail", "runtime_execution_not_started", true);
  // A batch with no manifest was never prepared for delivery. Nothing is written, yet it is
  // recorded as closed.
  closeUndeliveredReplies(world.bridge, closed, batch(d));
  EXPECT_FALSE(std::filesystem::exists(receiptPath(d)));
  EXPECT_TRUE(closed.count(d));
}

}  // namespace
}  // namespace bridge::replies
