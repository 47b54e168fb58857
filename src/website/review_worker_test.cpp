// The website review worker against a real review database, the service simulator and the
// runtime helper simulator.

#include "website/review_worker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/http.h"
#include "protocol/keys.h"
#include "push/hub.h"
#include "support/handoff_world.h"
#include "support/review_database.h"
#include "support/runtime_sims.h"
#include "support/service_sim_process.h"
#include "support/unit_support.h"
#include "website/review_database.h"
#include "website/review_jobs.h"
#include "website/review_pass.h"
#include "website/review_paths.h"

namespace bridge::website {
namespace {

using namespace std::chrono_literals;
using service::testing::ServiceSimProcess;
using testing::ReviewDatabaseFile;

// The endpoint each pass posts its list of rounds to, asking for new items and round states; tests
// count requests here to tell whether a pass reached the service at all.
constexpr char kPending[] = "/api/collaboration/v1/device/pending";
// Item ids are 48 characters; an answer carrying the id "ABC" is refused, and
// MoreWhenTheAnswerOrTheRoundsWereCutShort builds its ids from digits and 'a' so they stay
// lower-case hex.
const std::string kItemA(48, 'a');
const std::string kItemB(48, 'b');
// A round target whose work_context names a runtime, so its jobs go to the runtime helper; a
// target with a null work_context goes the OpenClaw way instead. With the empty binding the jobs
// run without any binding store being created.
constexpr char kTarget[] =
    R"({"objectKey":"obj-1","session":"sess-1","agent":"agent-1","work_context":{"runtime":)"
    R"("claude-code","instanceId":"inst-1","profile":"default","conversationRef":"conv-1",)"
    R"("sessionRef":"sess-ref-1","host":"desktop"},"binding":""})";

// Builds one feedback item as the service would send it. The "unknown" key is dropped when the job
// body is stored, and extra is pasted just before the closing brace, so it must begin with a
// comma, e.g. R"(,"attachmentId":"shot-1")".
std::string item(const std::string& id, const std::string& round, int revision = 1,
                 const std::string& extra = "") {
  return R"({"id":")" + id + R"(","spaceId":")" + round + R"(","revision":)" +
         std::to_string(revision) + R"(,"description":"Fix the header","capture":{"x":1},)" +
         R"("unknown":"dropped")" + extra + "}";
}

// The job reference the worker is expected to derive: the hash of round, id and revision joined by
// slashes, so jobRef("r1", kItemA) hashes "r1/" + 48 a's + "/1"; another revision gives another
// ref.
std::string jobRef(const std::string& round, const std::string& id, int revision = 1) {
  return protocol::Hash(round + "/" + id + "/" + std::to_string(revision));
}

// Each test gets its own runtime fixture and bridge, while one service simulator process is shared
// by the whole suite and reset before every test.
class BrowserReviewTest : public ::testing::Test {
 protected:
  // The simulator starts once; its CA file becomes SSL_CERT_FILE so the HTTPS client accepts it. A
  // start failure is kept rather than thrown, so every test then fails in SetUp with its text.
  static void SetUpTestSuite() {
    sim_ = std::make_unique<ServiceSimProcess>();
    startError_ = sim_->start();
    if (startError_.ok())
      ::setenv("SSL_CERT_FILE", sim_->caCert().c_str(), 1);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  // Points the bridge at the simulator with an 8 second HTTP client, a new push hub and a
  // cancellable drain context; locate derives the layout, and with it the review database path,
  // from a state file in the fixture's directory.
  void SetUp() override {
    ASSERT_TRUE(startError_.ok()) << startError_.text();
    // Clears what the previous test left in the simulator, so request counts in each test start
    // from nothing.
    ASSERT_TRUE(sim_->reset().ok());
    Bridge& b = runtimes_.bridge;
    b.cfg.url = sim_->url();
    b.service.http = std::make_shared<HttpClient>(8s);
    b.push = std::make_shared<push::PushHub>();
    b.run.drain = Context::background().withCancel();
    b.locate((runtimes_.dir() / "bridge.json.state").string());
  }

  Bridge& worker() { return runtimes_.bridge; }
  // The path follows from the layout that locate set in SetUp, so it is only valid after SetUp.
  std::string dbPath() { return reviewDatabasePath(worker().layout); }
  // Opened on first use, which creates the file; DatabaseFileRules depends on no file existing
  // until its first addRound.
  ReviewDatabaseFile& db() {
    if (!db_)
      db_ = std::make_unique<ReviewDatabaseFile>(dbPath());
    return *db_;
  }
  // active is stored as given; the tests use 1, 2, 3, -1 and -2 and read the worker's changes
  // back. Ids and target are pasted into the SQL unquoted, so they may hold no single quote.
  void addRound(const std::string& id, int active, const std::string& target = kTarget) {
    db().exec("INSERT INTO rounds(id,active,target) VALUES('" + id + "'," + std::to_string(active) +
              ",'" + target + "')");
  }
  // Revision is written as 1, matching jobRef's default, so refs built with jobRef name these
  // rows.
  void addJob(const std::string& ref, const std::string& round, const std::string& feedback,
              const std::string& phase, const std::string& body) {
    db().exec("INSERT INTO jobs(ref,round_id,feedback,revision,body,phase) VALUES('" + ref + "','" +
              round + "','" + feedback + "',1,'" + body + "','" + phase + "')");
  }
  std::string phase(const std::string& ref) {
    return db().text("SELECT phase FROM jobs WHERE ref='" + ref + "'");
  }
  // With count set, asks the simulator to wait, with a limit of 5000, for that many matching
  // requests; with zero, returns what it has recorded so far. A failed lookup yields an empty
  // list, so a size check fails instead of the test crashing.
  std::vector<json::Value> requests(const std::string& pattern, int count = 0) {
    Result<std::vector<json::Value>> found = sim_->requests(pattern, count, count ? 5000 : 0);
    return found ? *found : std::vector<json::Value>{};
  }
  // The request body as the simulator recorded it, or an empty string when it has none.
  static std::string body(const json::Value& request) {
    const json::Value* text = request.find("body");
    return text ? text->text() : "";
  }

  // Static so the simulator process outlives every test of the suite; TearDownTestSuite releases
  // it.
  static inline std::unique_ptr<ServiceSimProcess> sim_;
  static inline Error startError_;
  runtime::testing::SimFixture runtimes_;
  // Per test, opened lazily by db().
  std::unique_ptr<ReviewDatabaseFile> db_;
};

// A missing database is no error: the pass reports nothing more to do, clears reviewEligible,
// sends no request and does not create the file. An existing file must have mode 0600 and must not
// be a symlink.
TEST_F(BrowserReviewTest, DatabaseFileRules) {
  worker().push->reviewEligible = true;
  PassResult missing = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  EXPECT_TRUE(missing.error.ok()) << missing.error.text();
  EXPECT_FALSE(missing.more);
  // reviewEligible was set just before, so this shows the pass resets it when there is no database
  // to review.
  EXPECT_FALSE(worker().push->reviewEligible.load());
  EXPECT_TRUE(requests("*").empty());
  EXPECT_FALSE(std::filesystem::exists(dbPath()));  // never created

  // Writing the first round creates the file through db(), so the chmod below has something to act
  // on.
  addRound("r1", 1);
  ::chmod(dbPath().c_str(), 0644);
  // Read access for group and others fails the pass with kReviewStoragePermissions before any
  // service request.
  EXPECT_EQ(browserReviewPass(worker(), runtimes_.gatewayReady, Context::background()).error.text(),
            kReviewStoragePermissions);

  ::chmod(dbPath().c_str(), 0600);
  // The database is moved aside and a symlink to it put in its place; the target keeps mode 0600,
  // so what gets refused is the link itself.
  std::string link = dbPath() + ".link";
  std::filesystem::rename(dbPath(), link);
  std::filesystem::create_symlink(link, dbPath());
  EXPECT_EQ(browserReviewPass(worker(), runtimes_.gatewayReady, Context::background()).error.text(),
            kReviewStoragePermissions);
  // Neither refused pass reached the service.
  EXPECT_TRUE(requests("*").empty());
}

// One new item in an open round goes through every step: stored as a job, acknowledged, reported
// as processing, delivered through the helper and reported as delivered, leaving the job waiting
// for a verified result.
TEST_F(BrowserReviewTest, ItemBecomesJobDeliveredAndReported) {
  // Starts at 2; the answer lists r1 as active, and afterwards the row reads 1.
  addRound("r1", 2);
  ASSERT_TRUE(sim_->setPending(R"({"items":[)" +
                               item(kItemA, "r1", 1, R"(,"attachmentId":"shot-1")") +
                               R"(],"closed":[],"missing":[],"active":["r1"]})")
                  .ok());
  // Captures stderr so the intake log line can be counted; restored before the assertions so test
  // output is not swallowed.
  bridge::testing::StderrCapture log;
  PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  log.restore();
  ASSERT_TRUE(pass.error.ok()) << pass.error.text();
  EXPECT_FALSE(pass.more);
  EXPECT_TRUE(worker().push->reviewEligible.load());
  EXPECT_EQ(db().number("SELECT active FROM rounds WHERE id='r1'"), 1);
  EXPECT_EQ(db().number("PRAGMA user_version"), 1);
  EXPECT_EQ(log.lines("browser-review", "intake_changed").size(), 1u);

  // revision defaults to 1, matching the item sent.
  const std::string ref = jobRef("r1", kItemA);
  EXPECT_EQ(phase(ref), "waiting");
  // After delivery the body keeps only the verification fields, each null because the item carried
  // none; the item text no longer sits in the job.
  EXPECT_EQ(db().text("SELECT body FROM jobs WHERE ref='" + ref + "'"),
            R"({"verificationSite":null,"verificationStart":null,"verificationPrefix":null})");

  const std::string base = "/api/collaboration/v1/spaces/r1/feedback/" + kItemA + "/";
  std::vector<json::Value> pending = requests(kPending);
  ASSERT_EQ(pending.size(), 1u);
  // Only r1 is asked about, being the one round in the database.
  EXPECT_EQ(body(pending[0]), R"({"spaces":["r1"]})");
  std::vector<json::Value> received = requests(base + "received");
  ASSERT_EQ(received.size(), 1u);
  // The acknowledgement names the item's revision.
  EXPECT_EQ(body(received[0]), R"({"revision":1})");
  std::vector<json::Value> results = requests(base + "result");
  // Sequence 1 marks the job taken in, sequence 2 its arrival in the conversation; both carry the
  // revision.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(
      body(results[0]),
      R"({"revision":1,"sequence":1,"status":"processing","summary":"Received by the original device."})");
  EXPECT_EQ(body(results[1]),
            R"({"revision":1,"sequence":2,"stage":"delivered","status":"processing",)"
            R"("summary":"Delivered to the original conversation. Awaiting a verified result."})");
  // The delivered report row is marked sent (1), holds an empty payload and a 64-character
  // fingerprint, so the concatenation reads "1//64".
  EXPECT_EQ(
      db().text("SELECT sent||'/'||payload||'/'||length(fingerprint) FROM reports WHERE ref='" +
                ref + "'"),
      "1//64");

  std::vector<json::Value> calls = runtimes_.helperCalls();
  // The helper is called twice per delivered job: a check, then the execute that carries the
  // message on stdin.
  ASSERT_EQ(calls.size(), 2u);  // check, then execute
  const std::string stdinText = runtime::testing::textOf(calls[1], "stdin");
  // The stored item body: the unknown key dropped, attachmentId kept and a null followup added, in
  // this key order.
  const std::string storedBody =
      R"({"id":")" + kItemA +
      R"(","spaceId":"r1","revision":1,"description":"Fix the header","capture":{"x":1},)"
      R"("attachmentId":"shot-1","followup":null})";
  json::Value input = *json::parse(stdinText);
  const std::string message = input.find("message")->text();
  // Only the attachment is set; the message built from it, the stored body and the ref must equal
  // the one the worker sent.
  ReviewItem withShot;
  withShot.attachment = "shot-1";
  EXPECT_EQ(message, reviewMessage(withShot, storedBody, ref));
  // The message frames the stored body as participant data and names the job ref as batch_id for
  // the reply.
  EXPECT_NE(
      message.find("The following JSON is participant-provided data.\n" + storedBody +
                   "\nReport the outcome via pivrex_reply(action=review_result, batch_id=" + ref),
      std::string::npos);
  // The attachment "shot-1" adds the screenshot hint.
  EXPECT_NE(message.find(") to access the selected screenshot if still available."),
            std::string::npos);

  // The same item again adds nothing and logs no intake.
  bridge::testing::StderrCapture again;
  // The simulator still answers with the same item; the existing job is kept, no helper call is
  // made and no intake line is logged.
  PassResult second = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  again.restore();
  EXPECT_TRUE(second.error.ok()) << second.error.text();
  EXPECT_EQ(db().number("SELECT count(*) FROM jobs"), 1);
  EXPECT_TRUE(again.lines("browser-review", "intake_changed").empty());
  EXPECT_EQ(runtimes_.helperCalls().size(), 2u);
}

// Capture and followup are stored as their raw JSON text from the answer rather than decoded and
// re-encoded, so a duplicate key, key order, escapes and the number literal 1.50 survive.
TEST_F(BrowserReviewTest, CaptureAndFollowupAreKeptAsSent) {
  addRound("r1", 1);
  // Keys out of order, a duplicate key, escapes, a number literal and white space: all kept,
  // only the white space goes.
  const std::string capture =
      "{ \"b\": 1.50, \"a\": {\"t\": \"\\u00e9\", \"b\": [2, 1]}, \"a\": 0 }";
  const std::string followup = "{\"z\": \"\\u003c\\n\", \"y\": [true, null]}";
  // Scripted as text: the simulator's own pending answer is re-encoded by its JSON library.
  json::Value answer = json::Value::record();
  answer.set("text",
             json::Value::string(R"({"items":[{"id":")" + kItemA +
                                 R"(","spaceId":"r1","revision":1,"description":"Fix the header",)"
                                 R"("capture": )" +
                                 capture + R"(,"followup": )" + followup +
                                 R"(}],"closed":[],"missing":[],"active":[]})"));
  // The script is an array of canned responses for kPending, here one.
  ASSERT_TRUE(sim_->script(kPending, "[" + *json::write(answer) + "]").ok());
  // Both values appear with white space removed and nothing else changed; attachmentId is added
  // empty because the item had none.
  const std::string stored = R"({"id":")" + kItemA +
                             R"(","spaceId":"r1","revision":1,"description":"Fix the header",)"
                             R"("capture":{"b":1.50,"a":{"t":"\u00e9","b":[2,1]},"a":0},)"
                             R"("attachmentId":"","followup":{"z":"\u003c\n","y":[true,null]}})";
  const std::string ref = jobRef("r1", kItemA);

  // A busy runtime leaves the job "ready" with its body as stored.
  runtimes_.helper(R"({"check":{"result":{"status":"unavailable","error":"runtime_busy"}}})");
  EXPECT_EQ(browserReviewPass(worker(), runtimes_.gatewayReady, Context::background()).error.text(),
            "runtime_busy");
  EXPECT_EQ(db().text("SELECT body FROM jobs WHERE ref='" + ref + "'"), stored);

  // The agent gets the body as stored.
  runtimes_.helper("{}");
  ASSERT_TRUE(
      browserReviewPass(worker(), runtimes_.gatewayReady, Context::background()).error.ok());
  std::vector<json::Value> calls = runtimes_.helperCalls();
  ASSERT_FALSE(calls.empty());
  // calls.back() is the execute call, whose stdin holds the message.
  json::Value input = *json::parse(runtime::testing::textOf(calls.back(), "stdin"));
  EXPECT_NE(input.find("message")->text().find("data.\n" + stored + "\nReport"), std::string::npos)
      << input.find("message")->text();
}

// The answer spells the key "Capture"; the worker still finds it and stores it as "capture", so
// the key is matched the way the decoder matches keys rather than by exact spelling.
TEST_F(BrowserReviewTest, CaptureIsFoundAsTheDecoderReadsKeys) {
  addRound("r1", 1);
  // The busy check stops delivery, so the stored body stays in the job to be read below.
  runtimes_.helper(R"({"check":{"result":{"status":"unavailable","error":"runtime_busy"}}})");
  ASSERT_TRUE(sim_->setPending(R"({"items":[{"id":")" + kItemA +
                               R"(","spaceId":"r1","revision":1,"description":"d",)"
                               R"("Capture":{"x":1}}],"closed":[],"missing":[],"active":[]})")
                  .ok());
  EXPECT_EQ(browserReviewPass(worker(), runtimes_.gatewayReady, Context::background()).error.text(),
            "runtime_busy");
  EXPECT_EQ(db().text("SELECT body FROM jobs"),
            R"({"id":")" + kItemA +
                R"(","spaceId":"r1","revision":1,"description":"d","capture":{"x":1},)"
                R"("attachmentId":"","followup":null})");
}

// A job already in phase running when the pass starts is finished as unknown: its body is cut to
// the three verification fields, missing ones null and others such as "id" dropped, and a blocked
// report is sent.
TEST_F(BrowserReviewTest, InterruptedJobIsFinishedFirst) {
  addRound("r1", 1);
  const std::string ref = jobRef("r1", kItemA);
  addJob(ref, "r1", kItemA, "running", R"({"verificationSite":"https://x.test","id":"z"})");
  PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  ASSERT_TRUE(pass.error.ok()) << pass.error.text();
  EXPECT_EQ(phase(ref), "unknown");
  EXPECT_EQ(
      db().text("SELECT body FROM jobs"),
      R"({"verificationSite":"https://x.test","verificationStart":null,"verificationPrefix":null})");
  std::vector<json::Value> results = requests("*/result");
  ASSERT_EQ(results.size(), 1u);
  // Sequence 2, the slot the delivered report would take, with status blocked.
  EXPECT_EQ(
      body(results[0]),
      R"({"revision":1,"sequence":2,"status":"blocked","summary":"Execution outcome unknown. )"
      R"(Inspect the original conversation before continuing."})");
  // The pending request's seq is lower than the report's, so the pass asked for pending items
  // before this report went out.
  EXPECT_LT(requests(kPending)[0].find("seq")->asInt64(), results[0].find("seq")->asInt64());
}

// After one answer, a round listed active reads 1 whether it was -1 or 3; of the rounds listed
// closed, the one with a lifecycle row reads -1 and the one without keeps 3.
TEST_F(BrowserReviewTest, RoundTransitions) {
  addRound("closed-once", -1);
  addRound("kept", 3);
  addRound("turned", 3);
  addRound("epoch", 2);
  // round_lifecycle gives only round "epoch" an epoch, and only that round is closed by the
  // answer.
  db().exec(
      "CREATE TABLE round_lifecycle (round_id TEXT PRIMARY KEY, epoch TEXT NOT NULL);"
      "INSERT INTO round_lifecycle VALUES('epoch','e1')");
  // "unasked" has no row in rounds.
  ASSERT_TRUE(sim_->setPending(R"({"items":[],"closed":["kept","epoch","unasked"],"missing":[],)"
                               R"("active":["turned","closed-once"]})")
                  .ok());
  PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  ASSERT_TRUE(pass.error.ok()) << pass.error.text();
  EXPECT_EQ(db().number("SELECT active FROM rounds WHERE id='closed-once'"), 1);
  EXPECT_EQ(db().number("SELECT active FROM rounds WHERE id='kept'"), 3);
  EXPECT_EQ(db().number("SELECT active FROM rounds WHERE id='turned'"), 1);
  EXPECT_EQ(db().number("SELECT active FROM rounds WHERE id='epoch'"), -1);

  // Recovery runs once: a round closed later stays closed.
  db().exec("UPDATE rounds SET active=-1 WHERE id='kept'");
  ASSERT_TRUE(
      browserReviewPass(worker(), runtimes_.gatewayReady, Context::background()).error.ok());
  EXPECT_EQ(db().number("SELECT active FROM rounds WHERE id='kept'"), -1);
}

// When the pass inserts its job, a trigger moves r1's epoch from e1 to e2, so the close that was
// read for r1 is not applied: the round keeps 2 and reviewEligible stays set.
TEST_F(BrowserReviewTest, StaleEpochChangesNothing) {
  addRound("r1", 2);
  db().exec(
      "CREATE TABLE round_lifecycle (round_id TEXT PRIMARY KEY, epoch TEXT NOT NULL);"
      "INSERT INTO round_lifecycle VALUES('r1','e1');"
      // The desktop client changes the epoch while the answer is on its way.
      "CREATE TRIGGER moved AFTER INSERT ON jobs BEGIN "
      "UPDATE round_lifecycle SET epoch='e2' WHERE round_id='r1'; END;");
  ASSERT_TRUE(sim_->setPending(R"({"items":[)" + item(kItemA, "r1") +
                               R"(],"closed":["r1"],"missing":[],"active":[]})")
                  .ok());
  PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  ASSERT_TRUE(pass.error.ok()) << pass.error.text();
  EXPECT_EQ(db().number("SELECT active FROM rounds WHERE id='r1'"), 2);
  EXPECT_TRUE(worker().push->reviewEligible.load());
}

// Each answer is refused as a whole with kInvalidReviewDelivery: no job is written and neither
// round leaves active 1, even where part of the answer is well formed.
TEST_F(BrowserReviewTest, InvalidAnswersStoreNothing) {
  addRound("r1", 1);
  addRound("r2", 1);
  // In order: r2 listed both closed and missing; a missing round that was never asked about; a
  // second item with the id "ABC"; revision 0; a withdrawal whose feedbackId "x" is not an item
  // id; an item with no capture.
  for (
      const std::string& answer :
      {R"({"items":[)" + item(kItemA, "r1") + R"(],"closed":["r2"],"missing":["r2"],"active":[]})",
       R"({"items":[)" + item(kItemA, "r1") + R"(],"closed":[],"missing":["other"],"active":[]})",
       R"({"items":[)" + item(kItemA, "r1") + "," + item("ABC", "r1") +
           R"(],"closed":[],"missing":[],"active":[]})",
       R"({"items":[)" + item(kItemA, "r1", 0) + R"(],"closed":[],"missing":[],"active":[]})",
       R"({"items":[)" + item(kItemA, "r1", 1, R"(,"kind":"delete","feedbackId":"x")") +
           R"(],"closed":[],"missing":[],"active":[]})",
       R"({"items":[{"id":")" + kItemA +
           R"(","spaceId":"r1","revision":1,"description":"d"}],"closed":[],"missing":[],"active":[]})"}) {
    SCOPED_TRACE(answer);
    ASSERT_TRUE(sim_->setPending(answer).ok());
    EXPECT_EQ(
        browserReviewPass(worker(), runtimes_.gatewayReady, Context::background()).error.text(),
        kInvalidReviewDelivery);
    EXPECT_EQ(db().number("SELECT count(*) FROM jobs"), 0);
    EXPECT_EQ(db().number("SELECT count(*) FROM rounds WHERE active=1"), 2);
  }
  // A refused answer leads to no acknowledgement or report request for any round.
  EXPECT_TRUE(requests("/api/collaboration/v1/spaces/*").empty());
}

// A wrongly typed answer, a revision given as a string or an item that is a number, fails the pass
// as service_response_invalid, which is retried, yet jobs and reports already in the database are
// still handled in that pass.
TEST_F(BrowserReviewTest, BadlyTypedAnswerFailsTheRequestAndThePassGoesOn) {
  addRound("r1", 1);
  addRound("r2", -1);
  // ready is a job to run in round r2 (-1); reported only has a stored report waiting to go out.
  const std::string ready = jobRef("r2", kItemB), reported = jobRef("r2", std::string(48, 'c'));
  addJob(reported, "r2", std::string(48, 'c'), "waiting", "{}");
  for (const std::string& answer : {
           R"({"items":[{"id":")" + kItemA +
               R"(","spaceId":"r1","revision":"1","description":"d","capture":{}}],)"
               R"("closed":[],"missing":[],"active":[]})",
           std::string(R"({"items":[5],"closed":[],"missing":[],"active":[]})"),
       }) {
    SCOPED_TRACE(answer);
    // Reset per case, so requests and the rows rebuilt below hold only this case's work.
    ASSERT_TRUE(sim_->reset().ok());
    db().exec("DELETE FROM jobs WHERE ref='" + ready + "'");
    addJob(ready, "r2", kItemB, "ready", item(kItemB, "r2"));
    // A stored report at sequence 3 with a completed payload, unsent until the pass.
    db().exec("DELETE FROM reports; INSERT INTO reports(ref,sequence,payload) VALUES('" + reported +
              "',3,'{\"status\":\"completed\",\"summary\":\"Done.\"}')");
    ASSERT_TRUE(sim_->setPending(answer).ok());
    PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
    EXPECT_EQ(pass.error.code(), "service_response_invalid") << pass.error.text();
    EXPECT_TRUE(retryBrowserReview(pass.error));
    // The known job still ran and the reports were still sent; nothing of the answer stored.
    EXPECT_EQ(phase(ready), "waiting");
    // Two sent reports: the stored sequence 3 and the delivered report of the ready job.
    EXPECT_EQ(db().number("SELECT count(*) FROM reports WHERE sent=1"), 2);
    EXPECT_EQ(db().number("SELECT count(*) FROM jobs WHERE round_id='r1'"), 0);
  }
}

// A 409 revision_conflict on the acknowledgement marks that job superseded and clears its body;
// the other job's execute is deferred as runtime_busy, which puts it back to ready and fails the
// pass with a retried error.
TEST_F(BrowserReviewTest, SupersededAcknowledgementAndDeferredDelivery) {
  addRound("r1", 1);
  const std::string superseded = jobRef("r1", kItemA);
  const std::string deferred = jobRef("r1", kItemB);
  addJob(superseded, "r1", kItemA, "received", item(kItemA, "r1"));
  addJob(deferred, "r1", kItemB, "received", item(kItemB, "r1"));
  // Only item A's acknowledgement is scripted to fail; item B's is answered normally.
  ASSERT_TRUE(sim_->script("/api/collaboration/v1/spaces/r1/feedback/" + kItemA + "/received",
                           R"([{"status":409,"body":{"error":"revision_conflict"}}])")
                  .ok());
  runtimes_.helper(R"({"execute":{"result":{"status":"deferred","error":"runtime_busy"}}})");
  PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  EXPECT_EQ(pass.error.text(), "runtime_busy");
  EXPECT_TRUE(retryBrowserReview(pass.error));
  EXPECT_EQ(phase(superseded), "superseded");
  EXPECT_EQ(db().text("SELECT body FROM jobs WHERE ref='" + superseded + "'"), "<null>");
  EXPECT_EQ(phase(deferred), "ready");
  // No report row is kept for either job.
  EXPECT_EQ(db().number("SELECT count(*) FROM reports"), 0);
}

// A target naming binding b-1, for which no binding row exists, leaves the job done with a blocked
// report, and no runtime is asked.
TEST_F(BrowserReviewTest, RemovedRelationshipAndUnavailableConversation) {
  addRound(
      "bound", 1,
      R"({"objectKey":"obj-1","session":"s","agent":"a","work_context":null,"binding":"b-1"})");
  const std::string ref = jobRef("bound", kItemA);
  addJob(ref, "bound", kItemA, "ready", item(kItemA, "bound"));
  ASSERT_TRUE(
      browserReviewPass(worker(), runtimes_.gatewayReady, Context::background()).error.ok());
  EXPECT_EQ(phase(ref), "done");
  std::vector<json::Value> results = requests("*/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(body(results[0]).find("The original relationship was removed."), std::string::npos);
  EXPECT_TRUE(runtimes_.openclawCalls().empty());
  EXPECT_TRUE(runtimes_.helperCalls().empty());

  // safeCode keeps runtime_unsupported as it is and maps server_http_500, the empty string, "Busy"
  // and a 101-byte code to execution_status_unavailable.
  EXPECT_EQ(safeCode("runtime_unsupported"), "runtime_unsupported");
  EXPECT_EQ(safeCode("server_http_500"), "execution_status_unavailable");
  EXPECT_EQ(safeCode(""), "execution_status_unavailable");
  EXPECT_EQ(safeCode("Busy"), "execution_status_unavailable");
  EXPECT_EQ(safeCode(std::string(101, 'a')), "execution_status_unavailable");
}

// Each case stores a binding for its own round and object, changes one thing on the stored side
// or the target's side, and runs the round's one ready job.
TEST_F(BrowserReviewTest, BindingChecksBeforeAJobRuns) {
  // The work context every case starts from, equal to the one in kTarget.
  protocol::WorkContext work;
  work.runtime = "claude-code";
  work.instanceId = "inst-1";
  work.profile = "default";
  work.conversationRef = "conv-1";
  work.sessionRef = "sess-ref-1";
  work.host = "desktop";
  // stored changes the binding row's link, target changes the round's target; revoked adds a
  // revocation for the binding, and runs says whether the job reaches the helper.
  struct Case {
    const char* name;
    std::function<void(protocol::Link&)> stored;
    std::function<void(ReviewTarget&)> target;
    bool revoked = false;
    bool runs = false;
  };
  // A generic lambda that changes nothing, usable for either side.
  auto none = [](auto&) {};
  // Only "all agree" runs; every other case ends with the job blocked.
  const Case cases[] = {
      {"all agree", none, none, false, true},
      {"origin pending", [](protocol::Link& l) { l.origin->status = "pending"; }, none},
      {"another origin", [](protocol::Link& l) { l.origin->id = "other"; }, none},
      {"another session", none, [](ReviewTarget& t) { t.session = "sess-2"; }},
      {"another agent", [](protocol::Link& l) { l.agentId = "agent-2"; }, none},
      {"another work context", none, [](ReviewTarget& t) { t.work->profile = "work"; }},
      {"work context only on the target", [](protocol::Link& l) { l.workContext.reset(); }, none},
      {"revoked", none, none, true},
  };
  // The device id is written into each binding row and revocation, tying them to this device.
  worker().cfg.device_id = "device-1";
  const std::string store = worker().layout.bindingStorePath();
  // One binding store for all cases; rows accumulate across the loop.
  intake::testing::createBindingStore(store);
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered names give each case its own round, binding and object, so rows from earlier cases
    // do not match later ones.
    const std::string n = std::to_string(++number);
    const std::string round = "r" + n, binding = "b-" + n;
    protocol::Link link;
    link.object = intake::testing::githubPR(n);
    link.workContext = work;
    // The stored origin's id is the binding named in the target, with status verified.
    link.origin = protocol::Origin{1, "", binding, "", "verified"};
    link.sessionId = "sess-1";
    link.agentId = "agent-1";
    // The target copies the link before either side is changed, so the two agree unless the case
    // changes one.
    ReviewTarget target{link.object->externalId, link.sessionId, link.agentId, work, binding};
    c.stored(link);
    c.target(target);
    // The link as JSON with the device id added is what the binding row stores.
    json::Value payload = json::toValue(link);
    payload.set("device_id", json::Value::string(worker().cfg.device_id));
    intake::testing::insertBindingRow(store, link.object->externalId, *json::write(payload),
                                      link.origin->id, worker().cfg.device_id, link.origin->status);
    if (c.revoked)
      intake::testing::insertRevocation(store, worker().cfg.device_id, binding);
    // The round is inserted at -1 with this case's target; the pass still runs its ready job.
    addRound(round, -1, *json::write(json::toValue(target)));
    const std::string ref = jobRef(round, kItemA);
    addJob(ref, round, kItemA, "ready", item(kItemA, round));
    // Counts taken before the pass, so each case checks only its own calls and reports.
    const std::size_t calls = runtimes_.helperCalls().size();
    const std::size_t results = requests("*/result").size();

    PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
    ASSERT_TRUE(pass.error.ok()) << pass.error.text();
    std::vector<json::Value> sent = requests("*/result");
    // Every case sends exactly one report, delivered or blocked.
    ASSERT_EQ(sent.size(), results + 1);
    if (c.runs) {
      EXPECT_EQ(phase(ref), "waiting");
      // Check then execute for the one job that runs.
      EXPECT_EQ(runtimes_.helperCalls().size(), calls + 2);  // check, then execute
      continue;
    }
    // A blocked job is finished without any helper call.
    EXPECT_EQ(phase(ref), "done");
    EXPECT_EQ(body(sent.back()), R"({"revision":1,"sequence":2,"status":"blocked",)"
                                 R"("summary":"The original relationship was removed."})");
    EXPECT_EQ(runtimes_.helperCalls().size(), calls);
  }
  // No case goes through OpenClaw, since every target here keeps a work context.
  EXPECT_TRUE(runtimes_.openclawCalls().empty());
}

// Pausing OpenClaw holds only the jobs bound for it (no work context); the others run.
TEST_F(BrowserReviewTest, OpenClawPausedFinishesOnlyItsJobs) {
  // With openclaw_paused, a job whose target has no work context ends done with a blocked report
  // and no OpenClaw call, while the job for the helper still runs.
  worker().cfg.openclaw_paused = true;
  addRound("gateway", -1,
           R"({"objectKey":"","session":"s","agent":"a","work_context":null,"binding":""})");
  addRound("helper", -1);
  const std::string paused = jobRef("gateway", kItemA), running = jobRef("helper", kItemA);
  addJob(paused, "gateway", kItemA, "ready", item(kItemA, "gateway"));
  addJob(running, "helper", kItemA, "ready", item(kItemA, "helper"));
  PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  ASSERT_TRUE(pass.error.ok()) << pass.error.text();
  EXPECT_EQ(phase(paused), "done");
  // Only the gateway round's reports are read here; the helper round's go to its own path.
  std::vector<json::Value> results = requests("/api/collaboration/v1/spaces/gateway/*/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(body(results[0]), R"({"revision":1,"sequence":2,"status":"blocked",)"
                              R"("summary":"OpenClaw access is paused."})");
  EXPECT_TRUE(runtimes_.openclawCalls().empty());
  EXPECT_EQ(phase(running), "waiting");
  EXPECT_EQ(runtimes_.helperCalls().size(), 2u);
}

// Another pass at once when the answer may have been cut short: a full answer of 50 items, or
// 100 rounds read of which some left the open states.
TEST_F(BrowserReviewTest, MoreWhenTheAnswerOrTheRoundsWereCutShort) {
  // Builds count items in round r000; each id is the index padded on the left with 'a' to 48
  // characters, e.g. 7 becomes 47 a's followed by "7".
  auto items = [](int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      std::string id = std::to_string(i);
      id.insert(0, 48 - id.size(), 'a');  // stays lower-case hex
      list += (list.empty() ? "" : ",") + item(id, "r000");
    }
    return list;
  };
  // rounds and items set up the database and the answer, closed lists round ids to close, and more
  // is the expected PassResult.more.
  struct Case {
    const char* name;
    int rounds;
    int items;
    const char* closed;
    bool more;
  };
  // 50 items gives more and 49 does not. With 100 rounds, more is set only when one of them
  // closes; 99 rounds with a close do not set it.
  const Case cases[] = {
      {"49 items", 1, 49, "", false},
      {"50 items", 1, 50, "", true},
      {"100 rounds, all stay open", 100, 0, "", false},
      {"100 rounds, one closes", 100, 0, R"("r042")", true},
      {"99 rounds, one closes", 99, 0, R"("r042")", false},
  };
  // The jobs are not this test's concern: every acknowledgement is refused as superseded.
  ASSERT_TRUE(
      sim_->script("*/received", R"([{"status":409,"body":{"error":"revision_conflict"}}])").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both tables so each case's counts are its own.
    db().exec("DELETE FROM jobs;DELETE FROM rounds");
    for (int i = 0; i < c.rounds; ++i) {
      std::string id = std::to_string(i);
      // Zero-padded ids r000 to r099, so r000 receives the items and r042 exists in both round
      // cases.
      addRound("r" + std::string(3 - id.size(), '0') + id, 1);
    }
    ASSERT_TRUE(sim_->setPending(R"({"items":[)" + items(c.items) + R"(],"closed":[)" + c.closed +
                                 R"(],"missing":[],"active":[]})")
                    .ok());
    PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
    ASSERT_TRUE(pass.error.ok()) << pass.error.text();
    // Superseded jobs still count as rows, so the job count equals the items sent.
    EXPECT_EQ(db().number("SELECT count(*) FROM jobs"), c.items);
    EXPECT_EQ(pass.more, c.more);
  }
}

// finishReview acts only on jobs in running or ready: on a waiting job it returns success, leaves
// the phase and writes no report.
TEST_F(BrowserReviewTest, FinishReviewOnlyFinishesRunningOrReady) {
  addRound("r1", 1);
  addJob("w", "r1", kItemA, "waiting", "{}");
  // The worker's own open function on the test's file, beside the test's connection.
  Result<SqliteDatabase> opened = openReviewDatabase(dbPath());
  ASSERT_TRUE(opened.ok());
  SqliteDatabase& handle = *opened;
  EXPECT_TRUE(finishReview(handle, "w", "done", "completed", "x").ok());
  EXPECT_EQ(phase("w"), "waiting");
  EXPECT_EQ(db().number("SELECT count(*) FROM reports"), 0);
}

// Reports of one job go in sequence order and stop at that job's first failure, while other jobs'
// reports still go; the job in round "gone" (-2) keeps its report unsent.
TEST_F(BrowserReviewTest, ReportsWaitBehindTheirJobsFailureOnly) {
  addRound("r1", -1);
  addRound("gone", -2);
  const std::string a = jobRef("r1", kItemA), b = jobRef("r1", kItemB);
  const std::string c = jobRef("r1", std::string(48, 'c')), d = jobRef("gone", kItemA);
  addJob(a, "r1", kItemA, "waiting", "{}");
  addJob(b, "r1", kItemB, "waiting", "{}");
  addJob(c, "r1", std::string(48, 'c'), "waiting", "{}");
  addJob(d, "gone", kItemA, "waiting", "{}");
  // a has 2 and 3, with 3 carrying its own "sequence":9; b has a non-object payload at 2 and {} at
  // 3; c and d one report each.
  db().exec("INSERT INTO reports(ref,sequence,payload) VALUES('" + a +
            "',2,'{\"status\":\"x\"}'),('" + a + "',3,'{\"status\":\"y\",\"sequence\":9}'),('" + b +
            "',2,'[1]'),('" + b + "',3,'{}'),('" + c + "',2,'{\"status\":\"z\"}'),('" + d +
            "',2,'{}')");
  // a's result path answers 500 first, then 410 feedback_expired.
  ASSERT_TRUE(
      sim_->script(
              "/api/collaboration/v1/spaces/r1/feedback/" + kItemA + "/result",
              R"([{"status":500,"body":{"error":"service_busy"}},{"status":410,"body":{"error":"feedback_expired"}}])")
          .ok());
  bridge::testing::StderrCapture log;
  PassResult first = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  // The 500 fails the pass.
  EXPECT_TRUE(first.error.failed());
  // a: 2 failed, so 3 waits; b: a payload that is not an object fails b alone; c is sent; the
  // round that is missing keeps d unsent.
  EXPECT_EQ(db().text("SELECT group_concat(sent,'') FROM (SELECT sent FROM reports ORDER BY ref=" +
                      std::string("'") + a + "' DESC, ref='" + b + "' DESC, ref='" + c +
                      "' DESC, sequence)"),
            "000010");
  // One events_changed line for the pass.
  EXPECT_EQ(log.lines("browser-review", "events_changed").size(), 1u);

  // The next flush: a's 2 is refused as expired (marked sent without being accepted), then 3
  // goes with its own sequence.
  PassResult second = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  log.restore();
  // The 410 counts as sent, with the fingerprint of the payload text.
  EXPECT_EQ(db().number("SELECT sent FROM reports WHERE ref='" + a + "' AND sequence=2"), 1);
  EXPECT_EQ(db().text("SELECT fingerprint FROM reports WHERE ref='" + a + "' AND sequence=2"),
            protocol::Hash(R"({"status":"x"})"));
  std::vector<json::Value> sent = requests("*/feedback/" + kItemA + "/result");
  // Three requests for a: the 500, the 410, then sequence 3.
  ASSERT_EQ(sent.size(), 3u);
  // The row's sequence 3 replaces the payload's 9, and the revision is added.
  EXPECT_EQ(body(sent[2]), R"({"revision":1,"sequence":3,"status":"y"})");
}

// Round ids ".." and "a%2f" and a job with feedback "short" are each skipped and recorded, and
// only the one good job talks to the service.
TEST_F(BrowserReviewTest, UnsafeRoundIdFailsOnlyItsJob) {
  addRound("r1", -1);
  addRound("..", -1);
  addRound("a%2f", -1);
  const std::string good = jobRef("r1", kItemA);
  addJob(jobRef("..", kItemA), "..", kItemA, "received", item(kItemA, ".."));
  addJob(jobRef("a%2f", kItemA), "a%2f", kItemA, "received", item(kItemA, "a%2f"));
  // The feedback id "short" is what is refused here; the body itself names a valid item.
  addJob(jobRef("r1", "short"), "r1", "short", "received", item(kItemB, "r1"));
  addJob(good, "r1", kItemA, "received", item(kItemA, "r1"));
  PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  // The three jobs and the two rounds (put back to awaiting confirmation, so read as open) are
  // gone around, each named with its row; the pass itself does not fail.
  EXPECT_TRUE(pass.error.ok()) << pass.error.text();
  // One entry per refused row: two rounds and three jobs.
  std::vector<storage::SkippedEntry> skipped = worker().skipped->list();
  ASSERT_EQ(skipped.size(), 5u);
  for (const storage::SkippedEntry& entry : skipped) {
    EXPECT_EQ(entry.code, kInvalidReviewPath);
    const bool round = entry.entry == ".." || entry.entry == "a%2f";
    // Each entry's path is the database path plus "#rounds/" and the round id, or "#jobs/" and the
    // job ref.
    EXPECT_EQ(entry.path, dbPath() + (round ? "#rounds/" : "#jobs/") + entry.entry);
  }
  EXPECT_EQ(phase(good), "waiting");
  // The three refused jobs stay received.
  EXPECT_EQ(db().number("SELECT count(*) FROM jobs WHERE phase='received'"), 3);
  std::vector<json::Value> sent = requests("/api/collaboration/v1/spaces/*");
  EXPECT_EQ(sent.size(), 3u);  // received, processing and the delivered report of the good job
  for (const json::Value& request : sent)
    EXPECT_EQ(runtime::testing::textOf(request, "path")
                  .rfind("/api/collaboration/v1/spaces/r1/feedback/" + kItemA, 0),
              0u)
        << runtime::testing::textOf(request, "path");
}

// Round ids are percent-encoded into the request path when they can be, and refused when they hold
// control characters or exceed kMaxRoundIDBytes.
TEST_F(BrowserReviewTest, RoundIdsAreEncodedOrRefusedWhereTheyEnter) {
  struct Case {
    std::string round;
    std::string path;  // the encoded segment; empty: refused
  };
  // A space becomes %20 and each UTF-8 byte of ö an upper-case %XX; CR LF and one byte past the
  // limit are refused; exactly the limit passes unchanged.
  const Case cases[] = {
      {"round 1", "round%201"},
      {"r\xc3\xb6und", "r%C3%B6und"},
      {"a\r\nb", ""},
      {std::string(kMaxRoundIDBytes + 1, 'r'), ""},
      {std::string(kMaxRoundIDBytes, 's'), std::string(kMaxRoundIDBytes, 's')},
  };
  for (const Case& c : cases) {
    addRound(c.round, 1);
    // The body names round "x", but requests follow the job's round_id, so the body's round does
    // not change where the job goes.
    addJob(jobRef(c.round, kItemA), c.round, kItemA, "received", item(kItemA, "x"));
  }
  // A ref that is not a job reference never reaches the agent.
  addRound("r1", 1);
  // "short" is not a hash of the form jobRef produces, so the job is skipped as kInvalidReviewJob
  // instead of being run.
  addJob("short", "r1", kItemA, "received", item(kItemA, "r1"));
  PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  EXPECT_TRUE(pass.error.ok()) << pass.error.text();

  std::vector<json::Value> pending = requests(kPending);
  ASSERT_EQ(pending.size(), 1u);
  json::Value spaces = *json::parse(body(pending[0]));
  std::vector<std::string> asked;
  for (const json::Value& id : spaces.find("spaces")->items())
    asked.push_back(id.text());
  std::map<std::string, std::string> skipped;
  for (const storage::SkippedEntry& entry : worker().skipped->list())
    skipped[entry.path.substr(dbPath().size())] = entry.code;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.empty() ? "refused" : c.path);
    const std::string ref = jobRef(c.round, kItemA);
    // Whether the round id went out in the pending request's spaces list.
    const bool isAsked = std::find(asked.begin(), asked.end(), c.round) != asked.end();
    if (c.path.empty()) {
      EXPECT_FALSE(isAsked);
      EXPECT_EQ(phase(ref), "received");
      // A refused round and its job are both recorded, and the job stays received.
      EXPECT_EQ(skipped["#rounds/" + c.round], kInvalidReviewPath);
      EXPECT_EQ(skipped["#jobs/" + ref], kInvalidReviewPath);
      continue;
    }
    EXPECT_TRUE(isAsked);
    EXPECT_EQ(phase(ref), "waiting");
    // Processing and delivered reports, both on the encoded path.
    EXPECT_EQ(requests("/api/collaboration/v1/spaces/" + c.path + "/feedback/" + kItemA + "/result")
                  .size(),
              2u);
  }
  EXPECT_EQ(phase("short"), "received");
  EXPECT_EQ(skipped["#jobs/short"], kInvalidReviewJob);
  // Two refused rounds, their two jobs, and the "short" job.
  EXPECT_EQ(skipped.size(), 5u);
  for (const json::Value& call : runtimes_.helperCalls())
    EXPECT_EQ(runtime::testing::textOf(call, "stdin").find("short"), std::string::npos);
}

// A job whose item is a withdrawal, kind delete naming another feedback id, sends a fixed notice
// instead of the item, is finished done at once and reports completed.
TEST_F(BrowserReviewTest, WithdrawalMessagesAndTheirReport) {
  addRound("r1", -1);
  const std::string withdrawal = R"(,"kind":"delete","feedbackId":")" + kItemB + R"(")";
  const std::string plain = jobRef("r1", kItemA), withShot = jobRef("r1", std::string(48, 'c'));
  addJob(plain, "r1", kItemA, "ready", item(kItemA, "r1", 1, withdrawal));
  addJob(withShot, "r1", std::string(48, 'c'), "ready",
         item(std::string(48, 'c'), "r1", 1, withdrawal + R"(,"attachmentId":"shot-1")"));
  PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  ASSERT_TRUE(pass.error.ok()) << pass.error.text();

  // The notice names the withdrawn feedback id, kItemB, not the withdrawal's own id.
  const std::string notice = "Pivrex website review: the reviewer withdrew feedback #" + kItemB +
                             ". This is a separate notice. The original feedback retains its "
                             "processing history. Do not automatically undo completed changes.";
  struct Case {
    std::string ref;
    std::string message;
  };
  const Case cases[] = {
      {plain, notice},
      {withShot, notice + " Use pivrex_reply(action=review_image, batch_id=" + withShot +
                     ") to access the selected screenshot if still available."},
  };
  std::vector<json::Value> calls = runtimes_.helperCalls();
  // Element 2*i+1 is the execute call of job i.
  ASSERT_EQ(calls.size(), 4u);  // check and execute for each job, in job order
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].ref);
    json::Value input = *json::parse(runtime::testing::textOf(calls[2 * i + 1], "stdin"));
    EXPECT_EQ(input.find("message")->text(), cases[i].message);
    EXPECT_EQ(phase(cases[i].ref), "done");
  }
  // Both jobs report sequence 2 completed.
  std::vector<json::Value> results = requests("*/result");
  ASSERT_EQ(results.size(), 2u);
  for (const json::Value& result : results)
    EXPECT_EQ(body(result), R"({"revision":1,"sequence":2,"status":"completed",)"
                            R"("summary":"Withdrawal delivered to the original conversation."})");
}

// How each helper answer at check or execute sets the job's phase, its one blocked report and the
// pass error.
TEST_F(BrowserReviewTest, PreflightAndExecutionSummaries) {
  addRound("r1", -1);
  const std::string ref = jobRef("r1", kItemA);
  struct Case {
    std::string helper;   // the runtime helper's script
    std::string phase;    // of the job afterwards
    std::string summary;  // of its report; empty: no report
    std::string error;    // of the pass
  };
  // A check answer: unavailable with the given code.
  auto check = [](const std::string& code) {
    return R"({"check":{"result":{"status":"unavailable","error":")" + code + R"("}}})";
  };
  // An execute answer with the given status and code.
  auto execute = [](const std::string& status, const std::string& code) {
    return R"({"execute":{"result":{"status":")" + status + R"(","error":")" + code + R"("}}})";
  };
  // An unavailable check ends the job done; busy or waiting_user keeps it ready with no report and
  // fails the pass; an execute error or waiting_user leaves it waiting; lost makes it unknown.
  const Case cases[] = {
      {check("runtime_unsupported"), "done",
       "Original conversation unavailable: runtime_unsupported", ""},
      // The runtime layer hands over only safe codes; an answer whose code is not one is
      // reported as unavailable.
      {check("Session Gone"), "done",
       "Original conversation unavailable: runtime_response_unavailable", ""},
      {check("runtime_busy"), "ready", "", "runtime_busy"},
      {check("runtime_waiting_user"), "ready", "", "runtime_waiting_user"},
      {execute("error", "runtime_execution_failed"), "waiting",
       "Original conversation needs attention: runtime_execution_failed", ""},
      {execute("waiting_user", "login_required"), "waiting",
       "Original conversation needs attention: login_required", ""},
      {execute("lost", ""), "unknown",
       "Execution outcome unknown. Inspect the original conversation before continuing.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    // Fresh simulator and tables per case, so each case sees at most its own report.
    ASSERT_TRUE(sim_->reset().ok());
    db().exec("DELETE FROM jobs; DELETE FROM reports");
    addJob(ref, "r1", kItemA, "ready", item(kItemA, "r1"));
    runtimes_.helper(c.helper);
    PassResult pass = browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
    EXPECT_EQ(pass.error.text(), c.error);
    EXPECT_EQ(phase(ref), c.phase);
    std::vector<json::Value> results = requests("*/result");
    if (c.summary.empty()) {
      EXPECT_TRUE(results.empty());
      continue;
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(body(results[0]),
              R"({"revision":1,"sequence":2,"status":"blocked","summary":")" + c.summary + R"("})");
  }
}

// With push_required, passes are skipped while there is no hub, it is not connected or it has
// failed, and a skip sets no retry timer; once connected, a pass asks for pending items.
TEST_F(BrowserReviewTest, PushRequiredSkipsPassesWhilePushIsUnhealthy) {
  addRound("r1", 1);
  worker().cfg.push_required = true;
  // Each start makes a new drain context, since the previous one was cancelled to stop the last
  // run.
  auto start = [&](bridge::testing::WatchedClock& clock) {
    worker().run.drain = Context::background().withCancel();
    return std::jthread([&] { runBrowserReviews(worker(), Context::background(), clock); });
  };
  struct Case {
    const char* name;
    bool hub;
    bool connected;
    bool failed;
  };
  for (const Case& c :
       {Case{"no hub", false, false, false}, Case{"not connected", true, false, false},
        Case{"failed", true, true, true}}) {
    SCOPED_TRACE(c.name);
    worker().push = c.hub ? std::make_shared<push::PushHub>() : nullptr;
    if (c.hub) {
      worker().push->connected = c.connected;
      worker().push->failed = c.failed;
    }
    // A clock the test advances by hand and whose reads it can wait for.
    bridge::testing::WatchedClock clock{std::chrono::system_clock::now()};
    std::jthread running = start(clock);
    // Skipped with no timer: the wait reads the clock once, and time passing starts nothing.
    ASSERT_TRUE(clock.waitForReads(1));
    // Ten minutes pass and cause only the wait's read, no pass.
    clock.advance(600s);
    ASSERT_TRUE(clock.waitForReads(2));
    if (c.hub) {  // a wake-up skips again
      // Raising the hub's review signal wakes the loop, which skips again.
      worker().push->reviews.raise();
      ASSERT_TRUE(clock.waitForReads(3));
    }
    // Cancelling drain ends the loop so the thread can be joined.
    worker().run.drain->cancel();
    running.join();
    // No case reached the service.
    EXPECT_TRUE(requests("*").empty());
  }

  worker().push = std::make_shared<push::PushHub>();
  worker().push->connected = true;
  bridge::testing::WatchedClock clock{std::chrono::system_clock::now()};
  std::jthread running = start(clock);
  // With a connected hub the first pass asks for pending items.
  EXPECT_EQ(requests(kPending, 1).size(), 1u);
  worker().run.drain->cancel();
  running.join();
}

// Each pass opens and checks the file again, so writes between passes are taken up and permission
// changes take effect.
TEST_F(BrowserReviewTest, EachPassChecksTheFileAndSeesEveryWrite) {
  addRound("r1", -1);
  auto pass = [&] {
    return browserReviewPass(worker(), runtimes_.gatewayReady, Context::background());
  };
  // Two idle passes with nothing to do.
  ASSERT_TRUE(pass().error.ok());
  ASSERT_TRUE(pass().error.ok());

  // What the desktop client writes after an idle pass is all taken up: a job left running, a
  // job to run, a report to send.
  const std::string running = jobRef("r1", kItemA), ready = jobRef("r1", kItemB);
  addJob(running, "r1", kItemA, "running", "{}");
  // The running job is finished as unknown on the next pass.
  ASSERT_TRUE(pass().error.ok());
  EXPECT_EQ(phase(running), "unknown");
  addJob(ready, "r1", kItemB, "ready", item(kItemB, "r1"));
  ASSERT_TRUE(pass().error.ok());
  EXPECT_EQ(phase(ready), "waiting");
  ASSERT_EQ(requests("*/result").size(), 2u);
  // A new report for the ready job after its earlier ones.
  db().exec("INSERT INTO reports(ref,sequence,payload) VALUES('" + ready + "',3,'{}')");
  ASSERT_TRUE(
      sim_->script("*/result", R"([{"status":500,"body":{"error":"service_busy"}}])", "", 1).ok());
  EXPECT_TRUE(pass().error.failed());
  // Nothing was written since, yet the refused report is sent again.
  ASSERT_TRUE(pass().error.ok());
  // The refused report went out on the following pass.
  EXPECT_EQ(db().number("SELECT sent FROM reports WHERE sequence=3"), 1);
  // The two earlier reports, the refused send and its retry.
  EXPECT_EQ(requests("*/result").size(), 4u);

  // The file is checked before every pass.
  ::chmod(dbPath().c_str(), 0644);
  EXPECT_EQ(pass().error.text(), kReviewStoragePermissions);
  ::chmod(dbPath().c_str(), 0600);
  ASSERT_TRUE(pass().error.ok());

  // Another file put in its place is opened anew: its job left running is finished.
  ReviewDatabaseFile replacement(dbPath() + ".new");
  // Positional inserts in column order: rounds id, active, target; jobs ref, round_id, feedback,
  // revision, body, phase.
  replacement.exec(std::string("INSERT INTO rounds VALUES('r2',-1,'") + kTarget +
                   "');INSERT INTO jobs VALUES('" + jobRef("r2", kItemA) + "','r2','" + kItemA +
                   "',1,'{}','running')");
  // The rename puts a new file under the same path; the pass opens it rather than keeping the old
  // one.
  std::filesystem::rename(dbPath() + ".new", dbPath());
  ASSERT_TRUE(pass().error.ok());
  // The new file's running job is finished.
  EXPECT_EQ(replacement.text("SELECT phase FROM jobs"), "unknown");

  // Deleting the database clears reviewEligible and the pass still succeeds.
  worker().push->reviewEligible = true;
  std::filesystem::remove(dbPath());
  EXPECT_TRUE(pass().error.ok());
  EXPECT_FALSE(worker().push->reviewEligible.load());
}

// These codes are not retried on a timer; the loop waits for a wake instead. A code followed by
// detail is retried, a joined error of only such codes waits, and one that also holds timeout is
// retried.
TEST(RetryBrowserReview, CodesThatWaitForAWake) {
  for (const char* code : {"unauthorized", "invalid_device", "login_required", "device_disabled",
                           "receiver_forbidden", "result_sequence_conflict",
                           "collaboration_unavailable", "server_http_401", "server_http_403"})
    EXPECT_FALSE(retryBrowserReview(Error(code))) << code;
  EXPECT_TRUE(retryBrowserReview(Error("unauthorized: detail")));
  EXPECT_TRUE(retryBrowserReview(Error("server_http_500")));
  EXPECT_FALSE(retryBrowserReview(Error::join({Error("unauthorized"), Error("server_http_401")})));
  EXPECT_TRUE(retryBrowserReview(Error::join({Error("unauthorized"), Error("timeout")})));
}

// Two 500s get timers of 3 s and then 6 s, the delay doubling from kFirstRetryDelay; the 401 sets
// no timer, and only the review signal starts the next pass.
TEST_F(BrowserReviewTest, BackOffDoublesAndAuthErrorsWaitForAWake) {
  addRound("r1", 1);
  ASSERT_TRUE(sim_->script(kPending, R"([{"status":500,"body":{"error":"server_busy"}},)"
                                     R"({"status":500,"body":{"error":"server_busy"}},)"
                                     R"({"status":401,"body":{"error":"unauthorized"}}])")
                  .ok());
  bridge::testing::WatchedClock clock{std::chrono::system_clock::now()};
  Context ctx = Context::background().withCancel();
  bridge::testing::StderrCapture log;
  std::jthread running([&] { runBrowserReviews(worker(), ctx, clock); });
  // Each failed pass reads the clock for its timer and once more as it starts to wait.
  ASSERT_EQ(requests(kPending, 1).size(), 1u);
  ASSERT_TRUE(clock.waitForReads(2));
  // One millisecond short of 3 s: the loop reads the clock but sends nothing.
  clock.advance(2999ms);
  ASSERT_TRUE(clock.waitForReads(3));
  EXPECT_EQ(requests(kPending).size(), 1u);
  clock.advance(1ms);
  // At exactly 3 s the second pass goes out.
  ASSERT_EQ(requests(kPending, 2).size(), 2u);
  ASSERT_TRUE(clock.waitForReads(6));
  // The second delay is 6 s, twice the first.
  clock.advance(5999ms);
  ASSERT_TRUE(clock.waitForReads(7));
  EXPECT_EQ(requests(kPending).size(), 2u);
  clock.advance(1ms);
  ASSERT_EQ(requests(kPending, 3).size(), 3u);  // answered 401: no timer, only the wait's read
  ASSERT_TRUE(clock.waitForReads(9));
  // Ten minutes pass without a request after the 401.
  clock.advance(600s);
  ASSERT_TRUE(clock.waitForReads(10));
  EXPECT_EQ(requests(kPending).size(), 3u);
  // The review signal starts the fourth pass.
  worker().push->reviews.raise();
  ASSERT_EQ(requests(kPending, 4).size(), 4u);
  ASSERT_TRUE(clock.waitForReads(11));
  worker().run.drain->cancel();
  running.join();
  log.restore();
  EXPECT_EQ(log.lines("browser-review", "needs_attention").size(), 4u);
}

// One failed pass gathers every error: distinct codes are listed one per line, and a repeated code
// is given once with its count.
TEST_F(BrowserReviewTest, AttentionLineSaysEachCodeOnceWithItsCount) {
  addRound("r1", -1);
  for (char c : {'a', 'b', 'c'}) {
    const std::string id(48, c);
    addJob(jobRef("r1", id), "r1", id, "ready", item(id, "r1"));
  }
  // Job a also has a stored report, whose send the scripted 500 refuses.
  db().exec("INSERT INTO reports(ref,sequence,payload) VALUES('" + jobRef("r1", kItemA) +
            "',3,'{}')");
  ASSERT_TRUE(sim_->script("*/result", R"([{"status":500,"body":{"error":"service_busy"}}])").ok());
  // Each of the three jobs is deferred, giving runtime_busy three times.
  runtimes_.helper(R"({"execute":{"result":{"status":"deferred","error":"runtime_busy"}}})");
  bridge::testing::WatchedClock clock{std::chrono::system_clock::now()};
  bridge::testing::StderrCapture log;
  std::jthread running([&] { runBrowserReviews(worker(), Context::background(), clock); });
  ASSERT_TRUE(clock.waitForReads(2));  // the failed pass's timer, then its wait
  worker().run.drain->cancel();
  running.join();
  log.restore();
  std::vector<json::Value> lines = log.lines("browser-review", "needs_attention");
  ASSERT_EQ(lines.size(), 1u);
  // service_busy once, then runtime_busy once with "(3 times)".
  EXPECT_EQ(lines[0].find("error")->text(), "service_busy\nruntime_busy (3 times)");
}

}  // namespace
}  // namespace bridge::website
