/*
 * Exercises the received history through its public calls, each test in a fresh temporary
 * directory: saveReceived's first-copy-wins storage and its content check, saveHistoryResult's
 * merge into an entry another writer changed, read failures from both savers, feed-record naming
 * and failure logging, and the lock that keeps concurrent rewrites from losing keys. Each test
 * inspects the history file, the files of the feed directory and the lines captured from standard
 * error.
 */
#include "service/received_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/private_files.h"
#include "support/unit_support.h"

namespace bridge::service {
namespace {

namespace fs = std::filesystem;

using bridge::testing::StderrCapture;

class ReceivedHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_.emplace();  // progress lines of the code under test stay out of the test log
    // mkdtemp rewrites the six X's in place, so the pattern must be a writable array rather than a
    // literal; afterwards it holds the created directory's name.
    char pattern[] = "/tmp/bridge_history_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    cfg_.url = "https://svc.example";
    cfg_.token = "tok";
    // received_ack is handed to saveReceived explicitly on every call, so tests can toggle
    // cfg_.received_ack after this layout is built.
    layout_ = storage::StorageLayout::of((dir_ / "bridge.json").string(), cfg_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const std::string& path) {
    std::string text;
    // readPrivateText returns an Error that is false on success; a failed read is reported
    // together with its path.
    EXPECT_FALSE(readPrivateText(path, text)) << path;
    return text;
  }
  json::Value readJSON(const std::string& path) {
    Result<json::Value> parsed = json::parse(read(path));
    EXPECT_TRUE(parsed.ok());
    return parsed ? *parsed : json::Value();
  }
  // The nanosecond prefix is zero-padded to 20 digits, so sorting by name also orders captures by
  // time; a feed directory that was never made counts as no records.
  std::vector<fs::path> feedFiles() {
    std::vector<fs::path> files;
    fs::path feed = layout_.domainFeedDirectory();
    if (fs::exists(feed)) {
      for (const auto& entry : fs::directory_iterator(feed))
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  // A parse failure is reported with its text and yields a default Value, so the test continues
  // and fails on its own checks.
  static json::Value payload(std::string_view text) {
    Result<json::Value> parsed = json::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed ? *parsed : json::Value();
  }

  fs::path dir_;
  storage::Config cfg_;
  storage::StorageLayout layout_;
  std::optional<StderrCapture> quiet_;
};

TEST_F(ReceivedHistoryTest, SaveReceivedWritesFileFeedRecordAndLineOnceOnly) {
  std::string file = layout_.historyPath("T1");
  {
    StderrCapture err;
    ASSERT_FALSE(saveReceived(layout_, cfg_.received_ack, "T1",
                              payload(R"({"id":"T1","message":"first","n":1.50})")));
    EXPECT_EQ(err.text(), "{\"module\":\"history\",\"status\":\"changed\",\"history_key\":\"" +
                              sha256Hex("T1") + "\"}\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The history file must be owner-only (0600) and its partition directory 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string bytes = read(file);
  json::Value entry = readJSON(file);
  std::vector<std::string> keys;
  for (const json::Member& m : entry.members())
    keys.push_back(m.key);
  // Members come back sorted by key, which is the order checked here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "payload", "received_at", "version"}));
  EXPECT_EQ(entry.find("id")->text(), "T1");
  EXPECT_EQ(entry.find("version")->text(), "1");
  EXPECT_EQ(*json::write(*entry.find("payload")), R"({"id":"T1","message":"first","n":1.50})")
      << "the payload is kept as sent, number literals included";
  std::int64_t receivedAt = *entry.find("received_at")->asInt64();
  // received_at is in Unix seconds and must be within five seconds of now.
  EXPECT_NEAR(static_cast<double>(receivedAt), static_cast<double>(::time(nullptr)), 5);

  std::vector<fs::path> feed = feedFiles();
  ASSERT_EQ(feed.size(), 1u);
  std::smatch m;
  std::string name = feed[0].filename().string();
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((\d{20})-([0-9a-f]{64})\.json)"))) << name;
  EXPECT_EQ(m[2].str(), sha256Hex(bytes)) << "named by the digest of the captured bytes";
  json::Value record = readJSON(feed[0].string());
  EXPECT_TRUE(record.find("consume_after_capture")->asBool());
  EXPECT_EQ(*record.find("record"), entry);
  EXPECT_EQ(record.find("version")->text(), "1");
  std::int64_t observed = *record.find("observed_at")->asInt64();
  // observed_at is in milliseconds: with received_at 1700000000 it must lie in [1700000000000,
  // 1700000005000).
  EXPECT_GE(observed, receivedAt * 1000);
  EXPECT_LT(observed, (receivedAt + 5) * 1000);

  // A second copy of the same task changes nothing and says nothing.
  StderrCapture err;
  // A different message for the same id proves that the existing file wins, not that identical
  // copies are skipped.
  ASSERT_FALSE(
      saveReceived(layout_, cfg_.received_ack, "T1", payload(R"({"id":"T1","message":"second"})")));
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(read(file), bytes);
  EXPECT_EQ(feedFiles().size(), 1u);
}

TEST_F(ReceivedHistoryTest, ReceivedAckRequiresContent) {
  struct Case {
    const char* payload;
    bool stored;
  } cases[] = {
      {R"({"id":"x","message":"hello"})", true},
      {R"({"id":"x","text":"hello"})", true},
      {R"({"id":"x","notification":{}})", true},
      {R"({"id":"x","notification":false})", true},
      {R"({"id":"x","message":""})", false},
      {R"({"id":"x","message":"","text":"","notification":null})", false},
      {R"({"id":"x","message":5})", false},
      {R"("just text")", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Each case gets its own id because saveReceived writes nothing once a history file exists, so
    // an earlier stored case would turn a later call into a no-op.
    std::string id = "task-" + std::to_string(n++);
    cfg_.received_ack = true;
    Error err = saveReceived(layout_, cfg_.received_ack, id, payload(c.payload));
    EXPECT_EQ(fs::exists(layout_.historyPath(id)), c.stored);
    if (c.stored) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), "received_payload_missing_locally");
      // Without the acknowledgement setting the same payload is simply stored.
      cfg_.received_ack = false;
      // The refused call wrote no file, so this call is the first write for the id and must store
      // it.
      EXPECT_FALSE(saveReceived(layout_, cfg_.received_ack, id, payload(c.payload)));
      EXPECT_TRUE(fs::exists(layout_.historyPath(id)));
    }
  }
}

TEST_F(ReceivedHistoryTest, HistoryResultKeepsOtherWritersKeys) {
  ASSERT_FALSE(
      saveReceived(layout_, cfg_.received_ack, "T1", payload(R"({"id":"T1","message":"m"})")));
  std::string file = layout_.historyPath("T1");
  // Another module attaches its batch to the entry.
  json::Value entry = readJSON(file);
  entry.set("batch_id", json::Value::string("B1"));
  entry.set("resolved_target", payload(R"({"session":"s1"})"));
  // This direct publish makes no feed record, so the feed count below counts only the two saves.
  ASSERT_FALSE(publishPrivateJSON(file, entry, Publish::kRename));

  storage::ResultRecord record;
  record.id = "T1";
  record.leaseToken = "L";
  record.action = "ack";
  record.updated = 1700000000;
  record.confirmed = true;
  record.exitCode = 0;
  {
    StderrCapture err;
    ASSERT_FALSE(saveHistoryResult(layout_, record));
    EXPECT_EQ(err.text(), "") << "only a new history file is announced";
  }
  json::Value after = readJSON(file);
  EXPECT_EQ(after.find("batch_id")->text(), "B1");
  EXPECT_EQ(*after.find("resolved_target"), *entry.find("resolved_target"));
  EXPECT_EQ(after.find("payload")->find("message")->text(), "m");
  // The result is written in the record's own order, inside the sorted entry.
  std::vector<std::string> keys;
  for (const json::Member& m : after.find("result")->members())
    keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"exit_code", "id", "lease_token", "action", "updated",
                                            "confirmed"}));
  storage::ResultRecord stored;
  ASSERT_FALSE(json::fromValue(*after.find("result"), stored));
  EXPECT_EQ(stored, record);
  // Two records: one from saveReceived and one from saveHistoryResult.
  EXPECT_EQ(feedFiles().size(), 2u) << "every change of the file is captured";
}

TEST_F(ReceivedHistoryTest, HistoryResultWithoutHistoryWritesNothing) {
  storage::ResultRecord record;
  record.id = "never-received";
  record.action = "fail";
  // An id with no history file succeeds while creating neither a file nor a feed record.
  EXPECT_FALSE(saveHistoryResult(layout_, record));
  EXPECT_FALSE(fs::exists(layout_.historyPath("never-received")));
  EXPECT_TRUE(feedFiles().empty());
}

TEST_F(ReceivedHistoryTest, UnreadableHistoryFileIsReturnedByBothSavers) {
  std::string file = layout_.historyPath("T1");
  ASSERT_FALSE(saveReceived(layout_, cfg_.received_ack, "T1", payload(R"({"message":"m"})")));
  // With mode 0644 the history file is refused on read, and saveReceived returns that error
  // instead of treating the entry as already stored.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(saveReceived(layout_, cfg_.received_ack, "T1", payload(R"({"message":"m"})")).text(),
            "file_requires_mode_0600");
  storage::ResultRecord record;
  record.id = "T1";
  EXPECT_EQ(saveHistoryResult(layout_, record).text(), "file_requires_mode_0600");

  // Unparseable bytes make both savers fail, and neither of them overwrites the file.
  ASSERT_FALSE(publishPrivateBytes(file, "not json", Publish::kRename));
  EXPECT_TRUE(
      saveReceived(layout_, cfg_.received_ack, "T1", payload(R"({"message":"m"})")).failed());
  EXPECT_TRUE(saveHistoryResult(layout_, record).failed());
  EXPECT_EQ(read(file), "not json");
}

TEST_F(ReceivedHistoryTest, CapturesOfTheSameFileGetDistinctNames) {
  ASSERT_FALSE(saveReceived(layout_, cfg_.received_ack, "T1", payload(R"({"message":"m"})")));
  std::string file = layout_.historyPath("T1");
  for (int i = 0; i < 20; ++i)
    publishDomainRecord(layout_, file);
  std::vector<fs::path> feed = feedFiles();
  // Twenty-one is one capture from saveReceived plus twenty direct ones; the bytes never change,
  // so every capture has the same digest and only the nanosecond prefix keeps the names apart.
  ASSERT_EQ(feed.size(), 21u) << "no capture may replace another";
  std::set<std::string> prefixes;
  for (const fs::path& p : feed)
    prefixes.insert(p.filename().string().substr(0, 20));
  // Distinct 20-digit prefixes show that the names are unique by time alone, not by the digest
  // suffix.
  EXPECT_EQ(prefixes.size(), feed.size());
}

TEST_F(ReceivedHistoryTest, FeedFailureIsLoggedAndDoesNotFailTheSave) {
  // The feed directory cannot be made: a plain file is in the way.
  std::ofstream(layout_.statePath + ".domain-feed") << "x";
  StderrCapture err;
  EXPECT_FALSE(saveReceived(layout_, cfg_.received_ack, "T1", payload(R"({"message":"m"})")));
  EXPECT_TRUE(fs::exists(layout_.historyPath("T1")));
  std::string lines = err.text();
  // The keys of the logged line appear in sorted order: error, module, status.
  EXPECT_NE(lines.find(R"("error":"domain_capture_pending","module":"data-domains",)"
                       R"("status":"needs_attention")"),
            std::string::npos)
      << lines;
  // The history file was stored, so its change line is still written even though its capture
  // failed.
  EXPECT_NE(lines.find(R"({"module":"history","status":"changed")"), std::string::npos);

  // A missing file to capture is logged the same way.
  StderrCapture again;
  publishDomainRecord(layout_, (dir_ / "missing.json").string());
  EXPECT_NE(again.text().find("domain_capture_pending"), std::string::npos);
}

TEST_F(ReceivedHistoryTest, ConcurrentWritersLoseNoUpdate) {
  ASSERT_FALSE(saveReceived(layout_, cfg_.received_ack, "T1", payload(R"({"message":"m"})")));
  std::string file = layout_.historyPath("T1");
  constexpr int kWriters = 4, kRounds = 15;
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // What a module attaching its own key does: read, change, publish, capture, locked.
        std::lock_guard lock(historyMutex());
        json::Value entry = readJSON(file);
        entry.set("writer_" + std::to_string(w), json::Value::integer(r));
        ASSERT_FALSE(publishPrivateJSON(file, entry, Publish::kRename));
        publishDomainRecord(layout_, file);
      }
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      storage::ResultRecord record;
      record.id = "T1";
      record.action = "ack";
      record.updated = r;
      // saveHistoryResult takes historyMutex itself, so it interleaves with the locked writers
      // without losing their keys.
      ASSERT_FALSE(saveHistoryResult(layout_, record));
    }
  });
  // Clearing the vector destroys the jthreads, which joins them all before the file is read.
  threads.clear();
  json::Value entry = readJSON(file);
  for (int w = 0; w < kWriters; ++w) {
    const json::Value* v = entry.find("writer_" + std::to_string(w));
    ASSERT_NE(v, nullptr) << "writer " << w << " lost";
    // Each writer's last round sets its key to kRounds - 1, which is 14.
    EXPECT_EQ(v->text(), std::to_string(kRounds - 1));
  }
  ASSERT_NE(entry.find("result"), nullptr);
  EXPECT_EQ(entry.find("result")->find("updated")->text(), std::to_string(kRounds - 1));
  // 1 + 4 × 15 + 15 = 76: one capture from saveReceived, one per locked writer round and one per
  // saved result.
  EXPECT_EQ(feedFiles().size(), 1u + kWriters * kRounds + kRounds);
}

}  // namespace
}  // namespace bridge::service
