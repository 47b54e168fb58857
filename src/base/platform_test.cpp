/*
 * Tests the two ways of finding an exclusive flock holder. procLocksHolder is fed hand-written
 * /proc/locks text, one table per case, and each case names the held flag and pid it expects.
 * exclusiveLockHolder is checked on a real file in four states: missing, open but unlocked, locked
 * by this process, and unlocked again. A second open file description then shows that the probe
 * took no lock of its own.
 */
#include "base/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bridge {
namespace {

TEST(ProcLocksHolder, FindsOnlyAnFlockHeldOnThatFile) {
  struct Case {
    const char* name;
    const char* table;
    bool held;
    std::int64_t pid;
  };
  // Only a WRITE FLOCK on fe:01:1234 that is not marked "->" counts. In "among others" the POSIX
  // line and the FLOCK on inode 99 are passed over, so pid 12 comes from the third line. In
  // "deeper waiter" the only entry on the right inode is a waiter.
  const Case cases[] = {
      {"held", "1: FLOCK  ADVISORY  WRITE 4711 fe:01:1234 0 EOF\n", true, 4711},
      {"among others",
       "1: POSIX  ADVISORY  WRITE 10 fe:01:1234 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 11 fe:01:99 0 EOF\n"
       "3: FLOCK  ADVISORY  WRITE 12 fe:01:1234 0 EOF\n",
       true, 12},
      {"posix lock only", "1: POSIX  ADVISORY  WRITE 10 fe:01:1234 0 EOF\n", false, 0},
      {"shared flock", "1: FLOCK  ADVISORY  READ 16 fe:01:1234 0 EOF\n", false, 0},
      {"deeper waiter",
       "1: FLOCK  ADVISORY  WRITE 17 fe:01:99 0 EOF\n"
       "1:  -> FLOCK  ADVISORY  WRITE 18 fe:01:1234 0 EOF\n",
       false, 0},
      {"waiter holds nothing", "1: -> FLOCK  ADVISORY  WRITE 13 fe:01:1234 0 EOF\n", false, 0},
      {"other device", "1: FLOCK  ADVISORY  WRITE 14 fe:02:1234 0 EOF\n", false, 0},
      {"other inode", "1: FLOCK  ADVISORY  WRITE 15 fe:01:12345 0 EOF\n", false, 0},
      {"empty table", "", false, 0},
  };
  for (const Case& c : cases) {
    // Every case uses major 0xfe, minor 0x01 and inode 1234, so cases differ only in their table
    // text.
    LockHolder holder = procLocksHolder(c.table, 0xfe, 0x01, 1234);
    EXPECT_EQ(holder.held, c.held) << c.name;
    EXPECT_EQ(holder.pid, c.pid) << c.name;
  }
}

// The probe sees a lock held through another open file description, and afterwards that lock
// can be released and taken again: the probe took nothing.
TEST(ExclusiveLockHolder, SeesALockWithoutTakingIt) {
  // The pid in the name keeps two test runs at the same time from sharing one lock file.
  std::string path =
      (std::filesystem::temp_directory_path() / ("platform_lock." + std::to_string(::getpid())))
          .string();
  std::filesystem::remove(path);
  Result<LockHolder> missing = exclusiveLockHolder(path);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->held);
  EXPECT_FALSE(std::filesystem::exists(path)) << "probing created the file";

  int holder = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  Result<LockHolder> free = exclusiveLockHolder(path);
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_FALSE(free->held);

  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  Result<LockHolder> held = exclusiveLockHolder(path);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE(held->held);
#if !defined(__APPLE__)
  // The pid is not checked on macOS; the header leaves it at 0 when the system does not report it.
  EXPECT_EQ(held->pid, ::getpid());
#endif

  int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the probe left a lock behind";
  ::close(other);
  ::close(holder);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace bridge
