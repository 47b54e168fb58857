/*
 * Tests the state file kept beside a config file: how it is loaded, saved, backed up and changed
 * through a journal. Each test gets a fresh temporary directory with the config path, its `.state`
 * file and that file's version 0 backup path. StateTest covers single loads, saves and in-place
 * updates. StateJournalTest covers updates through an opened StateFile, which go to a journal that
 * later reads replay. Many tests start from a deliberately odd Disk and compare against it
 * afterwards, which shows whether a failed call left its output untouched.
 */
#include "storage/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/private_files.h"
#include "storage/state_summary.h"
#include "support/unit_support.h"

namespace bridge::storage {
namespace {

using bridge::testing::readFile;
using bridge::testing::writeFile;

// Fixture giving each test its own directory, so file modes, symlinks and leftovers cannot leak
// between tests.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/state_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The other paths derive from the directory: for /tmp/state_test.ab12CD they are
    // .../bridge.json, .../bridge.json.state and .../bridge.json.state.v0.backup.
    dir_ = pattern;
    config_ = dir_ + "/bridge.json";
    state_ = config_ + ".state";
    backup_ = state_ + ".v0.backup";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing when removal fails.
    std::filesystem::remove_all(dir_, ec);
  }

  // lstat rather than stat, so a symlink counts as present even when its target is missing.
  static bool exists(const std::string& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
  }

  std::string dir_, config_, state_, backup_;
};

// A state whose content shows whether a load replaced it.
Disk dirtyState() {
  // Version 9 and a "stale" result are not what any successful load produces, so seeing them
  // afterwards proves the load did not touch the output.
  Disk d;
  d.version = 9;
  d.results["stale"].id = "stale";
  return d;
}

TEST_F(StateTest, FreshStateIsVersionOneWithEmptyMaps) {
  Result<std::string> text = json::writeIndented(json::toValue(Disk{}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"links\": {},\n  \"results\": {}\n}");

  // With no state file the load must reset the output to a fresh Disk, not merge into it, and must
  // make no backup.
  Disk state = dirtyState();
  ASSERT_TRUE(loadState(config_, state).ok());
  EXPECT_EQ(state, Disk{});
  EXPECT_FALSE(exists(backup_));
}

TEST_F(StateTest, VersionRules) {
  struct Case {
    std::string content;
    bool ok;
    bool backup;
  };
  // The body has no opening brace and carries the closing one, so each case supplies its own `{`
  // and version prefix.
  const std::string body = R"("links":{},"results":{"t1":{"id":"t1","action":"ack"}}})";
  const Case cases[] = {
      {"{" + body, true, false},                        // no key: version 1
      {R"({"version":null,)" + body, true, false},      // null keeps the preset
      {R"({"version":1,)" + body, true, false},         //
      {R"({"version":0, )" + body + "\n", true, true},  // bytes kept as they were
      {R"({"version":2,)" + body, false, false},        //
      {R"({"version":-1,)" + body, false, false},       // no such version
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Removing the backup first makes each case's backup check reflect only that case.
    std::filesystem::remove(backup_);
    // Mode 0600 is written because loadState refuses a state file that is not private.
    writeFile(state_, c.content, 0600);
    Disk state = dirtyState();
    Error err = loadState(config_, state);
    if (!c.ok) {
      EXPECT_TRUE(err.is("unsupported_data_version")) << err.text();
      // A refused version leaves the caller's Disk exactly as it was.
      EXPECT_EQ(state, dirtyState());
    } else {
      ASSERT_TRUE(err.ok()) << err.text();
      // Every accepted case, version 0 included, reads back as version 1.
      EXPECT_EQ(state.version, 1);
      ASSERT_EQ(state.results.count("t1"), 1u);
      EXPECT_EQ(state.results["t1"].action, "ack");
      // The stale entry must be gone: a successful load replaces the content rather than merging
      // into it.
      EXPECT_EQ(state.results.count("stale"), 0u);
    }
    EXPECT_EQ(exists(backup_), c.backup);
    if (c.backup) {
      // The backup holds the original bytes, including the extra space and trailing newline of the
      // version 0 case, and is private.
      EXPECT_EQ(readFile(backup_), c.content);
      struct stat st {};
      ASSERT_EQ(::stat(backup_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

// A backup left by an earlier load, larger and world-readable, must be replaced in full, not
// partly overwritten, and narrowed to 0600.
TEST_F(StateTest, BackupReplacesAnOlderOneAndNarrowsItsMode) {
  writeFile(backup_, std::string(100, 'x'), 0644);
  const std::string content = R"({"version":0})";
  writeFile(state_, content, 0600);
  Disk state;
  ASSERT_TRUE(loadState(config_, state).ok());
  EXPECT_EQ(readFile(backup_), content);
  struct stat st {};
  ASSERT_EQ(::stat(backup_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A symlink at the backup path makes the load fail before anything changes: the link's target
// keeps its text and the Disk stays dirty.
TEST_F(StateTest, BackupNeverFollowsASymbolicLink) {
  const std::string target = dir_ + "/elsewhere";
  writeFile(target, "untouched", 0644);
  ASSERT_EQ(::symlink(target.c_str(), backup_.c_str()), 0);
  writeFile(state_, R"({"version":0})", 0600);

  Disk state = dirtyState();
  EXPECT_TRUE(loadState(config_, state).failed());
  EXPECT_EQ(state, dirtyState());
  EXPECT_EQ(readFile(target), "untouched");
}

// Three refusals: a world-readable file; a symlink to a private file, refused with the same mode
// code so a link does not count as private; and text that is not JSON.
TEST_F(StateTest, StateFileMustBePrivate) {
  writeFile(state_, R"({"version":1})", 0644);
  Disk state;
  EXPECT_TRUE(loadState(config_, state).is("file_requires_mode_0600"));

  std::filesystem::remove(state_);
  const std::string target = dir_ + "/real.state";
  writeFile(target, R"({"version":1})", 0600);
  ASSERT_EQ(::symlink(target.c_str(), state_.c_str()), 0);
  EXPECT_TRUE(loadState(config_, state).is("file_requires_mode_0600"));

  std::filesystem::remove(state_);
  writeFile(state_, "{not json", 0600);
  EXPECT_TRUE(loadState(config_, state).failed());
}

TEST_F(StateTest, SaveThenLoadKeepsEverything) {
  Disk state;
  ResultRecord& r = state.results["t1"];
  r.permissionTools = {"Bash", "Edit"};
  r.resolution = "ack";
  r.skipReason = "record_only";
  r.recordOnly = true;
  r.failureCause = "runtime_execution_not_started";
  r.startedAt = 1700000000;
  r.exitCode = 0;
  r.durationMs = 1500;
  r.error = "e";
  r.id = "t1";
  r.leaseToken = "lease";
  r.action = "uncertain";
  r.updated = 1700000002;
  r.confirmed = true;
  state.results["t2"] = ResultRecord{};
  // A negative exit code must survive the round trip as well as zero.
  state.results["t3"].exitCode = -1;  // a runtime ended by a signal
  state.links["owner/repo#7"].repo = "owner/repo";

  // saveState must create the file as 0600 even though it did not exist before.
  ASSERT_TRUE(saveState(state_, state).ok());
  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Written straight from the records, in the bytes the value tree's writer gives.
  std::ifstream in(state_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The saved bytes must equal the indented writer's output for the same value, so checkpoints and
  // saves produce identical files.
  EXPECT_EQ(bytes, *json::writeIndented(json::toValue(state)));

  Disk loaded;
  ASSERT_TRUE(loadState(config_, loaded).ok());
  EXPECT_EQ(loaded, state);

  // A record's keys in declared order; a present zero exit code is written, an absent one and
  // the other empty optional keys are not.
  Result<std::string> full = json::write(json::toValue(r));
  // The compact form shows the field order and which fields are omitted when empty.
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full,
            R"({"permission_tools":["Bash","Edit"],"resolution":"ack","skip_reason":"record_only",)"
            R"("record_only":true,"failure_cause":"runtime_execution_not_started",)"
            R"("started_at":1700000000,"exit_code":0,"duration_ms":1500,"error":"e","id":"t1",)"
            R"("lease_token":"lease","action":"uncertain","updated":1700000002,"confirmed":true})");
  Result<std::string> empty = json::write(json::toValue(ResultRecord{}));
  ASSERT_TRUE(empty.ok());
  // Identifier, lease, action, updated and confirmed are always written; the optional fields are
  // left out when empty.
  EXPECT_EQ(*empty, R"({"id":"","lease_token":"","action":"","updated":0,"confirmed":false})");
  Disk zero;
  zero.version = 0;
  Result<std::string> noVersion = json::write(json::toValue(zero));
  ASSERT_TRUE(noVersion.ok());
  // Version 0 is not written at all, so such a value serialises without a version key.
  EXPECT_EQ(*noVersion, R"({"links":{},"results":{}})");
}

TEST_F(StateTest, ADamagedStateFileIsNamed) {
  writeFile(state_, "{\"results\": {", 0600);
  Disk state = dirtyState();
  Error err = loadState(config_, state);
  // A parse failure is prefixed with the state file's path, so the message names which file is
  // damaged.
  EXPECT_TRUE(err.text().starts_with(state_ + ": json: ")) << err.text();
  EXPECT_EQ(state, dirtyState());
}

// Differential test: readState and stateFileVersion must agree with the general decoder plus the
// version check, on odd but valid inputs and on inputs all of them refuse.
TEST_F(StateTest, ReadingAgreesWithTheGeneralDecoder) {
  const std::string texts[] = {
      R"({"version":1,"links":{"k":{"object":{"provider":"p","location":{"a":"b"}},)"
      R"("origin":{"id":"o"},"repo":"r","pr_number":3}},"results":{"t1":{"id":"t1",)"
      R"("action":"ack","exit_code":0,"permission_tools":["a","b"],"updated":5}}})",
      "{}",
      R"({"version":0,"results":{"t":{"exit_code":null,"action":"fail"}}})",
      R"({"Version":1,"RESULTS":{"t":{"ID":"x","id":"t"}},"results":{"u":{}}})",
      R"({"results":{"t":{"action":"ack"},"t":{"error":"e"}},"links":null})",
      R"({"results":{"t":null},"extra":[1,{"a":null}]})",
      "{\"results\":{\"\xff\":{\"id\":\"\xc3(\"}}}",
      // Failures: each reader must refuse these.
      R"({"version":"1"})",
      R"({"version":2})",
      R"({"results":{"t":{"exit_code":1.5}}})",
      R"({"results":{"t":{"permission_tools":[1]}}})",
      R"({"links":{"k":{"object":{"location":{"a":1}}}}})",
      R"({"results":[]})",
      "[]",
      R"({"version":1} x)",
      R"({"results":{)",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    writeFile(state_, text, 0600);
    Disk general;
    // Reference result: decode generally, then apply the same 0..1 version range the readers
    // enforce.
    Error generalErr = json::decode(text, general);
    if (!generalErr && (general.version > 1 || general.version < 0))
      generalErr = Error(kUnsupportedDataVersion);
    Disk read;
    Error readErr = readState(config_, read);
    ASSERT_EQ(readErr.failed(), generalErr.failed()) << readErr.text() << "\n" << generalErr.text();
    Result<std::int64_t> version = stateFileVersion(config_);
    // stateFileVersion still succeeds when the only fault is an out-of-range version, since
    // reporting the version is its job.
    EXPECT_EQ(version.ok(), !generalErr || generalErr.is(kUnsupportedDataVersion))
        << version.error().text();
    if (generalErr)
      continue;
    EXPECT_EQ(*version, general.version);
    // Version 0 is read as 1, so the reference is adjusted before comparing whole values.
    general.version = 1;  // a reader that writes nothing reads version 0 as 1
    EXPECT_EQ(read, general);
  }
  std::filesystem::remove(state_);
  // A missing state file reports version 1, matching what a fresh Disk holds.
  EXPECT_EQ(*stateFileVersion(config_), 1) << "a missing file is version 1";
}

TEST_F(StateTest, UpdateKeepsMemoryAndFileTogether) {
  ResultRecord done;
  done.id = "t1";
  done.action = "ack";
  // Built directly from a path and content rather than through openStateFile.
  StateFile state(state_, Disk{});
  // Error converts to true on failure, so ASSERT_FALSE here means the update succeeded.
  ASSERT_FALSE(state.update([&](Disk& d) -> Error {
    d.results["t1"] = done;
    return {};
  }));
  Disk onDisk;
  // The file written by update must match the in-memory content.
  ASSERT_FALSE(readPrivate(state_, onDisk));
  EXPECT_EQ(onDisk, state.disk());
  EXPECT_EQ(state.disk().results.at("t1"), done);
  const std::string written = readFile(state_);

  // A failing mutation changes neither memory nor file.
  EXPECT_EQ(state
                .update([](Disk& d) -> Error {
                  d.results.clear();
                  return Error("changed_my_mind");
                })
                .text(),
            "changed_my_mind");
  EXPECT_EQ(state.disk().results.at("t1"), done);
  EXPECT_EQ(readFile(state_), written);

  // A file that cannot be written leaves memory as it was.
  writeFile(dir_ + "/blocker", "x", 0600);
  StateFile blocked(dir_ + "/blocker/bridge.json.state", state.disk());
  EXPECT_TRUE(blocked
                  .update([](Disk& d) -> Error {
                    d.results.clear();
                    return {};
                  })
                  .failed());
  // The failed write leaves memory at the content it was constructed with.
  EXPECT_EQ(blocked.disk(), state.disk());
}

// The state file with its journal: what `run`, `resolve` and `delete-relationship` write.
class StateJournalTest : public StateTest {
 protected:
  // Builds a record with a lease derived from the identifier and a fixed update time, so equal
  // inputs give equal records.
  static ResultRecord result(const std::string& id, const std::string& action) {
    ResultRecord r;
    r.id = id;
    r.leaseToken = "lease-" + id;
    r.action = action;
    r.updated = 1700000000;
    return r;
  }
  // A state file of today's format holding t1 (ack) and t2 (uncertain).
  Disk initial() const {
    Disk d;
    d.results["t1"] = result("t1", "ack");
    d.results["t2"] = result("t2", "uncertain");
    return d;
  }
  // On failure the test is marked failed and a default StateFile is returned, so the caller can
  // continue without dereferencing an error.
  StateFile open(JournalWriter writer = {}) {
    Result<StateFile> opened = openStateFile(config_, std::move(writer));
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return opened.ok() ? std::move(*opened) : StateFile();
  }
  std::string journal() const { return stateJournalPath(state_); }
  // Every reader sees `expected`.
  void expectRead(const Disk& expected, const std::string& when) {
    SCOPED_TRACE(when);
    Disk loaded;
    ASSERT_FALSE(loadState(config_, loaded));
    EXPECT_EQ(loaded, expected);
    Disk read;
    ASSERT_FALSE(readState(config_, read));
    EXPECT_EQ(read, expected);
    StateSummary summary;
    ASSERT_FALSE(readStateSummary(config_, summary));
    ASSERT_EQ(summary.results.size(), expected.results.size());
    for (const auto& [id, r] : expected.results.entries()) {
      EXPECT_EQ(summary.results.at(id).action, r.action) << id;
      EXPECT_EQ(summary.results.at(id).updated, r.updated) << id;
    }
  }
  // Three changes: t2 settled, t3 added, t1 removed.
  static void change(StateFile& state, int step) {
    ASSERT_FALSE(state.update([&](Disk& d) -> Error {
      if (step == 0)
        d.results["t2"].action = "ack";
      if (step == 1)
        d.results["t3"] = result("t3", "fail");
      if (step == 2)
        d.results.erase("t1");
      return {};
    }));
  }
  // Cumulative: expectedAfter(1) has t2 settled, 2 adds t3 as fail, 3 also drops t1.
  Disk expectedAfter(int steps) const {
    Disk d = initial();
    if (steps > 0)
      d.results["t2"].action = "ack";
    if (steps > 1)
      d.results["t3"] = result("t3", "fail");
    if (steps > 2)
      d.results.erase("t1");
    return d;
  }
};

TEST_F(StateJournalTest, ChangesGoToTheJournalAndACheckpointWritesTodaysBytes) {
  ASSERT_FALSE(saveState(state_, initial()));
  const std::string file = readFile(state_);
  StateFile state = open();
  for (int step = 0; step < 3; ++step)
    change(state, step);
  EXPECT_EQ(state.disk(), expectedAfter(3));
  // Updates on an opened file reach only the journal; the state file's bytes stay as saved.
  EXPECT_EQ(readFile(state_), file);  // the file is left alone
  EXPECT_GT(readFile(journal()).size(), 0u);
  expectRead(expectedAfter(3), "from the journal");

  ASSERT_FALSE(state.checkpoint());
  // A checkpoint writes the full content and leaves the journal empty but still present.
  EXPECT_EQ(readFile(journal()), "");
  EXPECT_EQ(readFile(state_), *json::writeIndented(json::toValue(expectedAfter(3))));
  expectRead(expectedAfter(3), "after the checkpoint");

  // A change that sets a result to what it holds writes nothing.
  const std::string folded = readFile(state_);
  // t2 already holds ack, so this update finds no difference and appends nothing.
  ASSERT_FALSE(state.update([](Disk& d) -> Error {
    d.results["t2"].action = "ack";
    return {};
  }));
  EXPECT_EQ(readFile(journal()), "");
  EXPECT_EQ(readFile(state_), folded);
}

TEST_F(StateJournalTest, TheFirstContentAndAVersionZeroFileAreWrittenWhole) {
  // No file: the first change creates it whole, with no journal record.
  StateFile fresh = open();
  change(fresh, 1);
  Disk onDisk;
  ASSERT_FALSE(readPrivate(state_, onDisk));
  EXPECT_EQ(onDisk.results.size(), 1u);
  // The journal may be absent or empty, but must not hold a record.
  EXPECT_FALSE(exists(journal()) && !readFile(journal()).empty());

  // A version 0 file reaches disk as version 1 with the first change.
  writeFile(state_, R"({"version": 0, "links": {}, "results": {}})", 0600);
  std::filesystem::remove(journal());
  StateFile old = open();
  // Opening a version 0 file makes the backup before any change happens.
  EXPECT_TRUE(exists(backup_));
  change(old, 1);
  ASSERT_FALSE(readPrivate(state_, onDisk));
  // The first change rewrites the file whole, so it reaches disk as version 1.
  EXPECT_EQ(onDisk.version, 1);
  EXPECT_EQ(onDisk.results.size(), 1u);
}

TEST_F(StateJournalTest, ATornLastRecordIsDroppedWhereverItWasCut) {
  ASSERT_FALSE(saveState(state_, initial()));
  {
    // The scope closes the StateFile before the journal is read, leaving two records: t2 settled,
    // then t3 added.
    StateFile state = open();
    change(state, 0);
    change(state, 1);
  }
  const std::string whole = readFile(journal());
  // Reads a little-endian 32-bit value from the journal bytes at the given offset.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(whole[at + i]);
    return v;
  };
  // The first record ends after the header plus the two lengths stored at offsets 4 and 8.
  const std::size_t firstEnd = kJournalHeaderSize + u32(4) + u32(8);
  ASSERT_LT(firstEnd, whole.size());
  // Every cut from the first record's end up to one byte short of the whole journal must keep the
  // first record and drop the second.
  for (std::size_t cut = firstEnd; cut < whole.size(); ++cut) {
    writeFile(journal(), whole.substr(0, cut), 0600);
    Disk loaded;
    ASSERT_FALSE(loadState(config_, loaded)) << "cut at " << cut;
    EXPECT_EQ(loaded, expectedAfter(1)) << "cut at " << cut;
  }

  // A torn tail is cut away before the next record: the records after it read back.
  writeFile(journal(), whole.substr(0, whole.size() - 3), 0600);
  StateFile state = open();
  EXPECT_EQ(state.disk(), expectedAfter(1));
  change(state, 1);
  change(state, 2);
  expectRead(expectedAfter(3), "after the torn tail");
}

TEST_F(StateJournalTest, UnreadableAndStaleJournals) {
  ASSERT_FALSE(saveState(state_, initial()));
  {
    StateFile state = open();
    change(state, 0);
    change(state, 1);
  }
  std::string broken = readFile(journal());
  // Flipping a bit inside the first record, with a record after it, cannot be a torn tail, so
  // every reader and openStateFile refuse the journal.
  broken[kJournalHeaderSize + 2] ^= 0x40;  // the first record's texts, with a record after it
  writeFile(journal(), broken, 0600);
  Disk loaded;
  EXPECT_EQ(loadState(config_, loaded).code(), kInvalidStateJournal);
  StateSummary summary;
  EXPECT_EQ(readStateSummary(config_, summary).code(), kInvalidStateJournal);
  EXPECT_FALSE(openStateFile(config_).ok());

  // Records of a file that has since been written whole are already in it: skipped.
  ASSERT_FALSE(saveState(state_, expectedAfter(3)));
  std::filesystem::remove(journal());
  {
    StateFile state = open();
    change(state, 0);  // writes nothing: t2 is already "ack"
  }
  // The record carries a checkpoint the file does not have, so readers skip it; applying it would
  // disturb t3.
  writeFile(journal(),
            encodeJournalRecord(CheckpointId{12, 34}, R"({"results":["t3"]})", R"({"results":{}})"),
            0600);
  expectRead(expectedAfter(3), "a record of another file");
}

TEST_F(StateJournalTest, AFailedAppendChangesNothingAndAnUnknownEndStopsChanges) {
  ASSERT_FALSE(saveState(state_, initial()));
  const std::string file = readFile(state_);
  bool truncateFails = false;
  // The append writes only 10 bytes and then reports a sync failure. The truncate that undoes it
  // fails only once truncateFails is set.
  JournalWriter writer{[](const AppendFile& file, std::string_view bytes) -> Error {
                         if (Error err = appendDurably(file, bytes.substr(0, 10)))
                           return err;
                         return Error::fromErrno("sync " + file.path(), EIO);
                       },
                       [&](const AppendFile& file, std::uint64_t length) -> Error {
                         if (truncateFails)
                           return Error::fromErrno("truncate " + file.path(), EIO);
                         return truncateDurably(file, length);
                       }};
  StateFile state = open(writer);
  auto settle = [](Disk& d) -> Error {
    d.results["t2"].action = "ack";
    return {};
  };
  // When the partial append is truncated away, the failure leaves memory, journal and file
  // unchanged.
  EXPECT_TRUE(state.update(settle).failed());
  EXPECT_EQ(state.disk(), initial());
  EXPECT_EQ(readFile(journal()), "");
  EXPECT_EQ(readFile(state_), file);

  truncateFails = true;
  // Now the partial bytes cannot be removed. The journal's end is unknown, so this update and all
  // later updates and checkpoints are refused with the same code.
  Error unknown = state.update(settle);
  EXPECT_EQ(unknown.code(), kStateJournalUnknown) << unknown.text();
  EXPECT_EQ(state.disk(), initial());
  EXPECT_EQ(state.update(settle).code(), kStateJournalUnknown);
  EXPECT_EQ(state.checkpoint().code(), kStateJournalUnknown);
  EXPECT_EQ(readFile(state_), file);
  // The next open reads what the disk holds: ten bytes of a record are a torn tail.
  expectRead(initial(), "after the unknown end");
}

// About 400 records of roughly 4000 bytes total over 1.5 MB. The journal therefore crosses 1 MiB
// exactly once, and its later size stays below that.
TEST_F(StateJournalTest, TheJournalIsFoldedIntoTheFilePastItsThreshold) {
  ASSERT_FALSE(saveState(state_, initial()));
  StateFile state = open();
  // Each record holds one result with a long error text; past 1 MiB of journal the file is
  // written whole and the journal emptied.
  const std::string error(4000, 'e');
  std::size_t folds = 0;
  std::size_t last = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_FALSE(state.update([&](Disk& d) -> Error {
      ResultRecord r = result("r" + std::to_string(i), "fail");
      r.error = error;
      d.results[r.id] = r;
      return {};
    }));
    const std::size_t size = readFile(journal()).size();
    // A drop in journal size between updates can only come from a fold.
    folds += size < last ? 1 : 0;
    last = size;
  }
  EXPECT_EQ(folds, 1u);
  EXPECT_LT(last, std::size_t{1} << 20);
  expectRead(state.disk(), "after the fold");
}

// The results in progress follow every kind of change: a journal record, a change written
// whole, a walk over every result, a failed change (nothing moves), a content put in place, and
// a file without a journal.
TEST_F(StateJournalTest, ResultsInProgressFollowEveryChange) {
  ASSERT_FALSE(saveState(state_, initial()));
  StateFile state = open();
  using Keys = std::set<std::string>;
  auto expectKeys = [&](const Keys& observing, const Keys& uncertain, const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(state.observing(), observing);
    EXPECT_EQ(state.uncertain(), uncertain);
  };
  // initial() holds t2 as uncertain, so opening alone must fill that set.
  expectKeys({}, {"t2"}, "opened");

  auto set = [&](const std::string& id, const std::string& action) {
    ASSERT_FALSE(state.update([&](Disk& d) -> Error {
      d.results[id] = result(id, action);
      return {};
    }));
  };
  set("t3", kActionObserving);
  expectKeys({"t3"}, {"t2"}, "journal record");
  set("t3", kActionUncertain);
  expectKeys({}, {"t2", "t3"}, "observing turned uncertain");
  set("t2", kActionAck);
  expectKeys({}, {"t3"}, "settled");

  // The lambda changes t1 and t3 and then fails, so neither set may change.
  EXPECT_TRUE(state.update([&](Disk& d) -> Error {
    d.results["t1"].action = kActionObserving;
    d.results.erase("t3");
    return Error("refused");
  }));
  expectKeys({}, {"t3"}, "failed change");

  // Changing the version and links along with the results is the case the comment above calls
  // written whole; the sets must follow it too.
  ASSERT_FALSE(state.update([&](Disk& d) -> Error {
    d.version = 1;
    d.links["l"] = protocol::Link{};
    d.results.erase("t3");
    d.results["t4"] = result("t4", kActionObserving);
    return {};
  }));
  expectKeys({"t4"}, {}, "written whole");

  // Changing results through iterators, not by key, must still update both sets.
  ASSERT_FALSE(state.update([&](Disk& d) -> Error {
    for (auto it = d.results.begin(); it != d.results.end(); ++it)
      it->second.action = kActionUncertain;
    return {};
  }));
  expectKeys({}, {"t1", "t2", "t4"}, "every result reached");

  // Resetting to initial() rebuilds the sets from the new content.
  state.reset(initial());
  expectKeys({}, {"t2"}, "content put in place");

  // A StateFile built directly, with no journal, tracks the same sets.
  StateFile plain(state_, Disk{});
  ASSERT_FALSE(plain.update([&](Disk& d) -> Error {
    d.results["t5"] = result("t5", kActionObserving);
    return {};
  }));
  EXPECT_EQ(plain.observing(), Keys{"t5"});
  EXPECT_TRUE(plain.uncertain().empty());
}

}  // namespace
}  // namespace bridge::storage
