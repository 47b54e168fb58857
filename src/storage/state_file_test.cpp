#include "storage/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/private_files.h"
#include "support/unit_support.h"

namespace bridge::storage {
namespace {

using bridge::testing::readFile;
using bridge::testing::writeFile;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/state_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    config_ = dir_ + "/bridge.json";
    state_ = config_ + ".state";
    backup_ = state_ + ".v0.backup";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static bool exists(const std::string& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
  }

  std::string dir_, config_, state_, backup_;
};

// A state whose content shows whether a load replaced it.
Disk dirtyState() {
  Disk d;
  d.version = 9;
  d.results["stale"].id = "stale";
  return d;
}

TEST_F(StateTest, FreshStateIsVersionOneWithEmptyMaps) {
  Result<std::string> text = json::writeIndented(json::toValue(Disk{}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"links\": {},\n  \"results\": {}\n}");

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
    std::filesystem::remove(backup_);
    writeFile(state_, c.content, 0600);
    Disk state = dirtyState();
    Error err = loadState(config_, state);
    if (!c.ok) {
      EXPECT_TRUE(err.is("unsupported_data_version")) << err.text();
      EXPECT_EQ(state, dirtyState());
    } else {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(state.version, 1);
      ASSERT_EQ(state.results.count("t1"), 1u);
      EXPECT_EQ(state.results["t1"].action, "ack");
      EXPECT_EQ(state.results.count("stale"), 0u);
    }
    EXPECT_EQ(exists(backup_), c.backup);
    if (c.backup) {
      EXPECT_EQ(readFile(backup_), c.content);
      struct stat st {};
      ASSERT_EQ(::stat(backup_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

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
  state.results["t3"].exitCode = -1;  // a runtime ended by a signal
  state.links["owner/repo#7"].repo = "owner/repo";

  ASSERT_TRUE(saveState(state_, state).ok());
  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Written straight from the records, in the bytes the value tree's writer gives.
  std::ifstream in(state_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, *json::writeIndented(json::toValue(state)));

  Disk loaded;
  ASSERT_TRUE(loadState(config_, loaded).ok());
  EXPECT_EQ(loaded, state);

  // A record's keys in declared order; a present zero exit code is written, an absent one and
  // the other empty optional keys are not.
  Result<std::string> full = json::write(json::toValue(r));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full,
            R"({"permission_tools":["Bash","Edit"],"resolution":"ack","skip_reason":"record_only",)"
            R"("record_only":true,"failure_cause":"runtime_execution_not_started",)"
            R"("started_at":1700000000,"exit_code":0,"duration_ms":1500,"error":"e","id":"t1",)"
            R"("lease_token":"lease","action":"uncertain","updated":1700000002,"confirmed":true})");
  Result<std::string> empty = json::write(json::toValue(ResultRecord{}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, R"({"id":"","lease_token":"","action":"","updated":0,"confirmed":false})");
  Disk zero;
  zero.version = 0;
  Result<std::string> noVersion = json::write(json::toValue(zero));
  ASSERT_TRUE(noVersion.ok());
  EXPECT_EQ(*noVersion, R"({"links":{},"results":{}})");
}

TEST_F(StateTest, ADamagedStateFileIsNamed) {
  writeFile(state_, "{\"results\": {", 0600);
  Disk state = dirtyState();
  Error err = loadState(config_, state);
  EXPECT_TRUE(err.text().starts_with(state_ + ": json: ")) << err.text();
  EXPECT_EQ(state, dirtyState());
}

TEST_F(StateTest, UpdateKeepsMemoryAndFileTogether) {
  ResultRecord done;
  done.id = "t1";
  done.action = "ack";
  StateFile state(state_, Disk{});
  ASSERT_FALSE(state.update([&](Disk& d) -> Error {
    d.results["t1"] = done;
    return {};
  }));
  Disk onDisk;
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
  EXPECT_EQ(blocked.disk(), state.disk());
}

}  // namespace
}  // namespace bridge::storage
