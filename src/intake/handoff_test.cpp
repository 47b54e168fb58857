/*
 * Exercises `collectHandoffPass`, one collection pass of the bridge. In a pass, tasks already held
 * but not acknowledged are acknowledged first. It then claims a page of handoffs from the service,
 * checks each against its stored binding and signed proof, and stores each accepted one in the
 * batch store and the history. Only after that is each one acknowledged, with one id per request.
 * One simulator process is shared by the whole suite and reset before every test. The tests read
 * its recorded requests and the captured stderr diagnostics to see what a pass did.
 * `HandoffPredicates` tests the `taskValidationError` classifier on its own.
 */
#include "intake/handoff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/private_files.h"
#include "batches/local_batches.h"
#include "notify/events.h"
#include "protocol/keys.h"
#include "push/hub.h"
#include "service/received_history.h"
#include "support/handoff_world.h"
#include "support/service_sim_process.h"

namespace bridge::intake {
namespace {

using namespace std::chrono_literals;
using testing::HandoffWorld;
using testing::member;

// One simulator for the suite; every test has a reset simulator, its own directory, bridge
// record and batch store.
class CollectionPassTest : public ::testing::Test {
 protected:
  // A start failure is kept as text rather than asserted here. `SetUp` asserts it is empty, so
  // every test fails and shows the message.
  static void SetUpTestSuite() {
    sim_ = std::make_unique<service::testing::ServiceSimProcess>();
    startError_ = sim_->start().text();
    // Points certificate lookup at the simulator's CA, so the HTTP client accepts the simulator's
    // TLS certificate. It is set only after a successful start.
    if (startError_.empty())
      ::setenv("SSL_CERT_FILE", sim_->caCert().c_str(), 1);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_EQ(startError_, "");
    // `reset` returns an error value, so false means success. It runs before each test, so request
    // counts such as `claims()` begin at zero for every test.
    ASSERT_FALSE(sim_->reset());
    // Created before any pass runs, so `waiting()` and `logged()` see only this test's lines.
    // `TearDown` drops the capture.
    log_ = std::make_unique<testing::StderrCapture>();
    Bridge& b = world.bridge;
    b.cfg.url = sim_->url();
    b.service.http = std::make_shared<HttpClient>(8s);
    // The store lives in the layout's batches file. Later tests reopen that same file to compare
    // what is on disk with the store in memory.
    Result<std::shared_ptr<batches::LocalBatches>> store =
        batches::openLocalBatches(b.layout.batchesFile());
    ASSERT_TRUE(store.ok()) << store.error().text();
    b.batches = *store;
  }
  void TearDown() override { log_.reset(); }

  Bridge& bridge() { return world.bridge; }

  // Queues `tasks` at the simulator; their bindings are stored unless told otherwise.
  void offer(const std::vector<protocol::Task>& tasks, bool storeBindings = true) {
    // Passing false lets a test store bindings itself, or leave one out, as `TaskValidationErrors`
    // does for "no-binding".
    if (storeBindings) {
      for (const protocol::Task& t : tasks)
        world.storeBinding(t);
    }
    ASSERT_FALSE(sim_->addTasks(json::write(json::toValue(tasks)).value()));
  }
  // Ids run "task-<first>" through "task-<first+count-1>", and the second argument is `100 + i`.
  // For example, `validTasks(1, 1)` yields one task "task-1" with "101".
  std::vector<protocol::Task> validTasks(int count, int first = 0) {
    std::vector<protocol::Task> out;
    for (int i = first; i < first + count; ++i)
      out.push_back(world.task("task-" + std::to_string(i), std::to_string(100 + i)));
    return out;
  }

  std::vector<json::Value> requests(std::string_view path) {
    Result<std::vector<json::Value>> got = sim_->requests(path);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got ? *got : std::vector<json::Value>{};
  }
  // The ids acknowledged, one per request (a request with other than one id fails the test).
  std::vector<std::string> acknowledged() {
    std::vector<std::string> ids;
    // Each recorded acknowledgement must carry a body with exactly one member, "ids", holding
    // exactly one id. Only the first id is collected, so a bad request still adds at most one
    // entry.
    for (const json::Value& r : requests(kReceivedPath)) {
      const json::Value* body = r.find("json");
      const json::Value* list = body ? body->find("ids") : nullptr;
      EXPECT_TRUE(list && list->isArray() && list->items().size() == 1) << member(r, "body");
      EXPECT_EQ(body ? body->members().size() : 0u, 1u) << member(r, "body");
      if (list && list->isArray() && !list->items().empty())
        ids.push_back(list->items()[0].text());
    }
    return ids;
  }
  // The number of claim requests the simulator recorded since its last reset.
  std::size_t claims() { return requests(kClaimPath).size(); }

  // The "waiting" diagnostics written so far: task id → code.
  std::map<std::string, std::string> waiting() {
    std::map<std::string, std::string> out;
    // Only "delivery" lines with status "waiting" count. A later line for the same task id
    // replaces an earlier one in the map.
    for (const json::Value& line : log_->lines("delivery")) {
      if (member(line, "status") == "waiting")
        out[member(line, "task_id")] = member(line, "error");
    }
    return out;
  }
  // True when `module` logged a "needs_attention" line whose error equals `error` exactly.
  bool logged(std::string_view module, std::string_view error) {
    for (const json::Value& line : log_->lines(module)) {
      if (member(line, "status") == "needs_attention" && member(line, "error") == error)
        return true;
    }
    return false;
  }

  // The history entry of a task, parsed (null when it has none).
  json::Value history(const std::string& id) {
    std::string text;
    // A read error, such as a task with no history file, yields a null value rather than failing
    // the test.
    if (readPrivateText(bridge().layout.historyPath(id), text))
      return json::Value();
    return json::parse(text).value();
  }

  // Holds `task` as a crash after its enqueue would have left it: stored in the history,
  // enqueued, not acknowledged.
  void holdUnacknowledged(const protocol::Task& task,
                          const notify::NotificationPolicy* policy = nullptr) {
    // The history entry is written before the store entry, the same order a pass uses ahead of its
    // acknowledgement. Nothing is sent to the service.
    ASSERT_FALSE(service::saveReceived(bridge().layout, bridge().cfg.received_ack, task.id, task));
    ASSERT_FALSE(bridge().batches->enqueue(task, std::chrono::system_clock::now(), policy, false));
  }

  // A policy with a single enabled Feishu target, used to make the pass build a notice for each
  // accepted handoff.
  static notify::NotificationPolicy onePolicy() {
    notify::NotificationPolicy p;
    p.version = 1;
    p.enabled = true;
    p.scope = "all";
    p.targets = {notify::NotificationTarget{"", "feishu", "id1", "key1", "Me", "app", true, "",
                                            "open_id", "ou_1", ""}};
    return p;
  }

  static inline std::unique_ptr<service::testing::ServiceSimProcess> sim_;
  static inline std::string startError_;
  HandoffWorld world;
  // The signal store's lock, kept from pass to pass as the collector keeps it.
  SignalStoreHold signals;
  // Created per test in `SetUp` and released in `TearDown`.
  std::unique_ptr<testing::StderrCapture> log_;
};

// A page of 50 valid handoffs is claimed in one pass, and the pass reports true.
TEST_F(CollectionPassTest, FullPageIsAcceptedAcknowledgedAndAsksForMore) {
  const std::vector<protocol::Task> tasks = validTasks(50);
  offer(tasks);
  Result<bool> full = collectHandoffPass(bridge(), signals, Context::background());
  ASSERT_FALSE(full.error());
  EXPECT_TRUE(*full);

  std::vector<std::string> expected;
  for (const protocol::Task& t : tasks)
    expected.push_back(t.id);
  EXPECT_EQ(acknowledged(), expected);  // one id per request, in the order claimed

  const batches::BatchDisk disk = bridge().batches->snapshot();
  ASSERT_EQ(disk.tasks.size(), 50u);
  for (const protocol::Task& t : tasks) {
    // After its acknowledgement, a held task is marked received and not yet finished.
    const batches::ReceivedTask& held = disk.tasks.at(t.id);
    EXPECT_TRUE(held.received);
    EXPECT_FALSE(held.finished);
    // A kind without a preparer keeps the service's message; the target comes from the binding.
    EXPECT_EQ(held.task.message, t.message);
    EXPECT_EQ(held.task.targetSessionId, "session-1");
    EXPECT_EQ(held.task.leaseToken, "lease-" + t.id);
    json::Value entry = history(t.id);
    ASSERT_TRUE(entry.isObject()) << t.id;
    // The history entry names the same batch the store put the task in, and records the target it
    // resolved.
    EXPECT_EQ(member(entry, "batch_id"), held.batchId);
    EXPECT_TRUE(entry.find("resolved_target"));
  }
  // The store on disk says the same as the store in memory.
  Result<std::shared_ptr<batches::LocalBatches>> reopened =
      batches::openLocalBatches(bridge().layout.batchesFile());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->snapshot(), disk);

  // Nothing left: an empty answer clears the flag.
  Result<bool> empty = collectHandoffPass(bridge(), signals, Context::background());
  ASSERT_FALSE(empty.error());
  EXPECT_FALSE(*empty);
  // Two claims in all: the second found nothing. Still 50 acknowledgements, so the empty pass
  // acknowledged nothing again.
  EXPECT_EQ(claims(), 2u);
  EXPECT_EQ(acknowledged().size(), 50u);
}

TEST_F(CollectionPassTest, OneSkippedItemClearsMoreWork) {
  std::vector<protocol::Task> tasks = validTasks(50);
  // A proof signed by a key other than the world's key. The claims are right, so only the
  // signature fails.
  const testing::SigningKey stranger(200);
  tasks[17].routeProof = testing::signProof(stranger, world.claimsFor(tasks[17]));
  offer(tasks);  // the binding holds the same (foreign) proof: only the signature is wrong
  Result<bool> pass = collectHandoffPass(bridge(), signals, Context::background());
  ASSERT_FALSE(pass.error());
  // The page was full, but one item was not accepted, so the pass reports no more work.
  EXPECT_FALSE(*pass);
  std::vector<std::string> acks = acknowledged();
  EXPECT_EQ(acks.size(), 49u);
  EXPECT_EQ(std::count(acks.begin(), acks.end(), "task-17"), 0);
  // The skipped task is neither stored nor acknowledged, only reported as waiting with its code.
  EXPECT_FALSE(bridge().batches->heldTask("task-17"));
  EXPECT_EQ(waiting(), (std::map<std::string, std::string>{{"task-17", "origin_proof_invalid"}}));
}

// Each handoff that cannot be accepted now is left claimed: no store entry, no acknowledgement,
// and a "waiting" diagnostic with its code. The pass goes on with the next one.
TEST_F(CollectionPassTest, TaskValidationErrorsLeaveTasksWaiting) {
  // The "bad-feedback" case below depends on this setting.
  bridge().cfg.workspace_feedback = true;
  std::vector<protocol::Task> tasks;

  // No binding is ever stored for this task.
  protocol::Task unbound = world.task("no-binding", "201");
  tasks.push_back(unbound);

  protocol::Task invalidIdentity = world.task("bad-identity", "202");
  world.storeBinding(invalidIdentity);
  // The native id changes after the binding was stored, so the handoff's object no longer matches
  // it.
  invalidIdentity.object->nativeId = "0202";
  tasks.push_back(invalidIdentity);

  protocol::Task foreignSession = world.task("claims-session", "203");
  testing::Claims claims = world.claimsFor(foreignSession);
  // The claims are signed with the world's own key, so the signature is valid. The claimed session
  // is what differs from the stored binding.
  claims.session = "session-1";
  foreignSession.routeProof = testing::signProof(world.key, claims);
  world.storeBinding(foreignSession);
  tasks.push_back(foreignSession);

  protocol::Task review = world.task("review-kind", "204");
  review.executionKind = "review";  // a review task needs review events
  world.storeBinding(review);
  tasks.push_back(review);

  protocol::Task feedback = world.task("bad-feedback", "205");
  feedback.executionKind = "collaboration_push";  // the message is not workspace feedback
  world.storeBinding(feedback);
  tasks.push_back(feedback);

  protocol::Task good = world.task("good", "206");
  world.storeBinding(good);
  tasks.push_back(good);

  // False, because each binding was already stored case by case above and "no-binding" must stay
  // without one.
  offer(tasks, false);
  Result<bool> pass = collectHandoffPass(bridge(), signals, Context::background());
  ASSERT_FALSE(pass.error());
  EXPECT_EQ(waiting(), (std::map<std::string, std::string>{
                           {"no-binding", "artifact_local_binding_missing"},
                           {"bad-identity", "artifact_identity_invalid"},
                           {"claims-session", "artifact_binding_mismatch"},
                           {"review-kind", "invalid_review_events"},
                           {"bad-feedback", "invalid_collaboration_feedback"},
                       }));
  EXPECT_EQ(acknowledged(), std::vector<std::string>{"good"});
  const batches::BatchDisk disk = bridge().batches->snapshot();
  EXPECT_EQ(disk.tasks.size(), 1u);
  EXPECT_TRUE(disk.tasks.count("good"));
  // Five items were left waiting, so the pass does not ask for more.
  EXPECT_FALSE(*pass);
}

TEST_F(CollectionPassTest, RevokedBindingIsRecordedAndAcknowledged) {
  protocol::Task task = world.task("revoked", "301");
  offer({task});
  // The binding is revoked after it was stored and offered, so the pass sees the revocation while
  // it checks the task.
  testing::insertRevocation(world.storePath(), "device-1", task.bindingId);
  Result<bool> pass = collectHandoffPass(bridge(), signals, Context::background());
  ASSERT_FALSE(pass.error());
  // A revoked binding is acknowledged, so the service stops offering it. It is recorded in the
  // history only and never enters the batch store.
  EXPECT_EQ(acknowledged(), std::vector<std::string>{"revoked"});
  EXPECT_FALSE(bridge().batches->heldTask("revoked"));
  json::Value entry = history("revoked");
  ASSERT_TRUE(entry.isObject());
  const json::Value* result = entry.find("result");
  ASSERT_TRUE(result);
  EXPECT_EQ(member(*result, "skip_reason"), "relationship_deleted");
  EXPECT_EQ(member(*result, "error"), "relationship_deleted");
  EXPECT_EQ(member(*result, "action"), "ack");
  EXPECT_TRUE(result->find("confirmed")->asBool());
  EXPECT_TRUE(result->find("record_only")->asBool());
  EXPECT_TRUE(waiting().empty());
  EXPECT_FALSE(*pass);
}

// An acknowledgement that fails ends the pass with the item durable but unacknowledged; the
// next pass acknowledges it without claiming it again. This is also what a crash between the
// enqueue and the acknowledgement leaves behind.
TEST_F(CollectionPassTest, UnacknowledgedItemIsCompletedByTheNextPass) {
  offer(validTasks(2));
  // A single 503 answer to the first POST on the acknowledgement path. The next acknowledgement
  // succeeds.
  ASSERT_FALSE(sim_->script(kReceivedPath, R"([{"status":503,"text":"busy"}])", "POST", 1));
  Error err = collectHandoffPass(bridge(), signals, Context::background()).error();
  // The pass error is derived from the HTTP status as "server_http_<status>".
  EXPECT_EQ(err.text(), "server_http_503");

  // Durable before the acknowledgement was even tried: in the file, in the history, and with
  // its batch attached.
  Result<std::shared_ptr<batches::LocalBatches>> onDisk =
      batches::openLocalBatches(bridge().layout.batchesFile());
  ASSERT_TRUE(onDisk.ok());
  std::optional<batches::ReceivedTask> held = (*onDisk)->heldTask("task-0");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->received);
  EXPECT_EQ(member(history("task-0"), "batch_id"), held->batchId);
  EXPECT_FALSE((*onDisk)->heldTask("task-1"));  // the pass ended before the second item

  // The second pass finds task-0 held but unacknowledged, and acknowledges it before claiming.
  ASSERT_FALSE(collectHandoffPass(bridge(), signals, Context::background()).error());
  EXPECT_TRUE(bridge().batches->heldTask("task-0")->received);
  std::vector<std::string> acks = acknowledged();
  EXPECT_EQ(acks, (std::vector<std::string>{"task-0", "task-0"}));  // the failed one, then again
  EXPECT_EQ(claims(), 2u);
  // Held tasks are acknowledged before anything new is claimed.
  EXPECT_GT(*requests(kClaimPath)[1].find("seq")->asInt64(),
            *requests(kReceivedPath)[1].find("seq")->asInt64());
}

TEST_F(CollectionPassTest, EarlyExitsStillFinishHeldTasks) {
  // `arrange` puts the bridge in one state, and `claims` says whether a claim should still be sent
  // in that state.
  struct Case {
    const char* name;
    std::function<void(Bridge&)> arrange;
    bool claims;
  };
  const Case cases[] = {
      {"maintenance", [](Bridge& b) { b.run.maintenance = true; }, false},
      {"draining",
       [](Bridge& b) {
         // A drain context that is already cancelled means draining. The last case shows that a
         // live, uncancelled one does not stop the claim.
         b.run.drain = Context::background().withCancel();
         b.run.drain->cancel();
       },
       false},
      {"store blocked", [](Bridge& b) { b.batches->blocked = true; }, false},
      {"push required without hub", [](Bridge& b) { b.cfg.push_required = true; }, false},
      {"push required, hub disconnected",
       [](Bridge& b) {
         b.cfg.push_required = true;
         b.push = std::make_shared<push::PushHub>();
       },
       false},
      {"push required, hub failed",
       [](Bridge& b) {
         b.cfg.push_required = true;
         b.push = std::make_shared<push::PushHub>();
         b.push->connected = true;
         b.push->failed = true;
       },
       false},
      {"push required, hub healthy",
       [](Bridge& b) {
         b.cfg.push_required = true;
         b.push = std::make_shared<push::PushHub>();
         b.push->connected = true;
       },
       true},
      {"drain context running", [](Bridge& b) { b.run.drain = Context::background().withCancel(); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim_->reset());
    // Each case gets a fresh world, directory and store, and its own `SignalStoreHold`. Only the
    // fixture's HTTP client is shared.
    HandoffWorld w;
    Bridge& b = w.bridge;
    b.cfg.url = sim_->url();
    b.service.http = bridge().service.http;
    b.batches = *batches::openLocalBatches(b.layout.batchesFile());
    protocol::Task held = w.task("held", "401");
    ASSERT_FALSE(service::saveReceived(b.layout, b.cfg.received_ack, held.id, held));
    // The task is held in the store and the history but never acknowledged, just like
    // `holdUnacknowledged`.
    ASSERT_FALSE(b.batches->enqueue(held, std::chrono::system_clock::now(), nullptr, false));
    c.arrange(b);
    SignalStoreHold caseSignals;
    Result<bool> pass = collectHandoffPass(b, caseSignals, Context::background());
    ASSERT_FALSE(pass.error());
    // Whatever the early exit, the held task is acknowledged exactly once.
    EXPECT_EQ(acknowledged(), std::vector<std::string>{"held"});
    EXPECT_TRUE(b.batches->heldTask("held")->received);
    EXPECT_EQ(claims(), c.claims ? 1u : 0u);
    // False in every case: either no claim was made, or the simulator had nothing queued to answer
    // with.
    EXPECT_FALSE(*pass);
  }
}

TEST_F(CollectionPassTest, ClaimBodyFollowsTheConfiguration) {
  struct Case {
    const char* name;
    std::function<void(storage::Config&)> arrange;
    std::string body;
  };
  // Bodies are compared as exact text, so keys must come out in sorted order. "artifact_bindings",
  // "github_issues", "limit" and "target" are always present.
  const Case cases[] = {
      {"bare", [](storage::Config&) {},
       R"({"artifact_bindings":1,"github_issues":true,"limit":50,"target":"openclaw"})"},
      {"everything",
       [](storage::Config& c) {
         // With everything on, `workspace_feedback` adds "collaboration_push":2. Runtime ids add
         // both "runtime_contract":1 and the "runtimes" list, and reference version 3 gives
         // "google_docs_feedback":3.
         c.runtime_ids = {"codex", "hermes"};
         c.gitee_references = c.gitlab_references = true;
         c.google_docs_feedback = true;
         c.google_docs_reference_version = 3;
         c.workspace_feedback = c.batch2_events = true;
         c.notion_references = c.notion_database_references = true;
         c.lark_references = c.feishu_references = true;
       },
       R"({"artifact_bindings":1,"batch2_events":1,"collaboration_push":2,"feishu_references":1,)"
       R"("gitee_references":1,"github_issues":true,"gitlab_references":1,)"
       R"("google_docs_feedback":3,"lark_references":1,"limit":50,)"
       R"("notion_database_references":1,"notion_references":1,"runtime_contract":1,)"
       R"("runtimes":["codex","hermes"],"target":"openclaw"})"},
      {"database references need page references",
       [](storage::Config& c) { c.notion_database_references = true; },
       R"({"artifact_bindings":1,"github_issues":true,"limit":50,"target":"openclaw"})"},
      {"google docs version 1 for any other reference version",
       [](storage::Config& c) {
         c.google_docs_feedback = true;
         // Only 2 and 3 carry through. Version 7 here falls back to 1, as the expected body shows.
         c.google_docs_reference_version = 7;
       },
       R"({"artifact_bindings":1,"github_issues":true,"google_docs_feedback":1,"limit":50,)"
       R"("target":"openclaw"})"},
      {"google docs version 2",
       [](storage::Config& c) {
         c.google_docs_feedback = true;
         c.google_docs_reference_version = 2;
       },
       R"({"artifact_bindings":1,"github_issues":true,"google_docs_feedback":2,"limit":50,)"
       R"("target":"openclaw"})"},
      {"reference version alone asks for nothing",
       [](storage::Config& c) { c.google_docs_reference_version = 3; },
       R"({"artifact_bindings":1,"github_issues":true,"limit":50,"target":"openclaw"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim_->reset());
    // The configuration is restored after each case, so one case's settings do not leak into the
    // next or into later tests.
    storage::Config saved = bridge().cfg;
    c.arrange(bridge().cfg);
    ASSERT_FALSE(collectHandoffPass(bridge(), signals, Context::background()).error());
    bridge().cfg = saved;
    std::vector<json::Value> sent = requests(kClaimPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(member(sent[0], "method"), "POST");
    EXPECT_EQ(member(sent[0], "body"), c.body);
  }
}

TEST_F(CollectionPassTest, ErrorsThatEndThePass) {
  // A binding store that fails the file rules ends the pass before anything is accepted.
  offer(validTasks(2));
  ::chmod(world.storePath().c_str(), 0644);
  EXPECT_EQ(collectHandoffPass(bridge(), signals, Context::background()).error().text(),
            "artifact_storage_unavailable");
  // The failure comes before any task is accepted: nothing is acknowledged, stored or reported as
  // waiting.
  EXPECT_TRUE(acknowledged().empty());
  EXPECT_TRUE(bridge().batches->snapshot().tasks.empty());
  EXPECT_TRUE(waiting().empty());

  // A 500 on the claim whose body carries an "error" value. That value becomes the pass's error
  // text.
  ASSERT_FALSE(sim_->script(kClaimPath, R"([{"status":500,"body":{"error":"claim_broken"}}])"));
  EXPECT_EQ(collectHandoffPass(bridge(), signals, Context::background()).error().text(),
            "claim_broken");

  bridge().cfg.artifact_bindings = false;
  ASSERT_FALSE(sim_->reset());
  // Without artifact bindings the pass fails before it contacts the service at all. "*" matches
  // every recorded request.
  EXPECT_EQ(collectHandoffPass(bridge(), signals, Context::background()).error().text(),
            "artifact_binding_upgrade_required");
  EXPECT_TRUE(requests("*").empty());
}

TEST_F(CollectionPassTest, HandoffClaimedAgainKeepsItsFirstPreparedMessage) {
  bridge().cfg.workspace_feedback = true;
  auto feedbackTask = [&](const std::string& body) {
    protocol::Task t = world.task("figma-1", "1");
    protocol::ObjectRef o;
    o.identityVersion = 1;
    o.provider = "figma";
    o.instance = std::string(hosts::kFigma);
    o.kind = "file";
    o.nativeId = "AbCd1234";
    // The external id is derived from the other identity fields, so the object passes identity
    // checks.
    o.externalId = artifactExternalID(o.provider, o.instance, o.kind, o.nativeId);
    o.url = "https://www.figma.com/design/AbCd1234";
    t.object = o;
    t.executionKind = "collaboration_push";
    t.sourceEventId = "evt-1";
    json::Value m = json::Value::record();
    m.set("type", json::Value::string("collaboration_push"));
    m.set("version", json::Value::integer(2));
    m.set("provider", json::Value::string("figma"));
    m.set("native_id", json::Value::string("AbCd1234"));
    m.set("source_event_id", json::Value::string("evt-1"));
    m.set("url", json::Value::string(o.url));
    m.set("occurred_at", json::Value::integer(1700000000));
    m.set("actor", json::Value::string("Ana"));
    m.set("action", json::Value::string("created"));
    m.set("kind", json::Value::string("comment"));
    m.set("id", json::Value::string("77"));
    m.set("body", json::Value::string(body));
    t.message = json::write(m).value();
    // The proof is signed last, over claims built from the finished task.
    t.routeProof = testing::signProof(world.key, world.claimsFor(t));
    return t;
  };
  protocol::Task first = feedbackTask("first body");
  offer({first});
  ASSERT_FALSE(collectHandoffPass(bridge(), signals, Context::background()).error());
  std::optional<batches::ReceivedTask> held = bridge().batches->heldTask("figma-1");
  ASSERT_TRUE(held);
  const std::string prepared = held->task.message;
  // The stored message is the prepared form, which wraps the reference, and it still holds the
  // first body.
  EXPECT_NE(prepared.find("\"reference\""), std::string::npos);
  EXPECT_NE(prepared.find("first body"), std::string::npos);

  protocol::Task again = feedbackTask("edited body");
  again.leaseToken = "lease-2";
  // Queued directly rather than through `offer`, because the binding stored for the first claim
  // still applies.
  ASSERT_FALSE(sim_->addTasks("[" + json::write(json::toValue(again)).value() + "]"));
  ASSERT_FALSE(collectHandoffPass(bridge(), signals, Context::background()).error());
  held = bridge().batches->heldTask("figma-1");
  // The message prepared on the first claim is kept, while the lease token takes the new value.
  EXPECT_EQ(held->task.message, prepared);
  EXPECT_EQ(held->task.leaseToken, "lease-2");
  EXPECT_EQ(acknowledged(), (std::vector<std::string>{"figma-1", "figma-1"}));
}

TEST_F(CollectionPassTest, NotificationsAreProjectedAndRetried) {
  // An unreadable policy is logged, and the handoff is taken with an empty policy: its notice
  // goes nowhere.
  const std::string dir = bridge().layout.noticesDirectory();
  // A policy file that does not parse as JSON.
  ASSERT_FALSE(publishPrivateBytes(dir + "/policy.json", "{not json", Publish::kRename));
  offer(validTasks(1));
  ASSERT_FALSE(collectHandoffPass(bridge(), signals, Context::background()).error());
  EXPECT_TRUE(logged("notifications", "invalid_notification_policy"));
  std::optional<batches::ReceivedTask> first = bridge().batches->heldTask("task-0");
  ASSERT_TRUE(first);
  // The handoff is still accepted, with either no notice or a notice that has no deliveries.
  EXPECT_TRUE(!first->notice || first->notice->deliveries.empty());

  // With a policy the notice is written into the journal as the handoff is accepted.
  ASSERT_FALSE(publishPrivateJSON(dir + "/policy.json", onePolicy(), Publish::kRename));
  offer(validTasks(1, 1));
  ASSERT_FALSE(collectHandoffPass(bridge(), signals, Context::background()).error());
  std::optional<batches::ReceivedTask> held = bridge().batches->heldTask("task-1");
  ASSERT_TRUE(held && held->notice);
  EXPECT_TRUE(held->noticeProjected);
  // The projected notice is a file in the notices directory named by the notice's key.
  EXPECT_EQ(::access((dir + "/" + held->notice->key + ".json").c_str(), F_OK), 0);

  // A journal that cannot be written: the handoff is still acknowledged, the notice is owed,
  // and a later pass writes it.
  const notify::NotificationPolicy policy = onePolicy();
  holdUnacknowledged(world.task("task-9", "109"), &policy);
  // The journal path is moved aside and replaced by a regular file, so writing the notice fails.
  const std::string notices = bridge().layout.statePath + ".notices";
  ASSERT_EQ(::rename(notices.c_str(), (notices + ".away").c_str()), 0);
  ASSERT_FALSE(publishPrivateBytes(notices, "blocking file", Publish::kRename));
  ASSERT_FALSE(collectHandoffPass(bridge(), signals, Context::background()).error());
  held = bridge().batches->heldTask("task-9");
  ASSERT_TRUE(held && held->notice);
  EXPECT_TRUE(held->received);
  // The acknowledgement went through, but the notice is still owed.
  EXPECT_FALSE(held->noticeProjected);
  EXPECT_TRUE(logged("notifications", "notification_journal_write_failed"));

  // Removing the blocking file lets the next pass write the owed notice.
  ASSERT_EQ(::unlink(notices.c_str()), 0);
  ASSERT_FALSE(collectHandoffPass(bridge(), signals, Context::background()).error());
  held = bridge().batches->heldTask("task-9");
  EXPECT_TRUE(held->noticeProjected);
  EXPECT_EQ(::access((dir + "/" + held->notice->key + ".json").c_str(), F_OK), 0);
  // Acknowledged once only: the retry concerns the notice alone.
  std::vector<std::string> acks = acknowledged();
  EXPECT_EQ(std::count(acks.begin(), acks.end(), "task-9"), 1);
}

TEST(HandoffPredicates, TaskValidationErrors) {
  // Each of these codes is a task validation error.
  for (const char* code :
       {"origin_proof_invalid", "native_binding_required", "origin_binding_mismatch",
        "invalid_feishu_reference", "invalid_notion_reference", "artifact_binding_mismatch",
        "artifact_identity_invalid", "invalid_code_host_reference", "invalid_google_docs_feedback",
        "artifact_local_binding_missing", "invalid_collaboration_feedback",
        "invalid_github_signal_response"}) {
    EXPECT_TRUE(taskValidationError(code)) << code;
  }
  // Matching is on the exact code. An empty code, a code with a suffix such as ": detail", and
  // codes outside the first list are all rejected.
  for (const char* code :
       {"relationship_deleted", "artifact_storage_unavailable", "invalid_review_events",
        "artifact_storage_permissions", "", "origin_proof_invalid: detail"}) {
    EXPECT_FALSE(taskValidationError(code)) << code;
  }
}

}  // namespace
}  // namespace bridge::intake
