/*
 * Tests the local batch store against real files in a fresh temporary directory: opening and its
 * checks, update with roll back, checkpoint, replay of torn, stale and damaged journals, folding
 * past the threshold, partial snapshots, the open-work and scope indexes, and the hand-over of
 * added tasks. Each test builds content with validDisk or writes raw bytes, drives the store
 * through update, checkpoint or enqueue, then compares snapshots with the file's and the journal's
 * bytes. JournalTest adds helpers that apply the shared threeChanges list and check that every
 * reader sees the same content without touching the journal. Disk failures come from Publisher and
 * JournalWriter hooks or from a file-size limit.
 */
#include "batches/local_batches.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/private_files.h"
#include "batches/batch_codec.h"
#include "batches/batch_summary.h"

namespace bridge::batches {
namespace {

// Opening refuses batch ids that are not 64 lower-case hexadecimal characters, so test ids are
// built that way; 'a' sorting before 'b' and 'c' fixes the order of the walks that PartialSnapshot
// compares.
const std::string kBatchA(64, 'a');
const std::string kBatchB(64, 'b');

// Each test gets its own mkdtemp directory, and the store's file lies two directories below it, so
// the first write must create them (the first test checks their mode).
class LocalBatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/tmp/local_batches_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/state.batches/partition/state.json";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the store's file as raw text; the default mode 0600 is the one opening demands, and
  // UnreadableFilesAreRefused passes 0644 to see it refused.
  void writeFile(const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
  }
  std::string readFile() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Derived with the store's own rule, so the tests read and write the very journal the store
  // replays.
  std::string journalFile() const { return journalPathOf(file_); }
  std::string readJournal() const {
    std::ifstream in(journalFile(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces the whole journal, to build crash states: torn tails, stale records, damaged bytes.
  void writeJournal(const std::string& bytes) {
    std::ofstream(journalFile(), std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chmod(journalFile().c_str(), 0600), 0);
  }

  // A failed open is a non-fatal expectation that yields nullptr, so callers that go on check the
  // pointer first.
  std::shared_ptr<LocalBatches> open(Publisher publisher = {}) {
    Result<std::shared_ptr<LocalBatches>> store = openLocalBatches(file_, std::move(publisher));
    EXPECT_TRUE(store.ok()) << store.error().text();
    return store.ok() ? *store : nullptr;
  }

  std::string dir_;
  std::string file_;
};

// Two batches: A waits with task t1 and one item of it, B is done with task t2.
BatchDisk validDisk() {
  BatchDisk disk;
  LocalBatch a;
  a.id = kBatchA;
  a.scope = "scope";
  a.phase = kPhaseWaiting;
  a.members = {"t1"};
  // One item of t1 at index 0 under key "scope|k"; the same ref goes into latest below as that
  // key's newest occurrence.
  a.opinions = {OpinionRef{"t1", 0, "scope|k", "f", ""}};
  disk.batches[a.id] = a;
  // B starts as a copy of A and so shares A's scope, which PartialSnapshot relies on to bring B
  // along with A.
  LocalBatch b = a;
  b.id = kBatchB;
  b.phase = kPhaseDone;
  b.members = {"t2"};
  b.opinions.clear();
  disk.batches[b.id] = b;
  disk.tasks["t1"].task.id = "t1";
  disk.tasks["t1"].batchId = kBatchA;
  disk.tasks["t2"].task.id = "t2";
  disk.tasks["t2"].batchId = kBatchB;
  disk.latest["scope|k"] = a.opinions[0];
  return disk;
}

TEST_F(LocalBatchesTest, MissingFileOpensEmptyAndFirstUpdateCreatesIt) {
  auto store = open();
  ASSERT_TRUE(store);
  // A missing file is an empty store, and opening creates nothing.
  EXPECT_EQ(store->snapshot(), BatchDisk{});
  EXPECT_FALSE(std::filesystem::exists(file_));

  // With no file yet, the first update publishes the whole content rather than a journal record.
  ASSERT_FALSE(store->update([](BatchDisk& disk) {
    disk = validDisk();
    return Error{};
  }));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(file_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file's bytes are exactly the indented JSON of the content.
  EXPECT_EQ(readFile(), *json::writeIndented(json::toValue(validDisk())));

  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->snapshot(), validDisk());
}

TEST_F(LocalBatchesTest, OpeningChecksVersionAndInvariants) {
  // Breaks one invariant on typed content and encodes it, for faults the encoder can still write
  // out.
  auto encoded = [](const std::function<void(BatchDisk&)>& change) {
    BatchDisk disk = validDisk();
    change(disk);
    return encodeBatchDisk(disk);
  };
  const std::string valid = encodeBatchDisk(validDisk());
  // Edits the valid text for what typed content cannot express (a missing key, a null map); the
  // EXPECT_NE catches a pattern the encoder no longer writes, which would leave the valid text
  // under test.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" for success
  };
  // A missing version and null opinions are accepted; a null top-level map is a version error and
  // a null entry in a map a state error. "null latest" also holds a null task entry, so the map's
  // error wins over the entry's.
  const Case cases[] = {
      {"valid", valid, ""},
      {"no version key", replaced("\"version\": 1,", ""), ""},
      {"null opinions", replaced("\"opinions\": []", "\"opinions\": null"), ""},
      {"version 2", replaced("\"version\": 1", "\"version\": 2"),
       "unsupported_local_batch_version"},
      {"version 0", replaced("\"version\": 1", "\"version\": 0"),
       "unsupported_local_batch_version"},
      {"null batches", R"({"version":1,"batches":null,"tasks":{},"latest":{}})",
       "unsupported_local_batch_version"},
      {"null tasks", R"({"tasks":null})", "unsupported_local_batch_version"},
      {"null latest", R"({"latest":null,"tasks":{"t":null}})", "unsupported_local_batch_version"},
      {"null task entry", R"({"tasks":{"t":null}})", "invalid_local_batch_state"},
      {"null batch entry", "{\"batches\":{\"" + kBatchA + "\":null}}", "invalid_local_batch_state"},
      {"null item entry", R"({"latest":{"k":null}})", "invalid_local_batch_state"},
      {"id is not its key", encoded([](BatchDisk& d) { d.batches[kBatchA].id = kBatchB; }),
       "invalid_local_batch_state"},
      {"id not lower-case hex", encoded([](BatchDisk& d) {
         // Moving a batch to a new key also moves its tasks' batchId, so only the upper-case id
         // breaks an invariant.
         LocalBatch moved = d.batches[kBatchA];
         d.batches.erase(kBatchA);
         moved.id = std::string(64, 'A');
         d.batches[moved.id] = moved;
         for (auto& [id, t] : d.tasks)
           if (t.batchId == kBatchA)
             t.batchId = moved.id;
       }),
       "invalid_local_batch_state"},
      {"id a path", encoded([](BatchDisk& d) {
         // A path-like id falls to the same hexadecimal rule, and t2 follows it so nothing else
         // breaks.
         LocalBatch moved = d.batches[kBatchB];
         d.batches.erase(kBatchB);
         moved.id = "../../escape";
         d.batches[moved.id] = moved;
         d.tasks["t2"].batchId = moved.id;
       }),
       "invalid_local_batch_state"},
      {"no members", encoded([](BatchDisk& d) { d.batches[kBatchB].members.clear(); }),
       "invalid_local_batch_state"},
      {"unknown phase", encoded([](BatchDisk& d) { d.batches[kBatchA].phase = "paused"; }),
       "invalid_local_batch_state"},
      {"member not held", encoded([](BatchDisk& d) { d.batches[kBatchA].members.push_back("x"); }),
       "invalid_local_batch_state"},
      {"member of another batch",
       encoded([](BatchDisk& d) { d.batches[kBatchA].members.push_back("t2"); }),
       "invalid_local_batch_state"},
      {"member id differs", encoded([](BatchDisk& d) { d.tasks["t1"].task.id = "t9"; }),
       "invalid_local_batch_state"},
      {"item of another batch",
       encoded([](BatchDisk& d) { d.batches[kBatchA].opinions[0].taskId = "t2"; }),
       "invalid_local_batch_state"},
      {"item negative index",
       encoded([](BatchDisk& d) { d.batches[kBatchA].opinions[0].index = -1; }),
       "invalid_local_batch_state"},
      {"task without batch", encoded([](BatchDisk& d) { d.tasks["t3"].batchId = kBatchB + "0"; }),
       "invalid_local_batch_state"},
  };
  // Every case rewrites the same file; these errors' text is the bare code, unlike decoding
  // errors, which carry the file's path.
  for (const Case& c : cases) {
    writeFile(c.text);
    Result<std::shared_ptr<LocalBatches>> store = openLocalBatches(file_);
    if (c.error.empty()) {
      EXPECT_TRUE(store.ok()) << c.name << ": " << store.error().text();
    } else {
      EXPECT_EQ(store.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(LocalBatchesTest, UnreadableFilesAreRefused) {
  // Mode 0644 is refused before the content is read.
  writeFile(encodeBatchDisk(validDisk()), 0644);
  EXPECT_EQ(openLocalBatches(file_).error().text(), "file_requires_mode_0600");
  // A file that does not decode is named, so that the user knows which one is damaged.
  writeFile("{\"version\":1,", 0600);
  EXPECT_TRUE(openLocalBatches(file_).error().text().starts_with(file_ + ": json: "));
  // A version given as a string fails decoding, not the version check.
  writeFile("{\"version\":\"1\"}", 0600);
  EXPECT_TRUE(openLocalBatches(file_).error().text().starts_with(file_ + ": json: "));
}

TEST_F(LocalBatchesTest, FailingMutationRollsBackEverything) {
  writeFile(encodeBatchDisk(validDisk()));
  auto store = open();
  ASSERT_TRUE(store);
  const std::string before = readFile();
  // Touches every part of the content, version included; the error must undo all of it and write
  // nothing.
  Error err = store->update([](BatchDisk& disk) {
    disk.batches[kBatchA].phase = kPhaseRunning;
    disk.tasks["t1"].finished = true;
    disk.tasks.erase("t2");
    disk.latest.clear();
    disk.version = 9;
    return Error("batch_changed");
  });
  EXPECT_EQ(err.text(), "batch_changed");
  EXPECT_EQ(store->snapshot(), validDisk());
  EXPECT_EQ(readFile(), before);
}

TEST_F(LocalBatchesTest, FailingWriteRollsBackAndTheNextUpdateWorks) {
  bool failNext = true;
  // std::exchange returns the flag and clears it, so only the first publish fails.
  auto store = open([&](const std::string& path, std::string_view bytes) {
    if (std::exchange(failNext, false))
      return Error::fromErrno("write " + path, ENOSPC);
    return publishPrivateBytes(path, bytes, Publish::kRename);
  });
  ASSERT_TRUE(store);
  // The store has no file yet, so this update goes through the failing publish: memory stays empty
  // and no file appears.
  Error err = store->update([](BatchDisk& disk) {
    disk = validDisk();
    return Error{};
  });
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(store->snapshot(), BatchDisk{});
  EXPECT_FALSE(std::filesystem::exists(file_));

  // The same change then succeeds, and a fresh open reads it back.
  ASSERT_FALSE(store->update([](BatchDisk& disk) {
    disk = validDisk();
    return Error{};
  }));
  EXPECT_EQ(store->snapshot(), validDisk());
  EXPECT_EQ(open()->snapshot(), validDisk());
}

TEST_F(LocalBatchesTest, CheckpointInPlaceButDirectoryNotFlushedKeepsTheJournal) {
  writeFile(encodeBatchDisk(validDisk()));
  int publishes = 0;
  // The first publish renames, then reports only a directory flush failure through
  // unflushedPublish, which publishLanded recognises; later publishes succeed.
  auto store = open([&](const std::string& path, std::string_view bytes) {
    ++publishes;
    Error err = publishPrivateBytes(path, bytes, Publish::kRename);
    if (err)
      return err;
    // The rename happened; only the directory flush "failed".
    return publishes == 1 ? unflushedPublish(Error::fromErrno("sync " + dir_, EIO)) : Error{};
  });
  ASSERT_TRUE(store);
  // The file exists, so this change goes to the journal; the publisher is not called.
  ASSERT_FALSE(store->update([](BatchDisk& disk) {
    disk.batches[kBatchA].phase = kPhaseReady;
    return Error{};
  }));
  BatchDisk expected = validDisk();
  expected.batches[kBatchA].phase = kPhaseReady;
  // Checkpoint's publish is the first call, so it lands but reports the flush failure.
  Error err = store->checkpoint();
  EXPECT_TRUE(err.failed());
  EXPECT_TRUE(publishLanded(err));
  EXPECT_EQ(readFile(), encodeBatchDisk(expected));
  // The old file could come back after a crash: its journal stays until the name is durable.
  EXPECT_GT(readJournal().size(), 0u);
  // The kept record extends the old file, so an open of the new file skips it and still sees the
  // expected content.
  EXPECT_EQ(open()->snapshot(), expected);

  // A later failing mutation goes back to the new content, not to the older one.
  EXPECT_TRUE(store
                  ->update([](BatchDisk& disk) {
                    disk.batches.clear();
                    return Error("nope");
                  })
                  .failed());
  EXPECT_EQ(store->snapshot(), expected);
  // The next change flushes the directory, then starts the journal over for the new file.
  const std::string oneRecord = readJournal();
  // This update flushes the directory first and starts the journal over, so the journal then holds
  // only its own record: under one and a half old records.
  ASSERT_FALSE(store->update([](BatchDisk& disk) {
    disk.tasks["t2"].finished = true;
    return Error{};
  }));
  expected.tasks["t2"].finished = true;
  EXPECT_LT(readJournal().size(), oneRecord.size() + oneRecord.size() / 2);
  EXPECT_EQ(open()->snapshot(), expected);
  // The directory flush went around the publisher; the count is still one.
  EXPECT_EQ(publishes, 1);
}

// The file as today's code writes it, then three changes: a batch changes phase, a task joins
// the other batch, and an item is removed.
std::vector<std::function<void(BatchDisk&)>> threeChanges() {
  // Returns fresh lambdas on each call, taken by index; the second puts markup, an escape and
  // non-ASCII text in a message so the record's encoding must round-trip them.
  return {
      [](BatchDisk& d) { d.batches[kBatchA].phase = kPhaseReady; },
      [](BatchDisk& d) {
        d.tasks["t3"].task.id = "t3";
        d.tasks["t3"].task.message = "with <escapes> & \u00e9 \n";
        d.tasks["t3"].batchId = kBatchB;
        d.batches.at(kBatchB).members.push_back("t3");
      },
      [](BatchDisk& d) { d.latest.erase("scope|k"); },
  };
}

class JournalTest : public LocalBatchesTest {
 protected:
  // Opens the file of validDisk, applies the first `count` changes through the store and
  // returns the journal's length after each of them.
  std::vector<std::size_t> applyChanges(std::size_t count) {
    // Every call starts from the validDisk file; the journal is whatever the test directory holds,
    // empty in a fresh one.
    writeFile(encodeBatchDisk(validDisk()));
    auto store = open();
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_FALSE(store->update([&](BatchDisk& d) {
        threeChanges()[i](d);
        return Error{};
      }));
      // Lengths are cumulative, so record i spans ends[i-1] to ends[i], and ends[1] is where the
      // third record starts.
      ends.push_back(readJournal().size());
    }
    return ends;
  }
  // The same changes applied to validDisk directly: the reference that replay must reproduce.
  static BatchDisk expectedAfter(std::size_t count) {
    BatchDisk disk = validDisk();
    for (std::size_t i = 0; i < count; ++i)
      threeChanges()[i](disk);
    return disk;
  }
  // Every reader sees `expected`: the store opened for changes, the reader of the whole content
  // and the summary that `bridge status` reads; none of them changes the journal.
  void expectOpens(const BatchDisk& expected, const std::string& what) {
    // Read before and compared after, so none of the three readers may cut a torn tail or rewrite
    // the journal.
    const std::string journal = readJournal();
    Result<std::shared_ptr<LocalBatches>> store = openLocalBatches(file_);
    ASSERT_TRUE(store.ok()) << what << ": " << store.error().text();
    EXPECT_EQ((*store)->snapshot(), expected) << what;
    Result<BatchDisk> read = readLocalBatches(file_);
    ASSERT_TRUE(read.ok()) << what;
    EXPECT_EQ(*read, expected) << what;
    Result<BatchStoreSummary> summary = readBatchStoreSummary(file_);
    ASSERT_TRUE(summary.ok()) << what << ": " << summary.error().text();
    EXPECT_EQ(summaryOf(*summary), summaryOf(expected)) << what;
    EXPECT_EQ(readJournal(), journal) << what;
  }
  // All three readers must refuse with the same code.
  void expectRefused(const std::string& what) {
    Result<std::shared_ptr<LocalBatches>> store = openLocalBatches(file_);
    EXPECT_EQ(store.error().code(), kInvalidLocalBatchState)
        << what << ": " << store.error().text();
    EXPECT_EQ(readLocalBatches(file_).error().code(), kInvalidLocalBatchState) << what;
    EXPECT_EQ(readBatchStoreSummary(file_).error().code(), kInvalidLocalBatchState) << what;
  }
  // What a summary keeps of a store, as one comparable text per entry.
  template <class Disk>
  static std::vector<std::string> summaryOf(const Disk& disk) {
    // A template, so it takes both a BatchDisk and a BatchStoreSummary; both must offer these
    // fields. Key and inner id are both printed so a mismatch between them shows.
    std::vector<std::string> out;
    for (const auto& [id, batch] : disk.batches) {
      std::string line = "batch " + id + " " + batch.id + " " + batch.phase + " " +
                         batch.waitReason + " " + std::to_string(batch.deadlineMs);
      for (const std::string& member : batch.members)
        line += " " + member;
      out.push_back(line + " items " + std::to_string(batch.opinions.size()));
    }
    for (const auto& [id, held] : disk.tasks) {
      out.push_back("task " + id + " " + held.task.id + " " + held.batchId + " " +
                    (held.finished ? "finished" : "open") + " " + held.task.repo + "#" +
                    std::to_string(held.task.prNumber));
    }
    return out;
  }
};

TEST_F(JournalTest, ChangesGoToTheJournalAndTheCheckpointWritesTodaysBytes) {
  writeFile(encodeBatchDisk(validDisk()));
  const std::string before = readFile();
  auto store = open();
  std::size_t journal = 0;
  // Each update leaves the file as it was and grows the journal by one record.
  for (const auto& change : threeChanges()) {
    ASSERT_FALSE(store->update([&](BatchDisk& d) {
      change(d);
      return Error{};
    }));
    EXPECT_EQ(readFile(), before);
    EXPECT_GT(readJournal().size(), journal);
    journal = readJournal().size();
  }
  struct stat st {};
  ASSERT_EQ(::stat(journalFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expectOpens(expectedAfter(3), "replayed");

  // The checkpoint writes the replayed content in the same bytes as a first write and empties the
  // journal.
  ASSERT_FALSE(store->checkpoint());
  EXPECT_EQ(readFile(), *json::writeIndented(json::toValue(expectedAfter(3))));
  EXPECT_EQ(readJournal(), "");
  expectOpens(expectedAfter(3), "after the checkpoint");
  // Nothing new: nothing is written.
  ASSERT_FALSE(store->update([](BatchDisk& d) {
    d.batches.find(kBatchA)->second.phase = kPhaseReady;  // reached, left as it was
    return Error{};
  }));
  EXPECT_EQ(readJournal(), "");
}

TEST_F(JournalTest, ATornLastRecordIsDroppedWhereverItWasCut) {
  const std::vector<std::size_t> ends = applyChanges(3);
  const std::string journal = readJournal();
  ASSERT_EQ(journal.size(), ends[2]);
  // Every cut inside the third record, from its first byte to one short of its end, must replay
  // the first two records only.
  for (std::size_t cut = ends[1]; cut < ends[2]; ++cut) {
    writeJournal(journal.substr(0, cut));
    expectOpens(expectedAfter(2), "cut at " + std::to_string(cut));
  }
  // A bad checksum in the last record, or a tail of zeros (the size grew, the data never
  // landed), is a torn record too.
  std::string flipped = journal;
  // Flipping one bit in the record's last byte breaks its checksum.
  flipped.back() ^= 0x20;
  writeJournal(flipped);
  expectOpens(expectedAfter(2), "last record's checksum");
  // Zeros after three whole records drop nothing: all three replay.
  writeJournal(journal + std::string(5000, '\0'));
  expectOpens(expectedAfter(3), "zero tail");

  // The torn tail is cut before the next record, which then replays.
  writeJournal(journal.substr(0, ends[1] + 40));
  auto store = open();
  ASSERT_FALSE(store->update([](BatchDisk& d) {
    d.tasks["t1"].received = true;
    return Error{};
  }));
  BatchDisk expected = expectedAfter(2);
  expected.tasks["t1"].received = true;
  expectOpens(expected, "after the cut tail");
}

TEST_F(JournalTest, AJournalUnreadableBeforeItsEndIsRefused) {
  const std::vector<std::size_t> ends = applyChanges(3);
  const std::string journal = readJournal();
  // Flips bits at one offset of the intact journal.
  auto changed = [&](std::size_t at, char x) {
    std::string text = journal;
    text[at] ^= x;
    return text;
  };
  // The last record with another record version, its header checksum made to match.
  std::string version = journal;
  // ends[1] is the start of the last record; byte 3 of its header becomes 2.
  version[ends[1] + 3] = 2;
  // The CRC-32 of the header's first 28 bytes is written little-endian into its bytes 28 to 31, so
  // only the record version is wrong.
  const std::uint32_t crc = storage::crc32(std::string_view(version).substr(ends[1], 28));
  for (int i = 0; i < 4; ++i)
    version[ends[1] + 28 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"bad checksum in the middle", changed(ends[0] + 40, 0x01)},
      {"bad header in the middle", changed(ends[0] + 5, 0x01)},
      {"bad first header", changed(2, 0x01)},
      {"unknown record version", version},
      {"garbage after the last record", journal + std::string(40, 'x')},
  };
  // The torn-tail rule covers only the last record: damage before it, a bad first header, an
  // unknown version or non-zero bytes after the last whole record are refused.
  for (const auto& c : cases) {
    writeJournal(c.text);
    expectRefused(c.name);
  }
}

TEST_F(JournalTest, RecordsOfTheFileBeforeACheckpointAreSkipped) {
  applyChanges(3);
  const std::string journal = readJournal();
  auto store = open();
  // The checkpoint writes the file and empties the journal; writing the old bytes back imitates a
  // crash just before the emptying.
  ASSERT_FALSE(store->checkpoint());
  // A crash between writing the file and emptying the journal: the records are all in the
  // file already, and replaying them again must not undo what came later.
  writeJournal(journal);
  // Those records extend the file before the checkpoint, so they are skipped rather than replayed
  // over newer content.
  expectOpens(expectedAfter(3), "stale records");
  store = open();
  // A new record after the stale ones extends the current file and is replayed, while the stale
  // ones stay skipped.
  ASSERT_FALSE(store->update([](BatchDisk& d) {
    d.batches[kBatchA].phase = kPhaseRunning;
    return Error{};
  }));
  BatchDisk expected = expectedAfter(3);
  expected.batches[kBatchA].phase = kPhaseRunning;
  expectOpens(expected, "stale records, then a new one");

  // A checkpoint that cannot be written keeps the journal, which still holds everything.
  const std::string file = readFile();
  // Every publish fails, yet the update succeeds: the file exists, so it only journals.
  auto failing = open([](const std::string& path, std::string_view) {
    return Error::fromErrno("write " + path, ENOSPC);
  });
  ASSERT_FALSE(failing->update([](BatchDisk& d) {
    d.tasks["t2"].finished = true;
    return Error{};
  }));
  expected.tasks["t2"].finished = true;
  // The failed checkpoint leaves the file as it was and the journal holding every change.
  EXPECT_TRUE(failing->checkpoint().failed());
  EXPECT_EQ(readFile(), file);
  expectOpens(expected, "after a failed checkpoint");
}

TEST_F(JournalTest, AFailedAppendChangesNothingInMemoryOrOnDisk) {
  applyChanges(1);
  auto store = open();
  const std::string journal = readJournal();
  // A real short write: the file may grow by only a few bytes.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = journal.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Error err = store->update([](BatchDisk& d) {
    d.batches[kBatchB].phase = kPhaseReady;
    d.tasks["t1"].finished = true;
    d.latest.clear();
    return Error{};
  });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(err.sysErrno(), EFBIG) << err.text();
  // Memory holds one change again, and the short bytes are cut off the journal.
  EXPECT_EQ(store->snapshot(), expectedAfter(1));
  EXPECT_EQ(readJournal(), journal);

  // The next record follows the first directly and replays.
  ASSERT_FALSE(store->update([](BatchDisk& d) {
    d.tasks["t1"].finished = true;
    return Error{};
  }));
  BatchDisk expected = expectedAfter(1);
  expected.tasks["t1"].finished = true;
  expectOpens(expected, "after the failed append");
}

// A record that fails and cannot be cut away again: the store refuses every later change and
// checkpoint, and the next open takes what the disk holds as after a kill -9 at that moment.
TEST_F(JournalTest, AJournalWhoseEndIsUnknownTakesNoMoreChanges) {
  // One record that reaches the journal whole, and one with only its first 20 bytes.
  const struct {
    const char* name;
    std::size_t written;  // bytes of the record that reach the journal (all: npos)
  } cases[] = {{"whole record, flush failed", std::string::npos}, {"record cut short", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(encodeBatchDisk(validDisk()));
    writeJournal("");
    // Appends all or part of the record durably, then reports a sync failure; truncation always
    // fails, so the record can never be cut away.
    JournalWriter writer{[&](const AppendFile& file, std::string_view bytes) -> Error {
                           if (Error err = appendDurably(file, bytes.substr(0, c.written)))
                             return err;
                           return Error::fromErrno("sync " + file.path(), EIO);
                         },
                         [](const AppendFile& file, std::uint64_t) {
                           return Error::fromErrno("truncate " + file.path(), EIO);
                         }};
    Result<std::shared_ptr<LocalBatches>> store = openLocalBatches(file_, {}, writer);
    ASSERT_TRUE(store.ok());
    auto change = [](BatchDisk& d) {
      d.tasks["t1"].finished = true;
      return Error{};
    };
    // The error keeps the sync's EIO while its code marks the journal's end as unknown; memory
    // goes back.
    Error first = (*store)->update(change);
    EXPECT_EQ(first.code(), kLocalBatchJournalUnknown) << first.text();
    EXPECT_EQ(first.sysErrno(), EIO);
    EXPECT_EQ((*store)->snapshot(), validDisk());
    const std::string journal = readJournal();
    // Later updates and checkpoints repeat the first error and write nothing after the unknown
    // end.
    EXPECT_EQ((*store)->update(change).text(), first.text());
    EXPECT_EQ((*store)->checkpoint().text(), first.text());
    EXPECT_EQ((*store)->snapshot(), validDisk());
    EXPECT_EQ(readJournal(), journal);  // nothing written after the unknown end
    EXPECT_EQ(readFile(), encodeBatchDisk(validDisk()));

    BatchDisk onDisk = validDisk();
    // A whole record replays on the next open, as after a kill -9 just past a successful update; a
    // part of one is a torn tail and dropped.
    if (c.written == std::string::npos) {
      ASSERT_FALSE(change(onDisk));
    }
    expectOpens(onDisk, "the next open");
    // That open cuts a torn tail before its first record, and goes on.
    auto reopened = open();
    ASSERT_FALSE(reopened->update([](BatchDisk& d) {
      d.batches[kBatchA].phase = kPhaseReady;
      return Error{};
    }));
    onDisk.batches[kBatchA].phase = kPhaseReady;
    expectOpens(onDisk, "after the next change");
  }
}

TEST_F(JournalTest, TheJournalIsFoldedIntoTheFilePastItsThreshold) {
  writeFile(encodeBatchDisk(validDisk()));
  const std::string before = readFile();
  auto store = open();
  // Records of 300 KB: the fourth passes the journal's minimum of 1 MiB.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(store->update([&](BatchDisk& d) {
      // Each record carries a 300 000-byte message, so three stay below the minimum and the fourth
      // passes it.
      d.tasks["t1"].task.message = std::string(300'000, static_cast<char>('a' + i));
      return Error{};
    }));
    EXPECT_EQ(readFile(), before);
  }
  EXPECT_GT(readJournal().size(), 900'000u);
  ASSERT_FALSE(store->update([](BatchDisk& d) {
    d.tasks["t1"].task.message = std::string(300'000, 'z');
    return Error{};
  }));
  // The fourth update folds: the journal is empty and the file holds the content.
  EXPECT_EQ(readJournal(), "");
  BatchDisk expected = validDisk();
  expected.tasks["t1"].task.message = std::string(300'000, 'z');
  EXPECT_EQ(readFile(), encodeBatchDisk(expected));
  expectOpens(expected, "after the fold");
}

TEST_F(JournalTest, EnqueueWritesWhatItChangedNotTheWholeStore) {
  BatchDisk disk = validDisk();
  // 300 tasks with 2000-byte messages make a store of about 600 KB, all in batch B.
  for (int i = 0; i < 300; ++i) {
    const std::string id = "held-" + std::to_string(i);
    disk.tasks[id].task.id = id;
    disk.tasks[id].task.message = std::string(2000, 'm');
    disk.tasks[id].task.routeProof = "proof";
    disk.tasks[id].batchId = kBatchB;
    disk.batches[kBatchB].members.push_back(id);
  }
  writeFile(encodeBatchDisk(disk));
  auto store = open();
  protocol::Task task;
  task.id = "new";
  task.routeProof = "proof";
  // A review comment event; enqueue gets no policy and received set to false.
  task.message = R"({"type":"github_pr_event","event_type":"issue_comment","action":"created",)"
                 R"("comment_id":7,"body":"Please look","version":"1"})";
  ASSERT_FALSE(store->enqueue(task, std::chrono::system_clock::now(), nullptr, false));
  ASSERT_TRUE(store->heldTask("new"));
  // The new task, its new batch and its item: a small fraction of a 600 KB store.
  EXPECT_LT(readJournal().size(), 3000u) << readFile().size();
  BatchDisk expected = store->snapshot();
  expectOpens(expected, "after the enqueue");
}

TEST_F(LocalBatchesTest, SnapshotSharesNothingWithTheStore) {
  writeFile(encodeBatchDisk(validDisk()));
  auto store = open();
  ASSERT_TRUE(store);
  // Changes to the copy must not reach the store.
  BatchDisk copy = store->snapshot();
  copy.batches[kBatchA].members.push_back("t9");
  copy.tasks["t1"].task.message = "changed";
  copy.latest.clear();
  EXPECT_EQ(store->snapshot(), validDisk());
  // heldTask copies one task as a snapshot shows it and is empty for an unknown id.
  ASSERT_TRUE(store->heldTask("t2").has_value());
  EXPECT_EQ(*store->heldTask("t2"), validDisk().tasks["t2"]);
  EXPECT_FALSE(store->heldTask("t9").has_value());
}

TEST_F(LocalBatchesTest, PartialSnapshotHoldsThePickedBatchesTheirScopesAndTheirTasks) {
  // A waits and B is done, in one scope; C waits in another.
  BatchDisk disk = validDisk();
  LocalBatch c = disk.batches.at(kBatchA);
  c.id = std::string(64, 'c');
  c.scope = "other";
  c.members = {"t3"};
  c.opinions.clear();
  disk.batches[c.id] = c;
  disk.tasks["t3"].task.id = "t3";
  disk.tasks["t3"].batchId = c.id;
  writeFile(encodeBatchDisk(disk));
  auto store = open();
  ASSERT_TRUE(store);

  std::vector<std::string> asked;
  // Records each batch it is offered and picks those of the given phase in scope "scope" whose
  // first member is held.
  auto picking = [&](const std::string& phase) {
    return [&asked, phase](const LocalBatch& batch, const BatchDisk& whole) {
      asked.push_back(batch.id);
      return batch.phase == phase && batch.scope == "scope" &&
             whole.tasks.contains(batch.members.front());
    };
  };
  // Only the open batches are offered. A is picked; B shares its scope (its replies matter to
  // A) and comes with it, without its tasks; C does not.
  const BatchDisk part = store->snapshotOf({}, picking(kPhaseWaiting));
  // B is done, so it is not offered; C is offered and refused.
  EXPECT_EQ(asked, (std::vector<std::string>{kBatchA, c.id}));
  EXPECT_EQ(part.batches.size(), 2u);
  EXPECT_EQ(part.batches.at(kBatchA), disk.batches.at(kBatchA));
  EXPECT_EQ(part.batches.at(kBatchB), disk.batches.at(kBatchB));
  ASSERT_EQ(part.tasks.size(), 1u);
  EXPECT_EQ(part.tasks.at("t1"), disk.tasks.at("t1"));
  EXPECT_TRUE(part.latest.empty());

  // A done batch is offered when a task it holds is named; unknown tasks are skipped.
  asked.clear();
  // Naming t2 offers the done B as well; unknown t9 is skipped. B brings A along through their
  // scope, but only B's task is copied.
  const BatchDisk done = store->snapshotOf({"t2", "t9"}, picking(kPhaseDone));
  EXPECT_EQ(asked, (std::vector<std::string>{kBatchA, kBatchB, c.id}));
  EXPECT_EQ(done.batches.size(), 2u);
  ASSERT_EQ(done.tasks.size(), 1u);
  EXPECT_EQ(done.tasks.at("t2"), disk.tasks.at("t2"));

  // One batch brings every batch of its scope and its own tasks only.
  const BatchDisk one = store->snapshotOfBatch(kBatchB);
  EXPECT_EQ(one.batches.size(), 2u);
  ASSERT_EQ(one.tasks.size(), 1u);
  EXPECT_TRUE(one.tasks.contains("t2"));
  // An unknown id gives an empty part.
  const BatchDisk none = store->snapshotOfBatch(std::string(64, 'f'));
  EXPECT_TRUE(none.batches.empty());
  EXPECT_TRUE(none.tasks.empty());
}

// The open work and the batches of each scope follow every kind of change, and a change that
// fails leaves them as they were.
TEST_F(LocalBatchesTest, OpenWorkAndScopesFollowEveryChange) {
  BatchDisk disk = validDisk();
  // t2 is settled, so only A and t1 are open work at first.
  disk.tasks["t2"].received = true;
  disk.tasks["t2"].finished = true;
  writeFile(encodeBatchDisk(disk));
  auto store = open();
  ASSERT_TRUE(store);
  using Ids = std::set<std::string>;
  auto openWork = [&] {
    std::pair<Ids, Ids> out;
    store->readOpen([&](const BatchDisk&, const LocalBatches::OpenWork& open) {
      out = {open.batches, open.tasks};
    });
    return out;
  };
  // Recomputed from the whole content, as the store held it after the last change.
  auto expected = [&] {
    std::pair<Ids, Ids> out;
    store->read([&](const BatchDisk& whole) {
      for (const auto& [id, batch] : whole.batches) {
        if (batch.phase != kPhaseDone)
          out.first.insert(id);
      }
      for (const auto& [id, held] : whole.tasks) {
        // A task stays open until it is finished and received and any notice it holds is
        // projected.
        if (!held.finished || !held.received || (held.notice && !held.noticeProjected))
          out.second.insert(id);
      }
    });
    return out;
  };
  EXPECT_EQ(openWork(), (std::pair<Ids, Ids>{{kBatchA}, {"t1"}}));

  // One change of each kind: fields set, a notice added, a batch done, entries added, every entry
  // reached through iterators, a scope moved, entries removed. Indexes must follow each.
  const std::vector<std::pair<std::string, Mutation>> changes = {
      {"a task settled",
       [](BatchDisk& d) -> Error {
         ReceivedTask& t1 = d.tasks.at("t1");
         t1.received = t1.finished = true;
         return {};
       }},
      {"its notice left to write",
       [](BatchDisk& d) -> Error {
         d.tasks.at("t1").notice.emplace();
         return {};
       }},
      {"a batch done",
       [](BatchDisk& d) -> Error {
         d.batches.at(kBatchA).phase = kPhaseDone;
         return {};
       }},
      {"a task and a batch added",
       [](BatchDisk& d) -> Error {
         LocalBatch c = d.batches.at(kBatchA);
         c.id = std::string(64, 'c');
         c.phase = kPhaseReady;
         c.members = {"t3"};
         c.opinions.clear();
         d.batches[c.id] = c;
         d.tasks["t3"].task.id = "t3";
         d.tasks["t3"].batchId = c.id;
         return {};
       }},
      {"a walk over every entry",
       [](BatchDisk& d) -> Error {
         for (auto it = d.tasks.begin(); it != d.tasks.end(); ++it)
           it->second.received = true;
         for (auto it = d.batches.begin(); it != d.batches.end(); ++it)
           it->second.phase = kPhaseWaiting;
         return {};
       }},
      {"a batch moved to another scope",
       [](BatchDisk& d) -> Error {
         d.batches.at(kBatchB).scope = "other";
         return {};
       }},
      {"entries removed",
       [](BatchDisk& d) -> Error {
         d.batches.erase(std::string(64, 'c'));
         d.tasks.erase("t3");
         return {};
       }},
  };
  // The batches a part of the store copies with A: those of its scope.
  auto scopeOfA = [&] {
    Ids ids;
    for (const auto& [id, batch] : store->snapshotOfBatch(kBatchA).batches)
      ids.insert(id);
    return ids;
  };
  auto expectedScopeOfA = [&] {
    Ids ids;
    store->read([&](const BatchDisk& whole) {
      for (const auto& [id, batch] : whole.batches) {
        if (batch.scope == whole.batches.at(kBatchA).scope)
          ids.insert(id);
      }
    });
    return ids;
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(store->update(change));
    EXPECT_EQ(openWork(), expected());
    EXPECT_EQ(scopeOfA(), expectedScopeOfA());
    // The same change again, failing: nothing moves.
    const auto before = openWork();
    // The failing change flips t1 and finishes A, then refuses; the indexes must not move.
    EXPECT_TRUE(store->update([&](BatchDisk& d) -> Error {
      d.batches.at(kBatchA).phase = kPhaseDone;
      d.tasks.at("t1").finished = !d.tasks.at("t1").finished;
      return Error("refused");
    }));
    EXPECT_EQ(openWork(), before);
  }
  // A fresh open builds its indexes from the whole content; they must match those kept up to date
  // change by change.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  std::pair<Ids, Ids> fromDisk;
  reopened->readOpen([&](const BatchDisk&, const LocalBatches::OpenWork& open) {
    fromDisk = {open.batches, open.tasks};
  });
  EXPECT_EQ(fromDisk, openWork());
}

TEST_F(LocalBatchesTest, AddedTasksAreHandedOverOnceEach) {
  writeFile(encodeBatchDisk(validDisk()));
  auto store = open();
  ASSERT_TRUE(store);
  // The first call gives every held task, then nothing until more are added.
  EXPECT_EQ(store->takeAddedTasks(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(store->takeAddedTasks().empty());

  auto add = [](const std::string& id) {
    return [id](BatchDisk& disk) -> Error {
      disk.tasks[id].task.id = id;
      disk.tasks[id].batchId = kBatchB;
      disk.batches.at(kBatchB).members.push_back(id);
      return {};
    };
  };
  ASSERT_FALSE(store->update(add("t4")));
  // A change to a held task, a failed addition and a removal hand nothing over.
  ASSERT_FALSE(store->update([](BatchDisk& disk) -> Error {
    disk.tasks.at("t1").finished = true;
    return {};
  }));
  // The refused update added t5 in memory only; it is rolled back and never handed over.
  ASSERT_TRUE(store->update([&](BatchDisk& disk) -> Error {
    (void)add("t5")(disk);
    return Error("refused");
  }));
  // t4 stays in the list after its removal: the list records successful additions, not tasks still
  // held.
  ASSERT_FALSE(store->update([](BatchDisk& disk) -> Error {
    disk.batches.at(kBatchB).members = {"t2"};
    disk.tasks.erase("t4");
    return {};
  }));
  ASSERT_FALSE(store->update(add("t3")));
  // A change that reaches the whole map still hands over only what it added.
  ASSERT_FALSE(store->update([&](BatchDisk& disk) -> Error {
    for (auto& entry : disk.tasks)
      (void)entry;
    return add("t6")(disk);
  }));
  EXPECT_EQ(store->takeAddedTasks(), (std::vector<std::string>{"t4", "t3", "t6"}));
  EXPECT_TRUE(store->takeAddedTasks().empty());
}

// Two raises before a take make one wake-up; the second take finds nothing pending.
TEST(SignalWakeTest, ManySignalsMakeOneWakeUp) {
  WakeSignal signal;
  signalWake(signal);
  signalWake(signal);
  EXPECT_TRUE(signal.take());
  EXPECT_FALSE(signal.take());
}

}  // namespace
}  // namespace bridge::batches
