/*
 * Tests batchMessage against a CompletionWorld fixture that stores tasks, their history and local
 * batches. The tests check the digest's item order and exact JSON output, the choice of work
 * instruction by object kind, both pass-through completions, and each failure code. The fixture
 * helpers read a fresh batch snapshot on every call, so batches added partway through a test are
 * seen by later builds.
 */
#include "delivery/batch_message.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "intake/original_sender.h"
#include "replies/reply_receipts.h"
#include "support/completion_world.h"

namespace bridge::delivery {
namespace {

using testing::batchID;
using testing::CompletionWorld;
using testing::objectOf;
using testing::reviewMessage;

// The text the digest's instruction is expected to end with when no original sender is found,
// which goes with original_sender being null.
const std::string kUnknownSender =
    "原始任务发起人未知；不要猜测通知对象，也不要默认使用群聊、最近联系人或评审者。"
    "请在当前对话说明无法确定通知对象。";

class BatchMessageTest : public ::testing::Test {
 protected:
  batches::LocalBatch batch(const std::string& id) {
    // at() throws if no batch with that id is stored.
    return world.bridge.batches->snapshot().batches.at(id);
  }
  Result<protocol::Task> build(const std::string& id) {
    return batchMessage(world.bridge.cfg, world.bridge.layout, batch(id),
                        world.bridge.batches->snapshot());
  }
  CompletionWorld world;
};

TEST_F(BatchMessageTest, DigestListsTheItemsInOrderWithNumbersAsWritten) {
  const std::string id = batchID('a');
  const std::string e1 =
      R"({"event_type":"pull_request_review_comment","comment_id":12345678901234567890,)"
      R"("line":1.50,"body":"a <b>","path":"x.go"})";
  const std::string e2 = R"({"event_type":"issue_comment","comment_id":7,"body":"second"})";
  const std::string e3 = R"({"event_type":"issue_comment","comment_id":8,"body":"third"})";
  protocol::Task t1 =
      world.task("t1", reviewMessage({e1, e2}), objectOf("github", "pull_request", "7"));
  t1.targetSessionId = "first-session";
  protocol::Task t2 =
      world.task("t2", reviewMessage({e3}), objectOf("github", "pull_request", "7"));
  t2.targetSessionId = "other-session";
  // Items in the batch's order, not the tasks' order.
  world.addBatch(
      id, {t1, t2},
      {batches::OpinionRef{"t2", 0, "k3", "f", ""}, batches::OpinionRef{"t1", 1, "k2", "f", ""},
       batches::OpinionRef{"t1", 0, "k1", "f", ""}},
      false, batches::kPhaseReady);

  Result<protocol::Task> delivered = build(id);
  ASSERT_TRUE(delivered.ok()) << delivered.error().text();
  EXPECT_EQ(delivered->id, "batch-" + id);
  // The session and agent come from the first member, t1, not from t2.
  EXPECT_EQ(delivered->targetSessionId, "first-session");
  EXPECT_EQ(delivered->targetAgentId, "a1");

  // The instruction is the lead text, then the receipt instructions, one space, and the
  // unknown-sender text.
  const std::string instruction = std::string(kPullRequestInstruction) +
                                  replies::replyReceiptInstructions(id, *delivered) + " " +
                                  kUnknownSender;
  // Top-level keys appear in alphabetical order.
  std::string expected = R"({"batch_id":")" + id + R"(","events":[)";
  expected += R"({"body":"third","comment_id":8,"event_type":"issue_comment"},)";
  expected += R"({"body":"second","comment_id":7,"event_type":"issue_comment"},)";
  expected += R"({"body":"a \u003cb\u003e","comment_id":12345678901234567890,)"
              R"("event_type":"pull_request_review_comment","line":1.50,"path":"x.go"}],)";
  std::string quoted;
  json::appendQuoted(quoted, instruction);
  expected +=
      R"("instruction":)" + quoted + R"(,"original_sender":null,"type":"github_feedback_batch"})";
  EXPECT_EQ(delivered->message, expected);
}

TEST_F(BatchMessageTest, IssueInstructionOnlyForIssues) {
  struct Case {
    std::optional<protocol::ObjectRef> object;
    const char* lead;
  };
  const std::vector<Case> cases = {
      {objectOf("github", "issue", "3"), kIssueInstruction},
      {objectOf("github", "pull_request", "3"), kPullRequestInstruction},
      {std::nullopt, kPullRequestInstruction},
  };
  // next++ gives each case its own batch id, 'a', 'b' and 'c', in the one world.
  char next = 'a';
  for (const Case& c : cases) {
    const std::string id = batchID(next++);
    // No opinions are given, so the digest's events are empty.
    world.addBatch(id, {world.task("i-" + id.substr(0, 3), reviewMessage({}), c.object)}, {}, false,
                   batches::kPhaseReady);
    Result<protocol::Task> delivered = build(id);
    ASSERT_TRUE(delivered.ok()) << delivered.error().text();
    json::Value message = *json::parse(delivered->message);
    const std::string& instruction = message.find("instruction")->text();
    // rfind with position 0 matches only at the start, so this tests that the instruction begins
    // with the lead.
    EXPECT_EQ(instruction.rfind(c.lead, 0), 0u) << instruction;
    EXPECT_TRUE(message.find("events")->items().empty());
    EXPECT_TRUE(message.find("original_sender")->isNull());
  }
}

TEST_F(BatchMessageTest, PassThroughCompletesTheTasksOwnMessage) {
  // A Feishu reference: reply instructions and batch id are added, the rest stays as it was.
  const std::string id = batchID('a');
  protocol::Task task = world.task(
      "f1", R"({"type":"feishu_comment_reference","reference":{"comment_id":"1"},"n":1.0})",
      objectOf("feishu", "docx", "tok"));
  world.addBatch(id, {task}, {}, true, batches::kPhaseReady);
  Result<protocol::Task> delivered = build(id);
  ASSERT_TRUE(delivered.ok()) << delivered.error().text();
  // A pass-through keeps its own task id, while a digest gets "batch-" plus the batch id.
  EXPECT_EQ(delivered->id, "f1");
  std::string quoted;
  json::appendQuoted(quoted, replies::replyReceiptInstructions(id, task));
  EXPECT_EQ(delivered->message, R"({"batch_id":")" + id +
                                    R"(","n":1.0,"reference":{"comment_id":"1"},)"
                                    R"("reply_instruction":)" +
                                    quoted + R"(,"type":"feishu_comment_reference"})");

  // Google Docs: the fixed instruction replaces them.
  const std::string g = batchID('b');
  protocol::Task docs =
      world.task("g1",
                 R"({"type":"google_docs_comment","instruction":"old","reply_instruction":"r",)"
                 R"("batch_id":"x","reference":{"comment_id":"c"}})",
                 objectOf("google", "document", "d"));
  // Set explicitly because passThrough switches on executionKind, not on the message's type field.
  docs.executionKind = "google_docs_comment";
  world.addBatch(g, {docs}, {}, true, batches::kPhaseReady);
  delivered = build(g);
  ASSERT_TRUE(delivered.ok()) << delivered.error().text();
  // The old instruction is replaced, and reply_instruction and batch_id "x" are removed.
  EXPECT_EQ(delivered->message, std::string(R"({"instruction":")") + kGoogleDocsInstruction +
                                    R"(","reference":{"comment_id":"c"},)"
                                    R"("type":"google_docs_comment"})");
}

TEST_F(BatchMessageTest, BuildFailures) {
  // A pass-through message that is not an object.
  world.addBatch(batchID('a'), {world.task("p1", "[1,2]")}, {}, true, batches::kPhaseReady);
  EXPECT_EQ(build(batchID('a')).error().text(), "invalid_reply_source");
  world.addBatch(batchID('b'), {world.task("p2", "plain text")}, {}, true, batches::kPhaseReady);
  EXPECT_EQ(build(batchID('b')).error().text(), "invalid_reply_source");

  // An item beyond the events of its task.
  world.addBatch(batchID('c'), {world.task("p3", reviewMessage({R"({"event_type":"x"})"}))},
                 {batches::OpinionRef{"p3", 1, "k", "f", ""}}, false, batches::kPhaseReady);
  EXPECT_EQ(build(batchID('c')).error().text(), "local_batch_source_missing");

  // A held task without its message whose history entry is gone: the read error.
  world.addBatch(batchID('d'), {world.task("p4", reviewMessage({R"({"event_type":"x"})"}))},
                 {batches::OpinionRef{"p4", 0, "k", "f", ""}}, false, batches::kPhaseReady);
  // Deleting the history file makes the full message unreadable, and the not-found error is passed
  // through unchanged.
  std::filesystem::remove(world.bridge.layout.historyPath("p4"));
  Error err = build(batchID('d')).error();
  EXPECT_TRUE(isNotFound(err)) << err.text();

  // A stored batch is copied and emptied, which is enough because the empty check runs before any
  // snapshot lookup.
  batches::LocalBatch empty = batch(batchID('a'));
  empty.members.clear();
  EXPECT_EQ(
      batchMessage(world.bridge.cfg, world.bridge.layout, empty, world.bridge.batches->snapshot())
          .error()
          .text(),
      "empty_local_batch");
}

}  // namespace
}  // namespace bridge::delivery
