/*
 * Tests how a task held in the local batch store ties back to its received history entry. The
 * fixture opens a batch store under a temporary directory. Its receive() saves the task to the
 * history first and then enqueues it, and the tests build on that order. They check that
 * loadReceivedTask restores the message the held copy lacks. They check that attachBatchHistory
 * writes the batch id, and a resolved target only for fully bound tasks under handoff version 2,
 * exactly once, with one domain feed record. They also check that attaching fails without a held
 * task.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/private_files.h"
#include "service/received_history.h"
#include "store/local_batches.h"
#include "worker/bridge.h"

namespace bridge::store {
namespace {

using std::chrono::seconds;

class BatchHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing Xs in place, so the array then holds the path of the directory
    // it made.
    char pattern[] = "/tmp/batch_history_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The state path, the history and the batch store path are all derived from bridge_, which
    // keeps every file under dir_.
    bridge_.path = dir_ + "/bridge.json.state";
    bridge_.cfg.url = "https://service.example";
    bridge_.cfg.token = "token";
    bridge_.cfg.space_id = "space";
    bridge_.cfg.device_id = "device";
    // Version 2 is the handoff version under which resolved targets are written; the
    // resolved-target test lowers it to show they vanish.
    bridge_.cfg.handoff_version = 2;
    Result<std::shared_ptr<LocalBatches>> store = openLocalBatches(localBatchesPath(bridge_));
    ASSERT_TRUE(store.ok()) << store.error().text();
    bridge_.batches = *store;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds a task with every binding field set: binding, object, session and agent. The
  // resolved-target test removes these one at a time.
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
    ASSERT_FALSE(service::saveReceived(bridge_, t.id, t));
    ASSERT_FALSE(bridge_.batches->enqueue(t, std::chrono::system_clock::time_point(seconds(1)),
                                          nullptr, false));
  }
  std::string history(const std::string& id) {
    std::ifstream in(service::historyPath(bridge_, id), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A missing feed directory sets ec on the first iterator and counts as zero records.
  std::size_t feedRecords() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(service::domainFeedDirectory(bridge_), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  std::string dir_;
  Bridge bridge_;
};

TEST_F(BatchHistoryTest, FullMessageComesBackFromTheHistory) {
  protocol::Task t = bound("t1");
  receive(t);
  protocol::Task held = bridge_.batches->heldTask("t1")->task;
  // The held copy carries no message, so the full text must come from the history.
  ASSERT_EQ(held.message, "");
  Result<protocol::Task> loaded = loadReceivedTask(bridge_, held);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->message, "full message");

  // This id was never saved, yet its own message comes back, so a task that already has a message
  // is returned without reading the history.
  protocol::Task withMessage = bound("unknown");
  withMessage.message = "kept";
  EXPECT_EQ(loadReceivedTask(bridge_, withMessage)->message, "kept");

  protocol::Task missing = bound("missing");
  missing.message.clear();
  EXPECT_TRUE(isNotFound(loadReceivedTask(bridge_, missing).error()));

  // An entry that exists but whose message is empty gives its own error code rather than
  // not-found.
  protocol::Task empty = bound("empty");
  empty.message.clear();
  ASSERT_FALSE(service::saveReceived(bridge_, empty.id, empty));
  EXPECT_EQ(loadReceivedTask(bridge_, empty).error().text(), "received_payload_missing_locally");
}

TEST_F(BatchHistoryTest, AttachWritesTheBatchAndResolvedTargetOnce) {
  protocol::Task t = bound("t1");
  receive(t);
  // The count is taken after receive, so only the records written by attaching are measured.
  const std::size_t feeds = feedRecords();
  ASSERT_FALSE(attachBatchHistory(bridge_, "t1"));
  EXPECT_EQ(feedRecords(), feeds + 1);

  const std::string batchID = bridge_.batches->heldTask("t1")->batchId;
  Result<json::Value> entry = json::parse(history("t1"));
  ASSERT_TRUE(entry.ok());
  // Member keys in the order they were written; the expected order is alphabetical.
  std::vector<std::string> keys;
  for (const json::Member& m : entry->members())
    keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"batch_id", "id", "payload", "received_at",
                                            "resolved_target", "version"}));
  EXPECT_EQ(entry->find("batch_id")->text(), batchID);
  // A task without a work context still writes the key, as null.
  EXPECT_EQ(*json::write(*entry->find("resolved_target")),
            R"({"agent_id":"agent-1","binding_id":"binding-1","object_id":"obj-1",)"
            R"("session_id":"session-1","task_id":"t1","version":1,"work_context":null})");
  EXPECT_EQ(entry->find("payload")->find("message")->text(), "full message");

  // Idempotent: the entry is not rewritten and not announced again.
  const std::string before = history("t1");
  ASSERT_FALSE(attachBatchHistory(bridge_, "t1"));
  EXPECT_EQ(history("t1"), before);
  EXPECT_EQ(feedRecords(), feeds + 1);
}

TEST_F(BatchHistoryTest, ResolvedTargetOnlyForBoundTasksOfVersionTwo) {
  protocol::Task withContext = bound("ctx");
  withContext.workContext = protocol::WorkContext{"codex", "i", "p", "c", "s", "h"};
  protocol::Task unbound = bound("unbound");
  unbound.bindingVersion = 0;
  protocol::Task noAgent = bound("noagent");
  noAgent.targetAgentId.clear();
  protocol::Task noObject = bound("noobject");
  noObject.object.reset();
  // All four attach without error, even though three of them get no resolved target.
  for (const protocol::Task* t : {&withContext, &unbound, &noAgent, &noObject}) {
    receive(*t);
    ASSERT_FALSE(attachBatchHistory(bridge_, t->id));
  }
  // The work context is written as the record it is, in its own key order.
  const std::string text = history("ctx");
  // The match is exact, spacing included, so it also pins the pretty-printed layout of the entry.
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
  bridge_.cfg.handoff_version = 1;
  Result<std::shared_ptr<LocalBatches>> store = openLocalBatches(localBatchesPath(bridge_));
  ASSERT_TRUE(store.ok());
  bridge_.batches = *store;
  receive(bound("old"));
  ASSERT_FALSE(attachBatchHistory(bridge_, "old"));
  entry = json::parse(history("old"));
  ASSERT_TRUE(entry.ok());
  EXPECT_TRUE(entry->find("batch_id"));
  EXPECT_FALSE(entry->find("resolved_target"));
}

TEST_F(BatchHistoryTest, AttachNeedsTheHeldTask) {
  protocol::Task t = bound("t1");
  ASSERT_FALSE(service::saveReceived(bridge_, t.id, t));
  const std::string before = history("t1");
  // The task is in the history but was never enqueued, so attaching fails with this code and
  // leaves the entry byte for byte unchanged.
  EXPECT_EQ(attachBatchHistory(bridge_, "t1").text(), "local_batch_source_missing");
  EXPECT_EQ(history("t1"), before);
  // With neither a history entry nor a held task, the error is a not-found one.
  EXPECT_TRUE(isNotFound(attachBatchHistory(bridge_, "never-received")));
}

}  // namespace
}  // namespace bridge::store
