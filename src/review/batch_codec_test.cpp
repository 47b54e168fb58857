/*
 * Holds the fast codec to the general JSON code. encodeBatchDisk must give the same bytes as
 * json::writeIndented over json::toValue, and parseLargeJSON the same tree as json::parse. Both
 * are checked on a rich store, on hand-written and malformed texts, and on random bytes. richDisk
 * and kAwkward supply data that reaches every field kind and every escape.
 */
#include "review/batch_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace bridge::review {
namespace {

// Text that exercises every escape of the writer.
const std::string kAwkward =
    std::string("quote \" backslash \\ <tag> & amp\n\r\t\b\f ctl \x01\x1f del \x7f ") +
    "é 中文 \xe2\x80\xa8 \xe2\x80\xa9 bad \xff\xc3 end";

// Fills two batches, one with most fields left empty, and three tasks. kAwkward is used as both a
// value and a map key, and createdMs of -5 covers a negative integer.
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
  // The empty store checks the {} and [] forms as well as the full one.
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
  // fromValue returns an error only on failure, so ASSERT_FALSE asserts that decoding succeeded.
  ASSERT_FALSE(json::fromValue(*parsed, back));
  // Invalid UTF-8 is written as U+FFFD, so compare against the cleaned form.
  Result<json::Value> generic = json::parse(encodeBatchDisk(disk));
  ASSERT_TRUE(generic.ok());
  BatchDisk viaGeneric;
  ASSERT_FALSE(json::fromValue(*generic, viaGeneric));
  EXPECT_EQ(back, viaGeneric);
  EXPECT_EQ(back.tasks.at("t1").notice, viaGeneric.tasks.at("t1").notice);
  EXPECT_EQ(back.batches, disk.batches);
}

TEST(BatchCodecTest, ParsingAgreesWithTheGeneralParser) {
  // Forty members over 25 keys give 15 duplicates, which takes the hashed path. The nested object
  // with "a" twice takes the small-object path, and its numbers check that literal text is kept.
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
  // An unclosed object, text after the value, a trailing comma and empty input must each fail.
  for (const char* bad : {"{", "{\"a\":1} x", "[1,]", ""}) {
    EXPECT_FALSE(parseLargeJSON(bad).ok()) << bad;
  }
}

TEST(BatchCodecTest, RandomTextIsEscapedLikeTheGeneralWriter) {
  // A fixed seed makes the 2000 random strings of up to 23 bytes the same on every run; each
  // string is both a map key and a value.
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
}  // namespace bridge::review
