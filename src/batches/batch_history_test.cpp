/*
 * Runs batch history functions against real files in a temporary directory, with a config at
 * handoff version 2. saveReceived writes a task's history entry, and enqueue holds the task in the
 * batch store, where its message is not kept. loadReceivedTask recovers that message.
 * attachBatchHistory adds batch_id and resolved_target to the entry and adds one domain feed
 * record. historyNamesBatch must agree with what attaching would do.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/private_files.h"
#include "batches/batch_history.h"
#include "batches/local_batches.h"
#include "service/received_history.h"

namespace bridge::batches {
namespace {

using std::chrono::seconds;

class BatchHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/batch_history_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    cfg_.url = "https://service.example";
    cfg_.token = "token";
    cfg_.space_id = "space";
    cfg_.device_id = "device";
    cfg_.handoff_version = 2;
    // The layout depends on the config, and the test at the end rebuilds its partition when the
    // handoff version changes.
    layout_ = storage::StorageLayout::of(dir_ + "/bridge.json", cfg_);
    Result<std::shared_ptr<LocalBatches>> store = openLocalBatches(layout_.batchesFile());
    ASSERT_TRUE(store.ok()) << store.error().text();
    batches_ = *store;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Fills exactly the fields hasResolvedTarget requires: binding version 1, an object, and
  // non-empty session and agent ids.
  protocol::Task bound(const std::string& id) {
    protocol::Task t;
    t.id = id;
    t.message = "full message";
    t.bindingVersion = 1;
    t.bindingId = "binding-1";
    t.object = protocol::ObjectRef{1, "", "", {}, "notion", "page", "obj-1", "https://x/"};
    t.targetSessionId = "session-1";
    t.targetAgentId = "agent-1";
    return t;
  }
  // Stores the task in the history as received, then holds it without a route proof.
  void receive(const protocol::Task& t) {
    ASSERT_FALSE(service::saveReceived(layout_, cfg_.received_ack, t.id, t));
    ASSERT_FALSE(
        batches_->enqueue(t, std::chrono::system_clock::time_point(seconds(1)), nullptr, false));
  }
  // Reads the whole file as bytes, so a comparison of two readings shows any rewrite.
  std::string history(const std::string& id) {
    std::ifstream in(layout_.historyPath(id), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t feedRecords() {
    std::error_code ec;
    std::size_t n = 0;
    // A missing feed directory sets ec and counts as zero records.
    for (auto it = std::filesystem::directory_iterator(layout_.domainFeedDirectory(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  std::string dir_;
  storage::Config cfg_;
  storage::StorageLayout layout_;
  std::shared_ptr<LocalBatches> batches_;
};

TEST_F(BatchHistoryTest, FullMessageComesBackFromTheHistory) {
  protocol::Task t = bound("t1");
  receive(t);
  protocol::Task held = batches_->heldTask("t1")->task;
  ASSERT_EQ(held.message, "");
  Result<protocol::Task> loaded = loadReceivedTask(layout_, held);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->message, "full message");

  // Has a message but no history entry. It is returned as it is, because no file is read.
  protocol::Task withMessage = bound("unknown");
  withMessage.message = "kept";
  EXPECT_EQ(loadReceivedTask(layout_, withMessage)->message, "kept");

  // No entry and no message, so the read error comes back as not found.
  protocol::Task missing = bound("missing");
  missing.message.clear();
  EXPECT_TRUE(isNotFound(loadReceivedTask(layout_, missing).error()));

  protocol::Task empty = bound("empty");
  empty.message.clear();
  ASSERT_FALSE(service::saveReceived(layout_, cfg_.received_ack, empty.id, empty));
  EXPECT_EQ(loadReceivedTask(layout_, empty).error().text(), "received_payload_missing_locally");
}

TEST_F(BatchHistoryTest, AttachWritesTheBatchAndResolvedTargetOnce) {
  protocol::Task t = bound("t1");
  receive(t);
  const std::size_t feeds = feedRecords();
  // The payload as stored when it was received, members in the order they came.
  auto payloadOf = [](const std::string& text) {
    std::size_t from = text.find("\"payload\"");
    std::size_t to = text.find("\"received_at\"");
    return from == std::string::npos || to == std::string::npos ? std::string()
                                                                : text.substr(from, to - from);
  };
  const std::string received = payloadOf(history("t1"));
  ASSERT_NE(received.find("\"message\""), std::string::npos);
  ASSERT_FALSE(attachBatchHistory(batches_.get(), layout_, cfg_.handoff_version == 2, "t1"));
  EXPECT_EQ(feedRecords(), feeds + 1);
  EXPECT_EQ(payloadOf(history("t1")), received) << "the payload is carried unchanged";

  const std::string batchID = batches_->heldTask("t1")->batchId;
  Result<json::Value> entry = json::parse(history("t1"));
  ASSERT_TRUE(entry.ok());
  std::vector<std::string> keys;
  for (const json::Member& m : entry->members())
    keys.push_back(m.key);
  // The entry keeps its received keys and gains exactly batch_id and resolved_target.
  EXPECT_EQ(keys, (std::vector<std::string>{"batch_id", "id", "payload", "received_at",
                                            "resolved_target", "version"}));
  EXPECT_EQ(entry->find("batch_id")->text(), batchID);
  EXPECT_EQ(*json::write(*entry->find("resolved_target")),
            R"({"agent_id":"agent-1","binding_id":"binding-1","object_id":"obj-1",)"
            R"("session_id":"session-1","task_id":"t1","version":1,"work_context":null})");
  EXPECT_EQ(entry->find("payload")->find("message")->text(), "full message");

  // Idempotent: the entry is not rewritten and not announced again.
  const std::string before = history("t1");
  ASSERT_FALSE(attachBatchHistory(batches_.get(), layout_, cfg_.handoff_version == 2, "t1"));
  EXPECT_EQ(history("t1"), before);
  EXPECT_EQ(feedRecords(), feeds + 1);
}

TEST_F(BatchHistoryTest, ResolvedTargetOnlyForBoundTasksOfVersionTwo) {
  // Of the four tasks, only withContext qualifies for a resolved target. unbound has binding
  // version 0, noagent has an empty agent id and noobject has no object, yet each still gets
  // batch_id.
  protocol::Task withContext = bound("ctx");
  withContext.workContext = protocol::WorkContext{"codex", "i", "p", "c", "s", "h"};
  protocol::Task unbound = bound("unbound");
  unbound.bindingVersion = 0;
  protocol::Task noAgent = bound("noagent");
  noAgent.targetAgentId.clear();
  protocol::Task noObject = bound("noobject");
  noObject.object.reset();
  for (const protocol::Task* t : {&withContext, &unbound, &noAgent, &noObject}) {
    receive(*t);
    ASSERT_FALSE(attachBatchHistory(batches_.get(), layout_, cfg_.handoff_version == 2, t->id));
  }
  // The work context is written as the record it is, in its own key order.
  const std::string text = history("ctx");
  // The work context is written indented, with its fields in the record's order rather than
  // sorted.
  EXPECT_NE(text.find(R"("work_context": {
      "runtime": "codex",
      "instanceId": "i",
      "profile": "p",
      "conversationRef": "c",
      "sessionRef": "s",
      "host": "h"
    })"),
            std::string::npos)
      << text;
  Result<json::Value> entry = json::parse(text);
  for (const char* id : {"unbound", "noagent", "noobject"}) {
    entry = json::parse(history(id));
    ASSERT_TRUE(entry.ok());
    EXPECT_TRUE(entry->find("batch_id")) << id;
    EXPECT_FALSE(entry->find("resolved_target")) << id;
  }

  // Before handoff version 2 no task gets one (in that version's own partition).
  cfg_.handoff_version = 1;
  layout_.partition = storage::storagePartition(cfg_);
  Result<std::shared_ptr<LocalBatches>> store = openLocalBatches(layout_.batchesFile());
  ASSERT_TRUE(store.ok());
  batches_ = *store;
  receive(bound("old"));
  ASSERT_FALSE(attachBatchHistory(batches_.get(), layout_, cfg_.handoff_version == 2, "old"));
  entry = json::parse(history("old"));
  ASSERT_TRUE(entry.ok());
  EXPECT_TRUE(entry->find("batch_id"));
  EXPECT_FALSE(entry->find("resolved_target"));
}

TEST_F(BatchHistoryTest, AttachNeedsTheHeldTask) {
  protocol::Task t = bound("t1");
  ASSERT_FALSE(service::saveReceived(layout_, cfg_.received_ack, t.id, t));
  const std::string before = history("t1");
  // The entry exists but the store never held the task, so attaching fails and leaves the file as
  // it was.
  EXPECT_EQ(attachBatchHistory(batches_.get(), layout_, cfg_.handoff_version == 2, "t1").text(),
            "local_batch_source_missing");
  EXPECT_EQ(history("t1"), before);
  // The entry is read before the held task is checked, so a missing entry fails with its own
  // not-found error.
  EXPECT_TRUE(isNotFound(
      attachBatchHistory(batches_.get(), layout_, cfg_.handoff_version == 2, "never-received")));
}

TEST_F(BatchHistoryTest, AnEntryNamesItsBatchOnlyOnceAttachedAndReadable) {
  protocol::Task t = bound("t1");
  EXPECT_FALSE(historyNamesBatch(layout_, "t1")) << "no entry yet";
  receive(t);
  EXPECT_FALSE(historyNamesBatch(layout_, "t1")) << "received, not attached";
  ASSERT_FALSE(attachBatchHistory(batches_.get(), layout_, cfg_.handoff_version == 2, "t1"));
  EXPECT_TRUE(historyNamesBatch(layout_, "t1"));

  // Entries written by hand: a readable object whose batch id attaching would leave alone.
  const std::string path = layout_.historyPath("t1");
  const struct {
    const char* text;
    bool names;
  } cases[] = {
      {R"({"id":"t1","batch_id":"b1","payload":{"id":"t1"}})", true},
      {R"({"id":"t1","batch_id":7})", true},
      {R"({"id":"t1","batch_id":null})", false},
      {R"({"id":"t1","Batch_ID":"b1"})", false},
      {R"({"id":"t1","batch_id":"b1","batch_id":null})", false},
      {R"({"id":"t1","batch_id":"b1")", false},
      {R"(["batch_id","b1"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(publishPrivateBytes(path, c.text, Publish::kRename));
    EXPECT_EQ(historyNamesBatch(layout_, "t1"), c.names);
    // The same answer attaching gives: an entry that names its batch is left as it is.
    Error attached = attachBatchHistory(batches_.get(), layout_, cfg_.handoff_version == 2, "t1");
    if (c.names) {
      EXPECT_FALSE(attached);
      EXPECT_EQ(history("t1"), c.text);
    } else if (!attached) {
      EXPECT_NE(history("t1"), c.text);
    }
  }
  ASSERT_FALSE(publishPrivateBytes(path, cases[0].text, Publish::kRename));
  // Read permission for group and others makes the private read fail, and historyNamesBatch treats
  // any failed read as false.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(historyNamesBatch(layout_, "t1")) << "a file others may read is not trusted";
}

}  // namespace
}  // namespace bridge::batches
