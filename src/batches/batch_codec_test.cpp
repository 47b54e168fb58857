/*
 * Checks that the batch codec agrees with the general JSON functions. Encoded bytes are compared
 * with json::writeIndented(json::toValue(...)). Decoded records are compared with json::decode,
 * including whether each input fails, and parsed values with json::parse. Inputs cover nulls,
 * duplicate keys, keys that differ only in case, invalid UTF-8 and integers out of range. Random
 * byte strings check the escaping, and one test checks which nulls decodeBatchDisk reports.
 */
#include "batches/batch_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace bridge::batches {
namespace {

// Text that exercises every escape of the writer.
const std::string kAwkward =
    std::string("quote \" backslash \\ <tag> & amp\n\r\t\b\f ctl \x01\x1f del \x7f ") +
    "é 中文 \xe2\x80\xa8 \xe2\x80\xa9 bad \xff\xc3 end";

// Sets optional fields in some records and leaves them unset in others. It uses a negative time,
// empty strings inside members, a batch whose opinion list is empty and a task left at its
// defaults. One map key in latest is the awkward text itself, so map keys are escaped as well as
// values.
BatchDisk richDisk() {
  BatchDisk disk;
  LocalBatch batch;
  batch.id = std::string(64, 'a');
  batch.scope = R"(["owner/repo#1","s<1>","a&b",""])";
  batch.deadlineMs = 1'700'000'010'000;
  batch.createdMs = -5;
  batch.phase = kPhaseWaiting;
  batch.members = {"t1", "t2"};
  batch.opinions.push_back(OpinionRef{"t1", 0, "k|1", "f", ""});
  batch.opinions.push_back(OpinionRef{"t2", 3, "k|2", "g", "v2"});
  batch.passthrough = true;
  batch.waitReason = "previous_batch_in_progress";
  disk.batches[batch.id] = batch;
  LocalBatch empty;
  empty.id = std::string(64, 'b');
  empty.phase = kPhaseDone;
  empty.members = {"t3"};
  disk.batches[empty.id] = empty;

  ReceivedTask held;
  held.task.id = "t1";
  held.task.message = kAwkward;
  held.task.workContext = protocol::WorkContext{"codex", "i", "", "c", "s", "h"};
  held.task.object = protocol::ObjectRef{1,        "",     "n", {{"b", "2"}, {"a", "1"}},
                                         "notion", "page", "x", "https://x/"};
  held.task.createdAt = 7;
  held.batchId = batch.id;
  held.received = true;
  notify::NotificationEvent notice;
  notice.key = std::string(64, 'c');
  notice.title = kAwkward;
  notice.deliveries.push_back(notify::NotificationDelivery{
      notify::NotificationTarget{"en", "", "id", "key", "name", "app", true, "", "", "", ""},
      "pending", "", 9});
  held.notice = notice;
  held.noticeProjected = true;
  disk.tasks["t1"] = held;
  ReceivedTask plain;
  plain.task.id = "t2";
  plain.batchId = batch.id;
  // A notice present with no deliveries, as against the task record of t1, which has one delivery,
  // and t3, which has no notice.
  plain.notice = notify::NotificationEvent{};  // no deliveries: written as []
  disk.tasks["t2"] = plain;
  disk.tasks["t3"] = ReceivedTask{};
  disk.tasks["t3"].batchId = empty.id;
  disk.tasks["t3"].confirmedSelfReply = true;
  disk.latest["k|1"] = batch.opinions[0];
  disk.latest[kAwkward] = batch.opinions[1];
  return disk;
}

TEST(BatchCodecTest, EncodingMatchesTheGeneralWriterByteForByte) {
  // The empty disk covers the writer's output for empty maps and default fields.
  for (const BatchDisk& disk : {BatchDisk{}, richDisk()}) {
    Result<std::string> expected = json::writeIndented(json::toValue(disk));
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(encodeBatchDisk(disk), *expected);
  }
}

TEST(BatchCodecTest, EncodedContentReadsBackUnchanged) {
  BatchDisk disk = richDisk();
  Result<json::Value> parsed = parseLargeJSON(encodeBatchDisk(disk));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  BatchDisk back;
  // fromValue returns an Error, and false means success.
  ASSERT_FALSE(json::fromValue(*parsed, back));
  // Invalid UTF-8 is written as U+FFFD, so compare against the cleaned form.
  Result<json::Value> generic = json::parse(encodeBatchDisk(disk));
  ASSERT_TRUE(generic.ok());
  BatchDisk viaGeneric;
  ASSERT_FALSE(json::fromValue(*generic, viaGeneric));
  // Both decodings read the same cleaned text, so they must match each other. The batches hold
  // only valid UTF-8 and must also match the original records exactly.
  EXPECT_EQ(back, viaGeneric);
  EXPECT_EQ(back.tasks.at("t1").notice, viaGeneric.tasks.at("t1").notice);
  EXPECT_EQ(back.batches, disk.batches);
}

TEST(BatchCodecTest, DecodingAgreesWithTheGeneralDecoder) {
  const std::string a(64, 'a');
  const std::string texts[] = {
      encodeBatchDisk(richDisk()),
      "{}",
      "null",
      R"({"version":null,"batches":{},"tasks":{},"latest":{}})",
      R"({"VERSION":1,"Batches":{"x":{"ID":"x","Members":["m"],"members":["n"]}}})",
      R"({"Version":2,"version":1})",
      R"({"version":1,"VERSION":2})",
      R"({"version":1,"Version":null})",
      R"({"extra":{"a":[1,{"b":null}],"c":"d"},"tasks":{"t":{"unknown":[[]],"received":true}}})",
      R"({"tasks":{"t":{"task":{"id":"a","repo":"r","object":{"provider":"p"}},"task":{"id":"b"}}}})",
      R"({"tasks":{"t":{"task":{"id":"a"}},"t":{"batch_id":"x"}}})",
      R"({"tasks":{"t":{"notice":{"version":2,"version":null,"deliveries":null}}}})",
      R"({"tasks":{"t":{"notice":{"title":"x"},"notice":null}}})",
      R"({"batches":{"b":{"members":["a"],"members":["b","c"],"opinions":[null,{"index":-3}]}}})",
      R"({"batches":{"b":{"members":null,"opinions":null,"passthrough":null}}})",
      R"({"tasks":{"t":{"task":{"object":{"location":{"k":"v","k":"w","n":null}}}}}})",
      R"({"tasks":{"t":{"task":{"work_context":{"runtime":"codex"},"work_context":null}}}})",
      "{\"latest\":{\"\xff\":{\"key\":\"\xc3(\",\"KEY\":\"k\"}}}",
      R"({"latest":{"k":{"index":-9223372036854775808}}})",
      // Failures: each decoder must refuse these.
      R"({"version":"1"})",
      R"({"version":1.0})",
      R"({"version":1e2})",
      R"({"version":9223372036854775808})",
      R"({"batches":[]})",
      R"({"batches":{"b":{"members":{}}}})",
      R"({"batches":{"b":{"members":[1]}}})",
      R"({"tasks":{"t":{"received":"yes"}}})",
      R"({"tasks":{"t":{"task":{"object":{"location":{"k":1}}}}}})",
      "[]",
      "7",
      R"({"version":1} x)",
      R"({"version":1)",
  };
  for (const std::string& text : texts) {
    BatchDisk mine;
    BatchFileNulls nulls;
    Error mineErr = decodeBatchDisk(text, mine, nulls);
    BatchDisk general;
    Error generalErr = json::decode(text, general);
    // Only success or failure must agree; the error texts may differ and are printed to help
    // diagnose a mismatch.
    ASSERT_EQ(mineErr.failed(), generalErr.failed()) << text << "\n"
                                                     << mineErr.text() << "\n"
                                                     << generalErr.text();
    if (!mineErr) {
      EXPECT_EQ(mine, general) << text;
    }
  }
}

TEST(BatchCodecTest, DecodingNotesNullMapsAndEntries) {
  struct Case {
    std::string text;
    bool nullMap;
    bool nullEntry;
  };
  // nullMap is set only for a null batches, tasks or latest at the top level, in any letter case.
  // nullEntry is set only for a null directly inside one of them. Nulls deeper down, or under an
  // unknown key, set neither.
  const Case cases[] = {
      {R"({"batches":null})", true, false},
      {R"({"Latest":null})", true, false},
      {R"({"tasks":{"t":null}})", false, true},
      {R"({"latest":{"k":null}})", false, true},
      {R"({"tasks":{"t":{"task":null,"notice":null}}})", false, false},
      {R"({"x":{"batches":null,"y":{"t":null}}})", false, false},
      {R"({"batches":{"b":{"opinions":[null]}}})", false, false},
      {R"({"tasks":{"t":{"task":{"object":{"location":{"k":null}}}}}})", false, false},
  };
  for (const Case& c : cases) {
    BatchDisk disk;
    BatchFileNulls nulls;
    ASSERT_FALSE(decodeBatchDisk(c.text, disk, nulls)) << c.text;
    EXPECT_EQ(nulls.nullMap, c.nullMap) << c.text;
    EXPECT_EQ(nulls.nullEntry, c.nullEntry) << c.text;
  }
}

TEST(BatchCodecTest, ParsingAgreesWithTheGeneralParser) {
  // i % 25 over 40 members repeats k0 to k14. k3 then gets a third value, an object with a
  // duplicate "a" and number literals such as "-0" and "2E-7" that must keep their text.
  std::string many = "{";
  for (int i = 0; i < 40; ++i)
    many += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":{\"a\":1,\"a\":[1.50,-0,2E-7]}}";
  const std::string texts[] = {
      R"({"b":1,"a":2,"b":3})",
      many,
      "[\"\xff\",{\"\xc3\":null}]",
      R"({"n":12345678901234567890123,"f":1.50e+3,"t":true,"s":"\u003c\ud83d\ude00"})",
      "  \"x\"\n",
      "{}",
      "[]",
  };
  for (const std::string& text : texts) {
    Result<json::Value> mine = parseLargeJSON(text);
    Result<json::Value> general = json::parse(text);
    ASSERT_TRUE(mine.ok()) << text;
    ASSERT_TRUE(general.ok()) << text;
    EXPECT_EQ(*mine, *general) << text;
  }
  // The bad inputs are an unclosed object, trailing text, a trailing comma and empty input.
  for (const char* bad : {"{", "{\"a\":1} x", "[1,]", ""}) {
    EXPECT_FALSE(parseLargeJSON(bad).ok()) << bad;
  }
}

TEST(BatchCodecTest, RandomTextIsEscapedLikeTheGeneralWriter) {
  // The fixed seed makes the 2000 rounds repeat exactly. Each text is 0 to 23 bytes of any value
  // and is used as both map key and field value.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 24, '\0');
    for (char& c : text)
      c = static_cast<char>(rng() % 256);
    BatchDisk disk;
    disk.latest[text].fingerprint = text;
    Result<std::string> expected = json::writeIndented(json::toValue(disk));
    ASSERT_TRUE(expected.ok());
    ASSERT_EQ(encodeBatchDisk(disk), *expected);
  }
}

}  // namespace
}  // namespace bridge::batches
