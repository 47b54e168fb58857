/*
 * Tests the private-file rules against a fresh directory that mkdtemp makes for each test. Reads
 * must accept only owner-only regular files and must report missing, undecodable and system
 * failures apart. Publishes must create 0700 directories and leave no temporary. They must keep
 * the old content on a failed write or an unwritable directory, and must replace a link rather
 * than write through it. Further tests cover stale-temporary cleanup by name, type, owner and age,
 * the publishLanded marker, and the environment rules of userConfigDir. The temporaries() helper
 * checks every test directory for leftover ".tmp" names.
 */
#include "base/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/platform.h"
#include "support/unit_support.h"

namespace bridge {
namespace {

using bridge::testing::readFile;
using bridge::testing::writeFile;

// `count` defaults to 7 and is written with kOmitEmpty, so the tests can tell a key absent from
// the file from a decoded one.
struct Sample {
  std::string name;
  std::int64_t count = 7;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("name", self.name);
    v("count", self.count, json::kOmitEmpty);
  }
};

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/private_files_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Restore search permission that a test may have taken away before removing the tree.
    std::error_code ec;
    // Only the top directory is reset here; a test that limits a subdirectory restores it itself.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static mode_t modeOf(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
  }

  // Every leftover temporary name anywhere under the test directory.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    std::error_code ec;
    // The error_code form keeps an unreadable entry from throwing in the middle of the scan.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".tmp")
        found.push_back(it->path().string());
    }
    return found;
  }

  std::string dir_;
};

TEST_F(PrivateFilesTest, ReadAcceptsOnlyOwnerPermissions) {
  struct Case {
    mode_t mode;
    bool accepted;
  };
  // Each refused mode sets exactly one group or other bit. 0700 and 0400 pass because owner bits
  // are not checked.
  for (const Case& c : {Case{0600, true}, Case{0400, true}, Case{0700, true}, Case{0640, false},
                        Case{0604, false}, Case{0601, false}, Case{0610, false}}) {
    SCOPED_TRACE(c.mode);
    std::string file = path("mode.json");
    writeFile(file, R"({"name":"x"})", c.mode);
    Sample sample;
    Error err = readPrivate(file, sample);
    if (c.accepted) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(sample.name, "x");
    } else {
      EXPECT_TRUE(err.is("file_requires_mode_0600")) << err.text();
      // A refused read leaves the destination as it was, with an empty name.
      EXPECT_EQ(sample.name, "");
    }
  }
}

TEST_F(PrivateFilesTest, ReadRefusesLinksDirectoriesAndFifos) {
  std::string target = path("target.json");
  writeFile(target, R"({"name":"x"})", 0600);
  ASSERT_EQ(::symlink(target.c_str(), path("link.json").c_str()), 0);
  ASSERT_EQ(::mkdir(path("directory").c_str(), 0700), 0);
  // Without a writer a FIFO would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  for (const char* name : {"link.json", "directory", "fifo"}) {
    SCOPED_TRACE(name);
    std::string text;
    Error err = readPrivateText(path(name), text);
    EXPECT_TRUE(err.is("file_requires_mode_0600")) << err.text();
    EXPECT_FALSE(isNotFound(err));
    EXPECT_TRUE(concernsFileAlone(err));
  }
}

TEST_F(PrivateFilesTest, ReadReportsMissingFilesAndDecodeErrors) {
  std::string text;
  Error missing = readPrivateText(path("absent.json"), text);
  EXPECT_TRUE(isNotFound(missing));
  EXPECT_EQ(missing.text(), "open " + path("absent.json") + ": No such file or directory");
  // A missing directory on the way gives ENOENT as well.
  EXPECT_TRUE(isNotFound(readPrivateText(path("no/such/dir.json"), text)));
  EXPECT_FALSE(isNotFound(Error("file_requires_mode_0600")));
  EXPECT_FALSE(isNotFound(Error()));

  // Absent keys keep what the destination held; a decoding failure is returned.
  std::string file = path("sample.json");
  writeFile(file, R"({"name":"n","unknown":1})", 0600);
  Sample sample;
  ASSERT_TRUE(readPrivate(file, sample).ok());
  EXPECT_EQ(sample.name, "n");
  // "unknown" is ignored, and `count` keeps its default of 7 because the file has no such key.
  EXPECT_EQ(sample.count, 7);

  // Truncated JSON fails to decode; such an error carries errno 0, which concernsFileAlone counts
  // as the file's own fault.
  writeFile(file, R"({"name":)", 0600);
  Error err = readPrivate(file, sample);
  EXPECT_TRUE(err.failed());
  EXPECT_FALSE(isNotFound(err));

  // A missing or undecodable file is that file's own fault; a failing disk or system is not.
  EXPECT_TRUE(concernsFileAlone(err));
  EXPECT_TRUE(concernsFileAlone(missing));
  EXPECT_FALSE(concernsFileAlone(Error::fromErrno("read " + file, EIO)));
  EXPECT_FALSE(concernsFileAlone(Error::fromErrno("open " + file, EMFILE)));
  EXPECT_FALSE(concernsFileAlone(Error()));
}

TEST_F(PrivateFilesTest, PublishCreatesDirectoriesAndWritesIndentedJSON) {
  std::string file = path("a/b/sample.json");
  Sample sample{"<x>", 3};
  ASSERT_TRUE(publishPrivateJSON(file, sample, Publish::kRename).ok());

  EXPECT_EQ(readFile(file), "{\n  \"name\": \"\\u003cx\\u003e\",\n  \"count\": 3\n}");
  EXPECT_EQ(modeOf(file), 0600u);
  // Both directories made by the publish are 0700.
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(modeOf(path("a/b")), 0700u);
  Sample back;
  ASSERT_TRUE(readPrivate(file, back).ok());
  EXPECT_EQ(back.name, "<x>");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PrivateFilesTest, UnencodableValueTouchesNothing) {
  json::Value value = json::Value::record();
  // A raw fragment that is not valid JSON makes the encoding fail. The missing "new" directory
  // shows that the failure came before any directory was made.
  value.set("broken", json::Value::raw("{\"unterminated"));
  Error err = publishPrivateJSON(path("new/dir/file.json"), value, Publish::kRename);
  EXPECT_TRUE(err.failed());
  EXPECT_FALSE(std::filesystem::exists(path("new")));
}

TEST_F(PrivateFilesTest, RenameReplacesAndHardLinkCreatesOnlyOnce) {
  std::string file = path("file.json");
  ASSERT_TRUE(publishPrivateBytes(file, "first", Publish::kHardLink).ok());
  EXPECT_EQ(readFile(file), "first");
  EXPECT_EQ(modeOf(file), 0600u);

  Error exists = publishPrivateBytes(file, "second", Publish::kHardLink);
  // The second hard-link publish fails with EEXIST and leaves "first" in place; its temporary is
  // removed too.
  EXPECT_EQ(exists.sysErrno(), EEXIST) << exists.text();
  EXPECT_EQ(readFile(file), "first");

  ASSERT_TRUE(publishPrivateBytes(file, "third", Publish::kRename).ok());
  EXPECT_EQ(readFile(file), "third");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PrivateFilesTest, RenameReplacesASymbolicLinkWithoutWritingThroughIt) {
  std::string target = path("elsewhere.json");
  writeFile(target, "outside", 0644);
  std::string file = path("file.json");
  ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);

  ASSERT_TRUE(publishPrivateBytes(file, "inside", Publish::kRename).ok());
  // The link's target keeps its content, and the name is now a regular file of its own.
  EXPECT_EQ(readFile(target), "outside");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(file), "inside");
}

TEST_F(PrivateFilesTest, FailedWriteKeepsOldContentAndRemovesTemporary) {
  std::string file = path("file.json");
  ASSERT_TRUE(publishPrivateBytes(file, "old", Publish::kRename).ok());

  // A file size limit makes the write of the temporary fail part-way (EFBIG instead of the
  // signal, which is ignored for the duration).
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = publishPrivateBytes(file, std::string(4096, 'n'), Publish::kRename);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(err.sysErrno(), EFBIG) << err.text();
  // The failure came before the rename, so nothing landed and the old content stays.
  EXPECT_FALSE(publishLanded(err));
  EXPECT_EQ(readFile(file), "old");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PrivateFilesTest, StaleTemporariesAreRemovedAndNothingElse) {
  const auto now = std::chrono::system_clock::now();
  const auto hourAgo = now - std::chrono::hours(1);
  auto age = [&](const std::string& file, std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    struct timespec times[2] = {{t, 0}, {t, 0}};
    // AT_SYMLINK_NOFOLLOW sets the times of the link itself, so the link also looks two hours old.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
  };
  const std::string stale = path("state.json.0123456789abcdef.tmp");
  const std::string fresh = path("state.json.fedcba9876543210.tmp");
  const std::string other = path("notes.tmp");                // not a publish's name
  const std::string shortName = path("state.json.0123.tmp");  // not 16 hex digits
  const std::string data = path("state.json");
  for (const std::string& file : {stale, fresh, other, shortName, data}) {
    writeFile(file, "x", 0600);
    age(file, now - std::chrono::hours(2));
  }
  age(fresh, now - std::chrono::minutes(10));
  const std::string dirName = path("old.0123456789abcdef.tmp");
  ASSERT_EQ(::mkdir(dirName.c_str(), 0700), 0);
  age(dirName, now - std::chrono::hours(2));
  const std::string link = path("link.0123456789abcdef.tmp");
  ASSERT_EQ(::symlink(data.c_str(), link.c_str()), 0);
  age(link, now - std::chrono::hours(2));

  // Only `stale` qualifies. `fresh` is younger than an hour, "notes.tmp" lacks the hex part, and
  // "0123" has too few digits. "state.json" has no ".tmp" suffix, the directory is not a regular
  // file, and the link is a link.
  Result<int> removed = removeStaleTemporaries(dir_, hourAgo);
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(std::filesystem::exists(stale));
  for (const std::string& kept : {fresh, other, shortName, data, dirName, link})
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;
  // A directory that does not exist has nothing to remove.
  EXPECT_EQ(*removeStaleTemporaries(path("missing"), hourAgo), 0);

  // With a base name, only that file's temporaries go.
  const std::string mine = path("bridge.json.state.00112233445566ff.tmp");
  const std::string theirs = path("settings.json.00112233445566ff.tmp");
  for (const std::string& file : {mine, theirs}) {
    writeFile(file, "x", 0600);
    age(file, now - std::chrono::hours(2));
  }
  EXPECT_EQ(*removeStaleTemporaries(dir_, hourAgo, "bridge.json.state"), 1);
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(theirs));
}

TEST_F(PrivateFilesTest, PublishLandedTellsWhetherTheNewContentIsInPlace) {
  EXPECT_TRUE(publishLanded(publishPrivateBytes(path("file.json"), "new", Publish::kRename)));
  // An error from before the rename carries no marker, so it did not land.
  EXPECT_FALSE(publishLanded(Error::fromErrno("rename a b", EXDEV)));

  // Only the directory flush failed: the error keeps its text and errno, and says it landed.
  const Error flush = Error::fromErrno("sync " + path(""), EIO);
  const Error unflushed = unflushedPublish(flush);
  EXPECT_TRUE(unflushed.failed());
  EXPECT_TRUE(publishLanded(unflushed));
  EXPECT_EQ(unflushed.text(), flush.text());
  EXPECT_EQ(unflushed.sysErrno(), EIO);
}

TEST_F(PrivateFilesTest, UnwritableDirectoryKeepsOldContent) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root ignores directory permissions";
  std::string file = path("sub/file.json");
  ASSERT_TRUE(publishPrivateBytes(file, "old", Publish::kRename).ok());
  // Mode 0500 takes write permission away, so creating the temporary fails with EACCES. The mode
  // is restored before the checks so that TearDown can remove the tree.
  ASSERT_EQ(::chmod(path("sub").c_str(), 0500), 0);
  Error err = publishPrivateBytes(file, "new", Publish::kRename);
  ASSERT_EQ(::chmod(path("sub").c_str(), 0700), 0);
  EXPECT_EQ(err.sysErrno(), EACCES) << err.text();
  EXPECT_EQ(readFile(file), "old");
  EXPECT_TRUE(temporaries().empty());
}

// The configuration directory comes from the environment; each case sets both variables.
TEST(UserConfigDir, FollowsTheEnvironment) {
  // A variable that is unset is kept apart from one that is set but empty, so the environment can
  // be put back exactly.
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto put = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  };
  const auto savedXdg = get("XDG_CONFIG_HOME");
  const auto savedHome = get("HOME");

  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error is expected
  };
#ifdef __APPLE__
  // On macOS XDG_CONFIG_HOME is ignored and only HOME decides.
  const std::vector<Case> cases = {
      {"/xdg", "/home/u", "/home/u/Library/Application Support"},
      {std::nullopt, std::nullopt, ""},
  };
#else
  // A relative or empty XDG_CONFIG_HOME falls back to HOME/.config. With an empty HOME and a
  // relative XDG value, no directory can be found.
  const std::vector<Case> cases = {
      {"/xdg", "/home/u", "/xdg"},        {"relative", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"}, {std::nullopt, "/home/u", "/home/u/.config"},
      {std::nullopt, std::nullopt, ""},   {"relative", "", ""},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>") + " / " + c.home.value_or("<unset>"));
    put("XDG_CONFIG_HOME", c.xdg);
    put("HOME", c.home);
    Result<std::string> dir = userConfigDir();
    if (c.want.empty()) {
      EXPECT_TRUE(dir.failed());
    } else {
      ASSERT_TRUE(dir.ok()) << dir.error().text();
      EXPECT_EQ(*dir, c.want);
    }
  }
  put("XDG_CONFIG_HOME", savedXdg);
  put("HOME", savedHome);
}

}  // namespace
}  // namespace bridge
