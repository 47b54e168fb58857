#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "base/json.h"

namespace bridge {
namespace {

TEST(Thread, RunsItsBodyAndIsJoinedWhenReplacedOrDestroyed) {
  std::atomic<int> ran{0};
  Thread idle;
  EXPECT_FALSE(idle.joinable());
  idle.join();  // nothing to wait for

  Thread worker([&] { ran += 1; });
  EXPECT_TRUE(worker.joinable());
  worker = Thread([&] { ran += 10; });  // the first one is joined before it is replaced
  EXPECT_GE(ran.load(), 1);
  {
    Thread moved = std::move(worker);
    EXPECT_FALSE(worker.joinable());
  }  // joined here
  EXPECT_EQ(ran.load(), 11);
}

// Nested arrays as deep as the JSON reader accepts (one below its limit).
std::string nestedArrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// ThreadSanitizer keeps a record of each thread's calls of a fixed size, which reading 9,999
// nested arrays overruns (the test then crashes at random under it); there the test is skipped.
#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

// The depth of outside JSON is bounded only by the reader's limit, and reading, writing and
// destroying it recurse. A thread of the bridge handles the deepest accepted document whatever
// the platform's default stack for new threads is; 512 KiB, the default on macOS, is set here
// where the C library lets a test choose it.
TEST(Thread, ItsStackHoldsTheDeepestJsonTheReaderAccepts) {
#ifdef UNDER_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer's record of a thread's calls is too short for this depth";
#endif
#if defined(__GLIBC__)
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t small;
  ASSERT_EQ(pthread_attr_init(&small), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&small, std::size_t{512} << 10), 0);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);
#endif
  bool parsed = false, written = false;
  {
    Thread reader([&] {
      const std::string text = nestedArrays(9999);
      Result<json::Value> value = json::parse(text);
      parsed = value.ok();
      if (!value)
        return;
      Result<std::string> again = json::write(*value);
      written = again.ok() && *again == text;
    });
  }
#if defined(__GLIBC__)
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&saved);
#endif
  EXPECT_TRUE(parsed);
  EXPECT_TRUE(written);
}

}  // namespace
}  // namespace bridge
