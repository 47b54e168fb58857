/*
 * Tests adding tasks to the batch store and the helpers it is built from. Each fixture test opens
 * a fresh store in its own temporary directory, enqueues tasks built from one fixed scope at
 * chosen clock times, and then checks snapshots of the batches, the held tasks and the `latest`
 * map. The cases cover repeated and stale review items, the hold window, which messages batch or
 * pass through, rejected review events, route proofs, lease refreshes and notices shared by a
 * source event. The last four tests call the pure helpers (`sourceEvents`, identity, fingerprint,
 * scope, batch id) without a store.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "batches/enqueue.h"
#include "batches/local_batches.h"
#include "protocol/keys.h"

namespace bridge::batches {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed clock start; `kT0Ms` is the same instant in milliseconds, the unit of `createdMs` and
// `deadlineMs`.
const system_clock::time_point kT0{seconds(1'700'000'000)};
const std::int64_t kT0Ms = 1'700'000'000'000;

// The id is spliced in as a raw JSON number and the body unescaped, so callers pass JSON-valid
// text. The version becomes a string member only when non-empty. Path, line and side are fixed, so
// two comments' fingerprints differ only by body.
std::string comment(const std::string& id, const std::string& body, const std::string& version = "",
                    const std::string& action = "created") {
  std::string text = R"({"type":"github_pr_event","event_type":"pull_request_review_comment",)";
  text += R"("action":")" + action + R"(","comment_id":)" + id + R"(,"body":")" + body +
          R"(","path":"a.go","line":3,"side":"RIGHT")";
  if (!version.empty())
    text += R"(,"version":")" + version + "\"";
  return text + "}";
}

// Every task gets the same repo, PR, session and agent, so all of them share one batch scope
// unless a test changes a field. Each also carries a route proof and a lease.
protocol::Task task(const std::string& id, const std::string& message,
                    const std::string& kind = "") {
  protocol::Task t;
  t.id = id;
  t.message = message;
  t.executionKind = kind;
  t.repo = "o/r";
  t.prNumber = 1;
  t.targetSessionId = "s";
  t.targetAgentId = "a";
  t.routeProof = "proof";
  t.leaseToken = "lease-1";
  t.leaseUntil = 100;
  return t;
}

class EnqueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` fills in the X's, giving each test a directory no other run uses; the store file
    // sits in a subdirectory `b` that does not exist yet.
    char pattern[] = "/tmp/enqueue_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Result<std::shared_ptr<LocalBatches>> opened = openLocalBatches(dir_ + "/b/state.json");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store_ = *opened;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void add(const protocol::Task& t, system_clock::time_point at,
           const notify::NotificationPolicy* policy = nullptr) {
    // The last argument is false here; `MessageIsHeldOnlyWithARouteProof` shows what true does. A
    // failed ASSERT returns only from this helper, not from the calling test.
    Error err = store_->enqueue(t, at, policy, false);
    ASSERT_FALSE(err) << err.text();
  }
  const LocalBatch& batchOf(const BatchDisk& disk, const std::string& taskID) {
    // `at` throws if the task or its batch is missing, which fails the test rather than reading
    // garbage.
    return disk.batches.at(disk.tasks.at(taskID).batchId);
  }

  std::string dir_;
  std::shared_ptr<LocalBatches> store_;
};

// The table pins the rules. A copy with the same identity and body never adds, whatever its
// version. An edit adds unless its version is lower than the one recorded, and a missing version
// on either side counts as not lower. The event type is part of the identity.
TEST_F(EnqueueTest, RepeatedAndStaleItemsAreDeliveredOnce) {
  struct Case {
    std::string name;
    std::string first;
    std::string second;
    bool secondAdds;
    std::string latestVersion;
  };
  const Case cases[] = {
      {"identical copy", comment("7", "fix"), comment("7", "fix"), false, ""},
      {"copy with greater version", comment("7", "fix", "2"), comment("7", "fix", "3"), false, "3"},
      {"copy with smaller version", comment("7", "fix", "3"), comment("7", "fix", "2"), false, "3"},
      {"older edit", comment("7", "new", "3"), comment("7", "old", "2"), false, "3"},
      {"newer edit", comment("7", "old", "2"), comment("7", "new", "3"), true, "3"},
      {"edit with the same version", comment("7", "old", "2"), comment("7", "new", "2"), true, "2"},
      {"edit without version", comment("7", "old", "2"), comment("7", "new"), true, ""},
      {"edit after unversioned", comment("7", "old"), comment("7", "new", "1"), true, "1"},
      {"another comment", comment("7", "fix"), comment("8", "fix"), true, ""},
      {"same id of another event type", comment("7", "fix"),
       R"({"type":"github_pr_event","event_type":"issue_comment","action":"created",)"
       R"("comment_id":7,"body":"fix","path":"a.go","line":3,"side":"RIGHT"})",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarting the store per case keeps one case's `latest` entries from deduplicating the next.
    TearDown();
    SetUp();
    add(task("t1", c.first), kT0);
    add(task("t2", c.second), kT0 + seconds(1));
    BatchDisk disk = store_->snapshot();
    const LocalBatch& second = batchOf(disk, "t2");
    bool added = false;
    // Both batches are searched because an accepted item might land in the first batch rather than
    // the second.
    for (const LocalBatch* batch : {&batchOf(disk, "t1"), &second}) {
      for (const OpinionRef& ref : batch->opinions)
        added |= ref.taskId == "t2";
    }
    EXPECT_EQ(added, c.secondAdds);
    // A rejected item's task is still held, so it needs a batch; it gets a separate one with no
    // items that is not passthrough.
    if (!c.secondAdds) {
      // Held, but in a batch of its own that delivers nothing.
      EXPECT_NE(second.id, batchOf(disk, "t1").id);
      EXPECT_TRUE(second.opinions.empty());
      EXPECT_FALSE(second.passthrough);
    } else {
      EXPECT_EQ(second.id, batchOf(disk, "t1").id);
    }
    // The last entry by key order; in the cases with two entries both are expected to carry the
    // same version.
    const OpinionRef& latest = disk.latest.rbegin()->second;
    EXPECT_EQ(latest.version, c.latestVersion);
  }
}

// t1 holds two items; t2 is a newer edit of the second (version 1 to 2). The edit keeps position 1
// and now points at t2's event 0. The `latest` entry equals that reference, and t2 joins the
// batch's members.
TEST_F(EnqueueTest, ANewerEditReplacesTheItemInPlace) {
  add(task("t1", R"({"type":"github_feedback_batch","events":[)" + comment("1", "a") + "," +
                     comment("2", "b", "1") + "]}"),
      kT0);
  add(task("t2", comment("2", "b2", "2")), kT0 + seconds(2));
  BatchDisk disk = store_->snapshot();
  const LocalBatch& batch = batchOf(disk, "t1");
  ASSERT_EQ(batch.opinions.size(), 2u);
  EXPECT_EQ(batch.opinions[0].taskId, "t1");
  EXPECT_EQ(batch.opinions[1].taskId, "t2");
  EXPECT_EQ(batch.opinions[1].index, 0);
  EXPECT_EQ(batch.opinions[1].version, "2");
  EXPECT_EQ(disk.latest.at(batch.opinions[1].key), batch.opinions[1]);
  EXPECT_EQ(batch.members, (std::vector<std::string>{"t1", "t2"}));
}

// The deadline is the last item's time plus ten seconds, while `createdMs` stays at the first
// item. Here t2 at +4 s gives kT0Ms + 14000.
TEST_F(EnqueueTest, ABurstIsHeldTenSecondsAfterItsLastItem) {
  add(task("t1", comment("1", "a")), kT0);
  add(task("t2", comment("2", "b")), kT0 + seconds(4));
  BatchDisk disk = store_->snapshot();
  ASSERT_EQ(disk.batches.size(), 1u);
  const LocalBatch& batch = disk.batches.begin()->second;
  EXPECT_EQ(batch.members, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(batch.createdMs, kT0Ms);
  EXPECT_EQ(batch.deadlineMs, kT0Ms + 14'000);
  EXPECT_EQ(batch.phase, kPhaseWaiting);

  // At the deadline the batch takes nothing more.
  add(task("t3", comment("3", "c")), kT0 + seconds(14));
  disk = store_->snapshot();
  ASSERT_EQ(disk.batches.size(), 2u);
  EXPECT_NE(disk.tasks.at("t3").batchId, disk.tasks.at("t1").batchId);
  EXPECT_EQ(batchOf(disk, "t3").deadlineMs, kT0Ms + 24'000);

  // Another scope never joins.
  protocol::Task other = task("t4", comment("4", "d"));
  other.targetSessionId = "s2";
  add(other, kT0 + seconds(15));
  EXPECT_EQ(store_->snapshot().batches.size(), 3u);

  // A batch that left "waiting" takes nothing more either.
  ASSERT_FALSE(store_->update([&](BatchDisk& d) {
    d.batches.at(d.tasks.at("t3").batchId).phase = kPhaseReady;
    return Error{};
  }));
  add(task("t5", comment("5", "e")), kT0 + seconds(16));
  EXPECT_EQ(store_->snapshot().batches.size(), 4u);
}

// Text that is not a review-events message passes through. A "record" task never passes through
// and records no items. A review message with nothing substantive batches with no items. Only the
// submitted review yields an item.
TEST_F(EnqueueTest, BatchKindsOfMessages) {
  struct Case {
    std::string name;
    std::string message;
    std::string kind;
    bool passthrough;
    std::size_t items;
  };
  const Case cases[] = {
      {"plain text", "please look", "", true, 0},
      {"JSON of another type", R"({"type":"notion_comment_reference","text":"x"})", "", true, 0},
      {"JSON array", "[1,2]", "", true, 0},
      {"record task with items", comment("1", "a"), "record", false, 0},
      {"record task with text", "just text", "record", false, 0},
      {"not substantive: closed", comment("1", "a", "", "closed"), "", false, 0},
      {"not substantive: blank body", comment("1", " \\t\\n\u3000", ""), "", false, 0},
      {"not substantive: no body",
       R"({"type":"github_issue_event","event_type":"issue_comment","action":"created"})", "",
       false, 0},
      {"not substantive: other event",
       R"({"type":"github_issue_event","event_type":"issues","action":"created","body":"x"})", "",
       false, 0},
      {"submitted review",
       R"({"type":"github_pr_event","event_type":"pull_request_review","action":"submitted",)"
       R"("review_id":4,"body":"ok"})",
       "review", false, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::to_string(n);
    id.insert(0, 1, 't');
    // Ids run t0, t1, …; spacing tasks 60 s apart puts each past the previous batch's deadline, so
    // every batch should hold exactly its own task.
    add(task(id, c.message, c.kind), kT0 + seconds(60 * n++));
    BatchDisk disk = store_->snapshot();
    const LocalBatch& batch = batchOf(disk, id);
    EXPECT_EQ(batch.members, std::vector<std::string>{id});
    EXPECT_EQ(batch.passthrough, c.passthrough);
    EXPECT_EQ(batch.opinions.size(), c.items);
    if (c.items == 0) {
      // With nothing to wait for, the batch's deadline equals its creation time.
      EXPECT_EQ(batch.deadlineMs, batch.createdMs);  // due at once
    }
  }
}

TEST_F(EnqueueTest, MalformedReviewEventsChangeNothing) {
  add(task("t0", comment("1", "a")), kT0);
  const BatchDisk before = store_->snapshot();
  // Draining the signal raised by the first add lets the final check see only what the failed
  // enqueues raised.
  ASSERT_TRUE(store_->wake.take());
  // Events given as an object or null, an array with a non-object, and a "review" task whose
  // message is no review-events message are all refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"github_pr_event","events":{}})", ""},
      {R"({"type":"github_pr_event","events":null})", ""},
      {R"({"type":"github_feedback_batch","events":[{"body":"x"},3]})", ""},
      {"plain text", "review"},
      {R"({"type":"other"})", "review"},
  };
  for (const auto& [message, kind] : cases) {
    // Reusing "t1" is harmless because a refused enqueue stores nothing.
    Error err = store_->enqueue(task("t1", message, kind), kT0, nullptr, false);
    EXPECT_EQ(err.text(), "invalid_review_events") << message;
  }
  EXPECT_EQ(store_->snapshot(), before);
  EXPECT_FALSE(store_->wake.take());
}

TEST_F(EnqueueTest, MessageIsHeldOnlyWithARouteProof) {
  protocol::Task bound = task("t1", "hello");
  protocol::Task unbound = task("t2", "hello");
  unbound.routeProof.clear();
  add(bound, kT0, nullptr);
  // With the last argument true, the task without a route proof is stored with an empty message
  // and marked received. The task with a proof keeps its message.
  ASSERT_FALSE(store_->enqueue(unbound, kT0, nullptr, true));
  BatchDisk disk = store_->snapshot();
  EXPECT_EQ(disk.tasks.at("t1").task.message, "hello");
  EXPECT_FALSE(disk.tasks.at("t1").received);
  EXPECT_EQ(disk.tasks.at("t2").task.message, "");
  EXPECT_TRUE(disk.tasks.at("t2").received);
  // The batch was still chosen from the full message.
  EXPECT_TRUE(batchOf(disk, "t2").passthrough);
  EXPECT_TRUE(store_->wake.take());
}

// Enqueueing an id already held changes only the lease. The message, title, missing notice and the
// deadline from the first add (kT0 + 10 s, not +40 s) all stay.
TEST_F(EnqueueTest, ATaskHeldAlreadyOnlyRefreshesItsLease) {
  notify::NotificationPolicy policy;
  add(task("t1", comment("1", "a")), kT0);
  protocol::Task again = task("t1", "other message");
  again.leaseToken = "lease-2";
  again.leaseUntil = 200;
  again.title = "changed";
  add(again, kT0 + seconds(30), &policy);
  BatchDisk disk = store_->snapshot();
  ASSERT_EQ(disk.batches.size(), 1u);
  const ReceivedTask& held = disk.tasks.at("t1");
  EXPECT_EQ(held.task.leaseToken, "lease-2");
  EXPECT_EQ(held.task.leaseUntil, 200);
  EXPECT_EQ(held.task.message, comment("1", "a"));
  EXPECT_EQ(held.task.title, "");
  EXPECT_FALSE(held.notice.has_value());
  EXPECT_EQ(batchOf(disk, "t1").deadlineMs, kT0Ms + 10'000);
}

TEST_F(EnqueueTest, ASourceEventIsNotifiedOnce) {
  notify::NotificationPolicy policy;
  policy.version = 1;
  policy.enabled = true;
  policy.scope = "all";
  // One target, so a fresh notice carries one delivery.
  policy.targets.push_back(notify::NotificationTarget{"en", "feishu", "id", "key", "Team",
                                                      "webhook", true, "", "", "", ""});
  protocol::Task first = task("t1", comment("1", "a"));
  first.sourceEventId = "evt-1";
  add(first, kT0, &policy);
  BatchDisk disk = store_->snapshot();
  ASSERT_TRUE(disk.tasks.at("t1").notice.has_value());
  const notify::NotificationEvent notice = *disk.tasks.at("t1").notice;
  EXPECT_EQ(notice.handling, "agent");
  EXPECT_EQ(notice.deliveries.size(), 1u);
  // Marking the notice projected lets the next step check that a later task of the same event
  // inherits that flag.
  ASSERT_FALSE(store_->update([](BatchDisk& d) {
    d.tasks.at("t1").noticeProjected = true;
    return Error{};
  }));

  protocol::Task second = task("t2", comment("1", "a"));
  second.sourceEventId = "evt-1";
  // Same source event and same item: t2 copies t1's notice and its projected flag, while its item
  // is a duplicate and adds nothing.
  add(second, kT0 + seconds(1), &policy);
  disk = store_->snapshot();
  EXPECT_EQ(disk.tasks.at("t2").notice, notice);
  EXPECT_TRUE(disk.tasks.at("t2").noticeProjected);
  // A duplicate item: the second task is only recorded, yet the notice is the first one's.
  EXPECT_TRUE(batchOf(disk, "t2").opinions.empty());

  // A held task of the same source event without a notice: the new notice delivers nothing.
  protocol::Task quiet = task("t3", "text");
  quiet.sourceEventId = "evt-2";
  add(quiet, kT0 + seconds(2));
  protocol::Task loud = task("t4", "text");
  loud.sourceEventId = "evt-2";
  // The event's first held task, t3, had no notice, so t4's notice names t3 and delivers nothing.
  add(loud, kT0 + seconds(3), &policy);
  disk = store_->snapshot();
  ASSERT_TRUE(disk.tasks.at("t4").notice.has_value());
  EXPECT_TRUE(disk.tasks.at("t4").notice->deliveries.empty());
  EXPECT_EQ(disk.tasks.at("t4").notice->text, "");
  EXPECT_EQ(disk.tasks.at("t4").notice->taskId, "t3");
  EXPECT_FALSE(disk.tasks.at("t4").noticeProjected);

  // The same source event id from another provider is another event.
  protocol::Task feishu = task("t5", "text");
  feishu.sourceEventId = "evt-1";
  // A different repo makes the same `sourceEventId` a different event, so t5 gets its own notice.
  feishu.repo = "feishu/doc";
  add(feishu, kT0 + seconds(4), &policy);
  disk = store_->snapshot();
  EXPECT_EQ(disk.tasks.at("t5").notice->taskId, "t5");
  EXPECT_EQ(disk.tasks.at("t5").notice->deliveries.size(), 1u);
  EXPECT_EQ(disk.tasks.at("t5").notice->handling, "agent");

  // A record task is notified as "record".
  protocol::Task record = task("t6", "text", "record");
  add(record, kT0 + seconds(5), &policy);
  EXPECT_EQ(store_->snapshot().tasks.at("t6").notice->handling, "record");

  // A store opened again finds the held tasks of an event as the one that took them did; a task
  // taken out of the store shares nothing any more.
  Result<std::shared_ptr<LocalBatches>> reopened = openLocalBatches(store_->file());
  ASSERT_TRUE(reopened.ok());
  store_ = *reopened;
  protocol::Task again = task("t7", "text");
  again.sourceEventId = "evt-1";
  add(again, kT0 + seconds(6), &policy);
  EXPECT_EQ(store_->snapshot().tasks.at("t7").notice, notice);
  ASSERT_FALSE(store_->update([](BatchDisk& d) {
    // Each task is erased with its own batch, so no batch is left naming a missing member.
    for (const char* id : {"t1", "t2", "t7"}) {
      d.batches.erase(d.tasks.at(id).batchId);
      d.tasks.erase(id);
    }
    return Error{};
  }));
  protocol::Task last = task("t8", "text");
  last.sourceEventId = "evt-1";
  add(last, kT0 + seconds(7), &policy);
  EXPECT_EQ(store_->snapshot().tasks.at("t8").notice->taskId, "t8");
  EXPECT_EQ(store_->snapshot().tasks.at("t8").notice->deliveries.size(), 1u);
}

TEST(ReviewEventsTest, NumbersKeepTheirLiteralText) {
  // The 23-digit id is beyond a 64-bit integer and `1.50` would print as 1.5 if reparsed as a
  // double. Both must survive as written.
  Result<SourceEvents> events = sourceEvents(
      R"({"type":"github_pr_event","event_type":"pull_request_review_comment","action":"edited",)"
      R"("comment_id":12345678901234567890123,"body":"x","line":1.50})");
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(events->reviewEvents);
  ASSERT_EQ(events->events.size(), 1u);
  const json::Value& event = events->events[0];
  EXPECT_TRUE(substantive(event));
  EXPECT_EQ(opinionIdentity(event, "t", 0), "pull_request_review_comment:12345678901234567890123");
  // Missing path and side appear as null in the fingerprinted list.
  EXPECT_EQ(opinionFingerprint(event), protocol::Hash(R"(["x",null,1.50,null])"));
}

TEST(ReviewEventsTest, Identities) {
  // A missing `event_type` prints as null, non-string scalars print as compact JSON, and a null
  // `comment_id` falls through to `review_id`. An object id is written with sorted keys and `<`
  // escaped. Without either id, the identity is task id and index ("t:3").
  const std::pair<std::string, std::string> cases[] = {
      {R"({"event_type":"issue_comment","comment_id":5})", "issue_comment:5"},
      {R"({"comment_id":"c5"})", "null:c5"},
      {R"({"event_type":7,"comment_id":true})", "7:true"},
      {R"({"comment_id":null,"review_id":9})", "review:9"},
      {R"({"review_id":{"b":"<","a":[1]}})", R"(review:{"a":[1],"b":"\u003c"})"},
      {R"({"comment_id":null,"review_id":null})", "t:3"},
      {"{}", "t:3"},
  };
  for (const auto& [text, identity] : cases) {
    Result<json::Value> event = json::parse(text);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(opinionIdentity(*event, "t", 3), identity) << text;
  }
  // A string id comes back unquoted and unescaped.
  EXPECT_EQ(scalarID(json::Value::string("a\"b")), "a\"b");
}

TEST(ReviewEventsTest, ScopeIsCompactJSONWithEscapes) {
  protocol::Task t;
  t.repo = "Owner/Repo";
  t.prNumber = 5;
  t.targetSessionId = "s<1>";
  t.targetAgentId = "a&b";
  // The repo is lower-cased and joined with the PR number. `<`, `>` and `&` are escaped, and a
  // missing origin is an empty string.
  EXPECT_EQ(batchScope(t), R"(["owner/repo#5","s\u003c1\u003e","a\u0026b",""])");
  t.object = protocol::ObjectRef{0, "", "", {}, "notion", "page", "abc", ""};
  t.originId = "o";
  // Once an object is set, its key replaces repo#PR and the origin id is included.
  EXPECT_EQ(batchScope(t), R"(["notion:page:abc","s\u003c1\u003e","a\u0026b","o"])");
}

TEST(ReviewEventsTest, BatchIDsAreFreshLowerCaseHex) {
  Result<std::string> a = newBatchID();
  Result<std::string> b = newBatchID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls giving different ids is a weak freshness check; equal results are practically
  // impossible from 256 random bits.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace bridge::batches
