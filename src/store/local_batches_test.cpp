/*
 * Exercises the local batch store against real files in a fresh temporary directory. Each test
 * either writes the store's text directly or lets a first update create it, opens it with
 * openLocalBatches, and then checks what snapshot, heldTask and the file on disk show. Publishers
 * passed to `open` replace the default write, so a failed write, or a rename whose directory flush
 * fails, can be produced on demand. validDisk is the one consistent content most tests start from,
 * and a table of cases checks each rule that opening enforces.
 */
#include "store/local_batches.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/private_files.h"
#include "store/batch_codec.h"

namespace bridge::store {
namespace {

// Both ids are 64 lower-case hexadecimal characters, so they pass the batch id check that opening
// applies.
const std::string kBatchA(64, 'a');
const std::string kBatchB(64, 'b');

class LocalBatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array rather than a
    // literal.
    char pattern[] = "/tmp/local_batches_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The two directories above the file do not exist yet: writeFile creates them, and in the
    // first-update test the store must create them itself with mode 0700.
    file_ = dir_ + "/state.batches/partition/state.json";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the text whether or not it is valid, then sets the mode explicitly, because opening
  // refuses a file that is not 0600.
  void writeFile(const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
  }
  std::string readFile() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Returns nullptr instead of aborting, so callers ASSERT_TRUE on the result; the EXPECT reports
  // the opening error's text.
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
  // Every member task names its own batch, and t1's single item appears both in batch A's opinions
  // and under "scope|k" in `latest`, so every invariant holds.
  BatchDisk disk;
  LocalBatch a;
  a.id = kBatchA;
  a.scope = "scope";
  a.phase = kPhaseWaiting;
  a.members = {"t1"};
  a.opinions = {OpinionRef{"t1", 0, "scope|k", "f", ""}};
  disk.batches[a.id] = a;
  // B starts as a copy of A; its opinions are cleared because an item naming t1 would point at a
  // task of another batch.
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
  // A missing file is not an error: the content is empty and nothing is created until an update.
  EXPECT_EQ(store->snapshot(), BatchDisk{});
  EXPECT_FALSE(std::filesystem::exists(file_));

  // update returns an Error that converts to false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(store->update([](BatchDisk& disk) {
    disk = validDisk();
    return Error{};
  }));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(file_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file must match the indented encoding of the content byte for byte.
  EXPECT_EQ(readFile(), *json::writeIndented(json::toValue(validDisk())));

  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->snapshot(), validDisk());
}

TEST_F(LocalBatchesTest, OpeningChecksVersionAndInvariants) {
  // `encoded` makes a case by changing a valid disk and encoding it; `replaced` edits the first
  // occurrence in the valid text, for shapes no BatchDisk can express, such as a missing key or a
  // null.
  auto encoded = [](const std::function<void(BatchDisk&)>& change) {
    BatchDisk disk = validDisk();
    change(disk);
    return encodeBatchDisk(disk);
  };
  const std::string valid = encodeBatchDisk(validDisk());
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
  // A null map wins over a null entry: "null latest" also holds a null task, yet it fails with the
  // version error rather than the state error.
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
         // Renaming a batch means moving it to a new key and repointing its task, so that the
         // letter case of the id is the only fault.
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
         // A path-like key is refused by the hex check like any other malformed id.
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
  // Every case reuses the same path; writeFile truncates it, so each case sees only its own text.
  for (const Case& c : cases) {
    writeFile(c.text);
    Result<std::shared_ptr<LocalBatches>> store = openLocalBatches(file_);
    if (c.error.empty()) {
      EXPECT_TRUE(store.ok()) << c.name << ": " << store.error().text();
    } else {
      // The error text is compared whole, so these cases must get past decoding; a decode failure
      // would carry the path prefix.
      EXPECT_EQ(store.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(LocalBatchesTest, UnreadableFilesAreRefused) {
  writeFile(encodeBatchDisk(validDisk()), 0644);
  // The mode is checked before the content is read, so valid content does not help.
  EXPECT_EQ(openLocalBatches(file_).error().text(), "file_requires_mode_0600");
  // A file that does not decode is named, so that the user knows which one is damaged.
  writeFile("{\"version\":1,", 0600);
  // A truncated object and a version given as a string both fail in the decoder, so the message
  // begins with the path and "json: ".
  EXPECT_TRUE(openLocalBatches(file_).error().text().starts_with(file_ + ": json: "));
  writeFile("{\"version\":\"1\"}", 0600);
  EXPECT_TRUE(openLocalBatches(file_).error().text().starts_with(file_ + ": json: "));
}

TEST_F(LocalBatchesTest, FailingMutationRollsBackEverything) {
  writeFile(encodeBatchDisk(validDisk()));
  auto store = open();
  ASSERT_TRUE(store);
  const std::string before = readFile();
  // The mutation touches every map and the version before it fails, so the rollback has to undo
  // each of them.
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
  // std::exchange clears the flag, so only the first publish fails with ENOSPC and later ones do
  // the real write.
  auto store = open([&](const std::string& path, std::string_view bytes) {
    if (std::exchange(failNext, false))
      return Error::fromErrno("write " + path, ENOSPC);
    return publishPrivateBytes(path, bytes, Publish::kRename);
  });
  ASSERT_TRUE(store);
  Error err = store->update([](BatchDisk& disk) {
    disk = validDisk();
    return Error{};
  });
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(store->snapshot(), BatchDisk{});
  // The store had no file before, so the failed first write must leave none behind.
  EXPECT_FALSE(std::filesystem::exists(file_));

  ASSERT_FALSE(store->update([](BatchDisk& disk) {
    disk = validDisk();
    return Error{};
  }));
  EXPECT_EQ(store->snapshot(), validDisk());
  EXPECT_EQ(open()->snapshot(), validDisk());
}

TEST_F(LocalBatchesTest, FileInPlaceButDirectoryNotFlushedKeepsTheNewContent) {
  writeFile(encodeBatchDisk(validDisk()));
  int publishes = 0;
  // The first call does the real rename and then reports a directory sync failure through
  // unflushedPublish, which counts as a publish that landed.
  auto store = open([&](const std::string& path, std::string_view bytes) {
    ++publishes;
    Error err = publishPrivateBytes(path, bytes, Publish::kRename);
    if (err)
      return err;
    // The rename happened; only the directory flush "failed".
    return publishes == 1 ? unflushedPublish(Error::fromErrno("sync " + dir_, EIO)) : Error{};
  });
  ASSERT_TRUE(store);
  Error err = store->update([](BatchDisk& disk) {
    disk.batches[kBatchA].phase = kPhaseReady;
    return Error{};
  });
  EXPECT_TRUE(err.failed());
  BatchDisk expected = validDisk();
  expected.batches[kBatchA].phase = kPhaseReady;
  // The new content is kept both in memory and in a freshly opened store, since the renamed file
  // already holds it.
  EXPECT_EQ(store->snapshot(), expected);
  EXPECT_EQ(open()->snapshot(), expected);

  // A later failing mutation goes back to that new content, not to the older one.
  EXPECT_TRUE(store
                  ->update([](BatchDisk& disk) {
                    disk.batches.clear();
                    return Error("nope");
                  })
                  .failed());
  EXPECT_EQ(store->snapshot(), expected);
  // And the next publish goes through (and flushes the directory again).
  ASSERT_FALSE(store->update([](BatchDisk&) { return Error{}; }));
  EXPECT_EQ(publishes, 2);
}

TEST_F(LocalBatchesTest, SnapshotSharesNothingWithTheStore) {
  writeFile(encodeBatchDisk(validDisk()));
  auto store = open();
  ASSERT_TRUE(store);
  BatchDisk copy = store->snapshot();
  // The copy's nested vector, task message and map are all changed, none of which may reach the
  // store.
  copy.batches[kBatchA].members.push_back("t9");
  copy.tasks["t1"].task.message = "changed";
  copy.latest.clear();
  EXPECT_EQ(store->snapshot(), validDisk());
  ASSERT_TRUE(store->heldTask("t2").has_value());
  EXPECT_EQ(*store->heldTask("t2"), validDisk().tasks["t2"]);
  EXPECT_FALSE(store->heldTask("t9").has_value());
}

TEST(SignalWakeTest, ManySignalsMakeOneWakeUp) {
  WakeSignal signal;
  // Two raises before any take collapse into one pending signal, so the second take finds nothing.
  signalWake(signal);
  signalWake(signal);
  EXPECT_TRUE(signal.take());
  EXPECT_FALSE(signal.take());
}

}  // namespace
}  // namespace bridge::store
