/*
 * Pins how the protocol records turn into JSON and back. compact writes a record through
 * json::toValue and json::write, and decoded reads text with json::decode; both report failures as
 * gtest expectations rather than stopping the test. The full* builders give every field a
 * non-default value so that no key is omitted. The expected strings then fix the key order, the
 * omission of empty fields, round-trip equality, and how loosely incoming service JSON is read.
 */
#include "protocol/records.h"

#include <gtest/gtest.h>

namespace bridge::protocol {
namespace {

template <class T>
std::string compact(const T& record) {
  Result<std::string> text = json::write(json::toValue(record));
  EXPECT_TRUE(text.ok()) << text.error().text();
  return text.ok() ? *text : std::string();
}

template <class T>
T decoded(const std::string& text) {
  T out;
  Error err = json::decode(text, out);
  EXPECT_TRUE(err.ok()) << err.text();
  return out;
}

WorkContext fullWorkContext() {
  return {"codex", "inst-1", "default", "conv-1", "sess-1", "host-1"};
}

ObjectRef fullObject() {
  ObjectRef o;
  o.identityVersion = 1;
  o.instance = "gitlab.example.com";
  o.nativeId = "n-9";
  // The entries are inserted z before a, so the expected text shows that the output is sorted by
  // key rather than kept in insertion order.
  o.location = {{"z", "last"}, {"a", "first"}};
  o.provider = "gitlab";
  o.kind = "merge_request";
  o.externalId = "gitlab:mr:9";
  o.url = "https://gitlab.example.com/g/p/-/merge_requests/9?a=1&b=2";
  return o;
}

Origin fullOrigin() {
  return {1, "proof", "origin-1", "marker-1", "verified"};
}

// Every field is set, lastError and the optional records included, so every kOmitEmpty key of Task
// appears in the output.
Task fullTask() {
  Task t;
  t.workContext = fullWorkContext();
  t.bindingVersion = 1;
  t.bindingId = "bind-1";
  t.routeProof = "rp";
  t.executionKind = "code_review";
  t.sourceEventId = "ev-1";
  t.title = "Title";
  t.sourceUrl = "https://github.com/o/r/pull/7";
  t.createdAt = 1700000000;
  t.executionStartedAt = 1700000001;
  t.object = fullObject();
  t.originId = "origin-1";
  t.repositoryId = 42;
  t.id = "task-1";
  t.repo = "o/r";
  t.prNumber = 7;
  t.targetSessionId = "sess-1";
  t.targetAgentId = "agent-1";
  t.message = "hello";
  t.status = "leased";
  t.leaseToken = "lease";
  t.leaseUntil = 1700000100;
  t.updatedAt = 1700000002;
  t.attempts = 2;
  t.lastError = "boom";
  return t;
}

Link fullLink() {
  Link l;
  l.workContext = fullWorkContext();
  l.object = fullObject();
  l.origin = fullOrigin();
  l.headSha = "abc123";
  l.repositoryId = 42;
  l.repo = "o/r";
  l.prNumber = 7;
  l.sessionId = "sess-1";
  l.agentId = "agent-1";
  return l;
}

const char kWorkContextJSON[] =
    R"({"runtime":"codex","instanceId":"inst-1","profile":"default","conversationRef":"conv-1",)"
    R"("sessionRef":"sess-1","host":"host-1"})";
// `location` is a map: its keys come out sorted. `&` in text is escaped.
const char kObjectJSON[] =
    R"({"identity_version":1,"instance":"gitlab.example.com","native_id":"n-9",)"
    R"("location":{"a":"first","z":"last"},"provider":"gitlab","kind":"merge_request",)"
    R"("externalId":"gitlab:mr:9","url":"https://gitlab.example.com/g/p/-/merge_requests/9?a=1\u0026b=2"})";
const char kOriginJSON[] =
    R"({"binding_version":1,"proof":"proof","id":"origin-1","marker":"marker-1","status":"verified"})";

// Keys follow each fields list in order, and nested records appear inline at their own key.
TEST(ProtocolRecords, FullValuesWriteEveryKeyInOrder) {
  EXPECT_EQ(compact(fullWorkContext()), kWorkContextJSON);
  EXPECT_EQ(compact(fullObject()), kObjectJSON);
  EXPECT_EQ(compact(fullOrigin()), kOriginJSON);
  EXPECT_EQ(compact(fullTask()),
            std::string(R"({"work_context":)") + kWorkContextJSON +
                R"(,"binding_version":1,"binding_id":"bind-1","route_proof":"rp",)"
                R"("execution_kind":"code_review","source_event_id":"ev-1","title":"Title",)"
                R"("source_url":"https://github.com/o/r/pull/7","created_at":1700000000,)"
                R"("execution_started_at":1700000001,"object":)" +
                kObjectJSON +
                R"(,"origin_id":"origin-1","repository_id":42,"id":"task-1","repo":"o/r",)"
                R"("pr_number":7,"target_session_id":"sess-1","target_agent_id":"agent-1",)"
                R"("message":"hello","status":"leased","lease_token":"lease",)"
                R"("lease_until":1700000100,"updated_at":1700000002,"attempts":2,)"
                R"("last_error":"boom"})");
  EXPECT_EQ(compact(fullLink()),
            std::string(R"({"work_context":)") + kWorkContextJSON + R"(,"object":)" + kObjectJSON +
                R"(,"origin":)" + kOriginJSON +
                R"(,"head_sha":"abc123","repository_id":42,"repo":"o/r",)"
                R"("pr_number":7,"session_id":"sess-1","agent_id":"agent-1"})");
}

// Only kOmitEmpty fields disappear. Fields without that flag are written even when zero or empty,
// such as "pr_number":0 and "lease_token":"".
TEST(ProtocolRecords, EmptyValuesKeepOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(compact(WorkContext{}),
            R"({"runtime":"","instanceId":"","profile":"","conversationRef":"","sessionRef":"",)"
            R"("host":""})");
  EXPECT_EQ(compact(ObjectRef{}), R"({"provider":"","kind":"","externalId":"","url":""})");
  EXPECT_EQ(compact(Origin{}), R"({"id":"","marker":"","status":""})");
  EXPECT_EQ(compact(Task{}),
            R"({"id":"","repo":"","pr_number":0,"target_session_id":"","target_agent_id":"",)"
            R"("message":"","status":"","lease_token":"","lease_until":0,"updated_at":0,)"
            R"("attempts":0})");
  EXPECT_EQ(compact(Link{}), R"({"repo":"","pr_number":0,"session_id":"","agent_id":""})");
}

// The comparisons use the defaulted operator==, so every field must survive the trip, nested
// optionals included.
TEST(ProtocolRecords, RoundTripKeepsEveryField) {
  EXPECT_EQ(decoded<Task>(compact(fullTask())), fullTask());
  EXPECT_EQ(decoded<Link>(compact(fullLink())), fullLink());
  // Default records also round-trip, which shows that omitted keys read back as default values.
  EXPECT_EQ(decoded<Task>(compact(Task{})), Task{});
  EXPECT_EQ(decoded<Link>(compact(Link{})), Link{});
  // An empty nested object is a present reference and is written back.
  Link withEmptyObject;
  withEmptyObject.object = ObjectRef{};
  Link back = decoded<Link>(compact(withEmptyObject));
  ASSERT_TRUE(back.object.has_value());
  // Comparing the written text shows that the decoded empty object is written again as
  // {"provider":"","kind":"","externalId":"","url":""}.
  EXPECT_EQ(compact(back), compact(withEmptyObject));
}

TEST(ProtocolRecords, ReadingAsTheServiceWritesIt) {
  // Null references stay absent; keys match case-insensitively when not exact; unknown keys
  // are ignored.
  Task t = decoded<Task>(
      R"({"work_context":null,"object":{"provider":"github","kind":"pr","externalId":"x",)"
      R"("url":"u","extra":true},"ID":"t-9","pr_number":3,"new_field":[1,2]})");
  EXPECT_FALSE(t.workContext.has_value());
  ASSERT_TRUE(t.object.has_value());
  EXPECT_EQ(t.object->externalId, "x");
  // "ID" filled `id` even though no key matched exactly.
  EXPECT_EQ(t.id, "t-9");
  EXPECT_EQ(t.prNumber, 3);

  Task bad;
  // A number with a fraction and a quoted number are both refused for an integer field; neither is
  // rounded nor parsed.
  EXPECT_TRUE(json::decode(R"({"pr_number":1.5})", bad).failed());
  EXPECT_TRUE(json::decode(R"({"pr_number":"7"})", bad).failed());
}

}  // namespace
}  // namespace bridge::protocol
