/*
 * Tests that readBatchStoreSummary agrees with readLocalBatches. The summary records must name the
 * same keys in the same order as the full records. A store with every dropped field filled in must
 * summarise to the same kept values. A set of altered files must be accepted or refused by both
 * readers alike, with the same error text. Each file is written with publishPrivateBytes into a
 * fresh temporary directory before both readers open it.
 */
#include "batches/batch_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/private_files.h"
#include "batches/batch_codec.h"
#include "batches/local_batches.h"
#include "support/handoff_world.h"

namespace bridge::batches {
namespace {

using intake::testing::TempDir;

// Runs the record's fields visitor with a KeyCollector over a value-initialised record, so the
// result is the JSON key names in visit order. T must therefore be default-constructible.
template <class T>
std::vector<std::string_view> keysOf() {
  json::KeyCollector collector;
  T record{};
  T::fields(collector, record);
  return collector.keys;
}

// A summary record names every field of the record it stands for, in the same order: a field
// it missed would go unchecked, and the order decides which field a key differing only in case
// finds.
TEST(BatchStoreSummary, NamesEveryFieldOfTheFile) {
  EXPECT_EQ(keysOf<OpinionSummary>(), keysOf<OpinionRef>());
  EXPECT_EQ(keysOf<BatchSummary>(), keysOf<LocalBatch>());
  EXPECT_EQ(keysOf<TaskTargetSummary>(), keysOf<protocol::Task>());
  EXPECT_EQ(keysOf<HeldTaskSummary>(), keysOf<ReceivedTask>());
  EXPECT_EQ(keysOf<BatchStoreSummary>(), keysOf<BatchDisk>());
}

// Batch ids must be 64 lower-case hexadecimal characters equal to their key; repeated 'a' and 'b'
// meet that rule.
const std::string kBatch(64, 'a');
const std::string kOther(64, 'b');

// A store with something in every field that the summary drops.
BatchDisk fullStore() {
  // Two batches: kBatch is running with members t1 and t2 and one opinion; kOther is done with
  // member t3. The opinion is also stored in latest, so every map of the file is non-empty.
  BatchDisk disk;
  LocalBatch& batch = disk.batches[kBatch];
  batch.id = kBatch;
  batch.scope = "scope";
  batch.phase = kPhaseRunning;
  batch.waitReason = "execution_outcome_unknown";
  batch.deadlineMs = 5;
  batch.createdMs = 4;
  batch.members = {"t1", "t2"};
  batch.opinions = {OpinionRef{"t1", 0, "scope|c1", "f1", "v1"}};
  batch.passthrough = true;
  LocalBatch& other = disk.batches[kOther];
  // Copying first fills the dropped fields (scope, wait reason, passthrough) of the second batch
  // too; only id, phase, members and opinions then differ.
  other = batch;
  other.id = kOther;
  other.phase = kPhaseDone;
  other.members = {"t3"};
  other.opinions.clear();
  for (const char* id : {"t1", "t2", "t3"}) {
    ReceivedTask& held = disk.tasks[id];
    // Each task's batch id names the batch that lists it as a member. Only t3, the member of the
    // done batch, is finished.
    held.batchId = std::string(id) == "t3" ? kOther : kBatch;
    held.finished = std::string(id) == "t3";
    held.received = true;
    held.task.id = id;
    held.task.repo = "owner/repo";
    held.task.prNumber = 3;
    held.task.message = "body";
    held.task.leaseToken = "lease";
    held.task.workContext = protocol::WorkContext{"hermes", "i", "p", "c", "s", "h"};
    held.notice = notify::NotificationEvent{};
    held.notice->deliveries.resize(1);
  }
  // Only t2 gets an object, so the comparison of objects covers both an absent and a present one.
  disk.tasks["t2"].task.object = protocol::ObjectRef{};
  disk.tasks["t2"].task.object->provider = "notion";
  disk.tasks["t2"].task.object->url = "https://www.notion.so/page";
  disk.tasks["t2"].task.object->location = {{"a", "b"}};
  disk.latest["scope|c1"] = batch.opinions[0];
  return disk;
}

// The summary keeps what a report needs, exactly as the whole store has it.
TEST(BatchStoreSummary, AgreesWithTheWholeStore) {
  TempDir dir;
  const std::string file = dir / "state.json";
  ASSERT_FALSE(publishPrivateBytes(file, encodeBatchDisk(fullStore()), Publish::kRename));
  Result<BatchDisk> whole = readLocalBatches(file);
  Result<BatchStoreSummary> summary = readBatchStoreSummary(file);
  ASSERT_TRUE(whole) << whole.error().text();
  ASSERT_TRUE(summary) << summary.error().text();

  // Equal sizes, together with at() finding every key of the whole store, mean both hold the same
  // set of keys.
  ASSERT_EQ(summary->batches.size(), whole->batches.size());
  for (const auto& [id, batch] : whole->batches) {
    const BatchSummary& seen = summary->batches.at(id);
    EXPECT_EQ((std::vector<std::string>{seen.id, seen.phase, seen.waitReason}),
              (std::vector<std::string>{batch.id, batch.phase, batch.waitReason}));
    EXPECT_EQ(seen.deadlineMs, batch.deadlineMs);
    EXPECT_EQ(seen.createdMs, batch.createdMs);
    EXPECT_EQ(seen.members, batch.members);
    EXPECT_EQ(seen.opinions.size(), batch.opinions.size());
  }
  ASSERT_EQ(summary->tasks.size(), whole->tasks.size());
  for (const auto& [id, held] : whole->tasks) {
    const HeldTaskSummary& seen = summary->tasks.at(id);
    EXPECT_EQ(seen.batchId, held.batchId);
    EXPECT_EQ(seen.finished, held.finished);
    EXPECT_EQ(seen.task.id, held.task.id);
    EXPECT_EQ(seen.task.repo, held.task.repo);
    EXPECT_EQ(seen.task.prNumber, held.task.prNumber);
    EXPECT_EQ(seen.task.object, held.task.object);
  }
  // A missing store is an empty one, as for the bridge.
  Result<BatchStoreSummary> missing = readBatchStoreSummary(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->batches.empty());
}

// A file the bridge refuses is refused with the same error, also where the fault lies in a field
// that the summary drops; what the bridge accepts is accepted.
TEST(BatchStoreSummary, RefusesWhatTheBridgeRefuses) {
  // The replacements below depend on this encoding's layout: a space after each colon, and "t3"
  // ending its line as the last member.
  const std::string good = encodeBatchDisk(fullStore(), 0);
  // Replaces only the first occurrence. A missing pattern records a failure but returns the text
  // unchanged, so the remaining checks still run.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string content;
    bool accepted = false;
  };
  // Only three cases are accepted: the whole file, the null lease token and the key differing in
  // case. The "null latest" case keeps the JSON valid by moving the old object under the key "x".
  const Case cases[] = {
      {"whole", good, true},
      {"not JSON", good.substr(0, good.size() / 2)},
      {"text after the value", good + " x"},
      {"another version", replaced("\"version\": 1", "\"version\": 2")},
      {"null latest", replaced("\"latest\": {", "\"latest\": null, \"x\": {")},
      {"null entry in latest", replaced("\"scope|c1\": {", "\"n\": null, \"scope|c1\": {")},
      {"a message that is a number", replaced("\"message\": \"body\"", "\"message\": 7")},
      {"a lease token that is null",
       replaced("\"lease_token\": \"lease\"", "\"lease_token\": null"), true},
      {"a work context that is a list", replaced("\"work_context\": {", "\"work_context\": [{")},
      {"a notice delivery that is text", replaced("\"deliveries\": [", "\"deliveries\": [\"x\",")},
      {"an opinion index that is not whole", replaced("\"index\": 0", "\"index\": 0.5")},
      {"a negative opinion index", replaced("\"index\": 0", "\"index\": -1")},
      {"a latest fingerprint that is a bool",
       replaced("\"fingerprint\": \"f1\"", "\"fingerprint\": true")},
      {"a passthrough that is text", replaced("\"passthrough\": true", "\"passthrough\": \"yes\"")},
      {"a key up to case", replaced("\"phase\": \"done\"", "\"PHASE\": \"done\""), true},
      {"a repeated key", replaced("\"phase\": \"done\"", "\"phase\": \"running\", \"phase\": 1")},
      {"an unknown phase", replaced("\"phase\": \"done\"", "\"phase\": \"later\"")},
      {"a member without its task", replaced("\"t3\"\n", "\"t9\"\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so no case reads a file left by another.
    TempDir dir;
    const std::string file = dir / "state.json";
    ASSERT_FALSE(publishPrivateBytes(file, c.content, Publish::kRename));
    Result<BatchDisk> whole = readLocalBatches(file);
    Result<BatchStoreSummary> summary = readBatchStoreSummary(file);
    EXPECT_EQ(whole.ok(), c.accepted) << whole.error().text();
    // The summary is held to the bridge's verdict rather than to c.accepted, so a wrong
    // expectation shows up only in the check above.
    EXPECT_EQ(summary.ok(), whole.ok());
    EXPECT_EQ(summary.error().text(), whole.error().text());
  }
}

}  // namespace
}  // namespace bridge::batches
