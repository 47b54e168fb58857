/*
 * Runs real /bin/sh children through runProcess and ChildProcess, and checks from what each child
 * prints how it is started, fed, bounded and ended. Helpers build shell specs, set environment
 * variables or create temporary files for one test and undo this on destruction, and poll /proc
 * until a printed pid is gone or has become a zombie. Several scripts put a sleep in the
 * background and echo its pid as the first line of output. Tests can then check that a kill
 * reached the whole process group and not only the shell.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves any current value before changing it so that the destructor can put it back. A nullopt
  // value removes the variable for the life of the guard.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Restores the saved value, or removes the variable when none existed at construction. name_
  // keeps the caller's pointer and does not copy it, so the name must outlive the guard; the
  // string literals used here always do.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory under the system temp path, made with mkdtemp. It is removed with everything
// in it on destruction, and removal errors are swallowed through error_code.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six X characters in place, which is why the pattern is a mutable string
    // passed through data().
    std::string pattern = (fs::temp_directory_path() / "process_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Writes text to name inside the directory, sets mode as the file's exact permissions (it
  // replaces them rather than adding to them), and returns the full path. owner_read|owner_write
  // makes a file that exists but cannot be executed.
  std::string file(const std::string& name, const std::string& text, fs::perms mode) const {
    fs::path p = path_ / name;
    // The temporary ofstream flushes and closes at the end of this statement, before the
    // permissions are changed.
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p.string();
  }

 private:
  fs::path path_;
};

ProcessSpec shell(std::string script, std::string stdinData = {}) {
  ProcessSpec spec;
  spec.executable = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.stdinData = std::move(stdinData);
  return spec;
}

// Records a test failure when the start fails and returns an empty ProcessResult, so that later
// checks fail instead of reading a missing value. gtest evaluates the streamed message only on
// failure, so error() is read only for a failed result. The default limit is 1 << 20 = 1048576
// bytes of kept output.
ProcessResult mustRun(const ProcessSpec& spec, const Context& ctx = Context::background(),
                      std::size_t limit = 1 << 20) {
  Result<ProcessResult> result = runProcess(ctx, spec, limit);
  EXPECT_TRUE(result.ok()) << result.error().text();
  return result.ok() ? std::move(result).value() : ProcessResult{};
}

// Splits text with getline, so a trailing newline adds no empty entry and empty text gives an
// empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// True once the process no longer runs: gone, or dead and waiting for its parent to reap it.
bool processGone(pid_t pid) {
  // Polls every 10 ms for up to 5 s. It returns false when the process is still running and not a
  // zombie at the deadline.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // There is no stat file, so either the pid is gone or /proc could not be read. kill with
    // signal 0 tells these apart: ESRCH means no such process, and any other result keeps polling.
    if (!stat) {
      if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
      continue;
    }
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name's closing parenthesis and a space. rfind copes
    // with a ')' inside the name. For "1234 (sh) Z ...", paren is 8 and all[10] is 'Z'.
    std::size_t paren = all.rfind(')');
    if (paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z')
      return true;
  }
  return false;
}

// Reads the pid that a script echoed first; it is -1 when there was no output. std::stol throws on
// a non-numeric first line.
pid_t firstLinePid(const std::string& output) {
  std::vector<std::string> out = lines(output);
  return out.empty() ? -1 : static_cast<pid_t>(std::stol(out.front()));
}

// Checks three things: variables sharing the prefix of the two secret keys never reach the child,
// even through extraEnv; an ordinary inherited variable arrives exactly once; and an extraEnv
// entry replaces an inherited variable of the same name instead of duplicating it.
TEST(Process, EnvironmentDropsPivrexEntriesAndLetsExtrasReplaceInherited) {
  ScopedEnv key("PIVREX_API_KEY", "secret");
  ScopedEnv other("PIVREX_FEISHU_SECRET", "secret2");
  ScopedEnv keep("PROCESS_TEST_KEEP", "kept");
  ScopedEnv electron("ELECTRON_RUN_AS_NODE", "0");
  ProcessSpec spec = shell("exec env");
  spec.extraEnv = {"ELECTRON_RUN_AS_NODE=1", "PIVREX_SNEAKED=1"};
  std::vector<std::string> env = lines(mustRun(spec).output);

  // rfind(prefix, 0) can only match at position 0, so it is a starts-with test.
  for (const std::string& entry : env)
    EXPECT_NE(entry.rfind("PIVREX_", 0), 0u) << entry;
  EXPECT_EQ(std::count(env.begin(), env.end(), "PROCESS_TEST_KEEP=kept"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
            1);
  // There must be exactly one entry for that name, and the next check shows it carries extraEnv's
  // 1 and not the inherited 0.
  EXPECT_EQ(
      std::count_if(env.begin(), env.end(),
                    [](const std::string& e) { return e.rfind("ELECTRON_RUN_AS_NODE=", 0) == 0; }),
      1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "ELECTRON_RUN_AS_NODE=1"), 1);

  // agentEnvironment applies the same filtering to this process's own environment.
  std::vector<std::string> own = agentEnvironment();
  EXPECT_EQ(std::count(own.begin(), own.end(), "PROCESS_TEST_KEEP=kept"), 1);
  EXPECT_EQ(std::count(own.begin(), own.end(), "PIVREX_API_KEY=secret"), 0);
}

// A signal death gives -1, otherwise the shell's status. contextEnded stays false because the
// background context never ends.
TEST(Process, ExitCodeIsTheStatusOrMinusOneForASignal) {
  struct Case {
    const char* script;
    int exitCode;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"echo hi; exit 255", 255},
                        Case{"kill -TERM $$", -1}, Case{"kill -KILL $$", -1}}) {
    SCOPED_TRACE(c.script);
    ProcessResult result = mustRun(shell(c.script));
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_FALSE(result.contextEnded);
  }
}

// The 300 ms timeout must end both the shell and its backgrounded sleep 30, which only happens if
// the whole group is signalled.
TEST(Process, DeadlineKillsTheWholeGroup) {
  auto started = std::chrono::steady_clock::now();
  ProcessResult result =
      mustRun(shell("sleep 30 & echo $!; wait"), Context::background().withTimeout(300ms));
  EXPECT_TRUE(result.contextEnded);
  EXPECT_EQ(result.exitCode, -1);
  pid_t grandchild = firstLinePid(result.output);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(processGone(grandchild));
  // The killed group closed the pipe: no output grace was needed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

// The output callback cancels as soon as the first whole line, the grandchild pid, has arrived.
// This makes wait see the cancel while the group is still running, and grandchild < 0 makes the
// cancel happen once.
TEST(Process, CancellationKillsTheWholeGroupOfAStreamedChild) {
  Context ctx = Context::background().withCancel();
  std::string seen;
  pid_t grandchild = -1;
  Result<ChildProcess> child =
      ChildProcess::start(shell("sleep 30 & echo $!; wait"), [&](std::string_view chunk) {
        seen += chunk;
        if (seen.find('\n') != std::string::npos && grandchild < 0) {
          grandchild = firstLinePid(seen);
          ctx.cancel();
        }
      });
  ASSERT_TRUE(child.ok()) << child.error().text();
  pid_t leader = child->pid();
  // wait must kill the group and reap the leader, so afterwards both pids are gone.
  ProcessExit exit = child->wait(ctx);
  EXPECT_TRUE(exit.contextEnded);
  EXPECT_EQ(exit.exitCode, -1);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(processGone(grandchild));
  EXPECT_TRUE(processGone(leader));
}

// The child leaves scope without wait once the pid line is in. Its destructor must kill the group
// and reap the leader.
TEST(Process, DestroyingAnUnwaitedChildKillsAndReapsItsGroup) {
  std::mutex mutex;
  std::condition_variable cv;
  std::string seen;
  pid_t leader = -1;
  {
    Result<ChildProcess> child =
        ChildProcess::start(shell("sleep 30 & echo $!; wait"), [&](std::string_view chunk) {
          // The mutex guards seen against the test thread waiting below, and notify_all wakes it
          // for each chunk.
          std::lock_guard lock(mutex);
          seen += chunk;
          cv.notify_all();
        });
    ASSERT_TRUE(child.ok()) << child.error().text();
    leader = child->pid();
    std::unique_lock lock(mutex);
    // Waits up to 5 s for a whole line so that the grandchild pid is known before the child is
    // destroyed.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.find('\n') != std::string::npos; }));
  }
  pid_t grandchild = firstLinePid(seen);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(processGone(grandchild));
  // Reaped, not left as a zombie of this process.
  EXPECT_NE(::kill(leader, 0), 0);
}

// A limit of 0 means the default of 65536 bytes. Producing more sets truncated while the child
// still exits 0, so bytes past the limit are drained and dropped rather than left to fill the
// pipe. Exactly reaching the limit is not truncation: 65536 of 65536 and 4 of 4 give false.
TEST(Process, OutputIsBoundedWithoutBlockingTheChild) {
  struct Case {
    int produced;
    std::size_t limit;
    std::size_t kept;
    bool truncated;
  };
  for (const Case& c : {Case{100000, 0, 65536, true}, Case{65536, 0, 65536, false},
                        Case{10, 4, 4, true}, Case{4, 4, 4, false}}) {
    SCOPED_TRACE(c.produced);
    ProcessResult result = mustRun(shell("head -c " + std::to_string(c.produced) + " /dev/zero"),
                                   Context::background(), c.limit);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.size(), c.kept);
    EXPECT_EQ(result.truncated, c.truncated);
  }
}

TEST(Process, BoundedOutputReportsEveryByteWritten) {
  BoundedOutput out(5);
  EXPECT_EQ(out.write("abc"), 3u);
  // write reports the whole length given even when only part fits. Of "defgh" only "de" fills the
  // 2 bytes left of 5, yet 5 is returned.
  EXPECT_EQ(out.write("defgh"), 5u);
  EXPECT_EQ(out.text(), "abcde");
  EXPECT_TRUE(out.truncated());
  EXPECT_EQ(out.take(), "abcde");
  EXPECT_EQ(out.write("xyz"), 3u);  // reading made room again
  EXPECT_EQ(out.text(), "xyz");
  EXPECT_EQ(BoundedOutput(0).limit(), 65536u);
}

// Output keeps being copied after the shell exits, but only for a bounded grace. "late" arrives
// after 1 s and is kept, while the sleep 30 holding the pipe open must not hold runProcess past 10
// s.
TEST(Process, OutputIsCopiedForAGraceAfterTheEndButNoLonger) {
  auto started = std::chrono::steady_clock::now();
  // The shell ends at once; its background child holds standard output, writes a second later
  // and then keeps the pipe open for half a minute.
  ProcessResult result = mustRun(shell("(sleep 1; echo late; exec sleep 30) & echo $!"));
  auto took = std::chrono::steady_clock::now() - started;
  pid_t grandchild = firstLinePid(result.output);
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(result.contextEnded);
  EXPECT_EQ(lines(result.output), (std::vector<std::string>{std::to_string(grandchild), "late"}));
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(processGone(grandchild));
}

// ls, exec'd so it has no shell in between, lists its own descriptors. leaky is open in this
// process without close-on-exec and must not appear among them.
TEST(Process, ChildInheritsNoDescriptorButItsStandardOnes) {
  if (!fs::exists("/proc/self/fd"))
    GTEST_SKIP() << "no /proc";
  // A descriptor some library opened without close-on-exec must not leak either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  std::vector<std::string> fds = lines(mustRun(shell("exec ls /proc/self/fd")).output);
  ::close(leaky);
  // 3 is the directory that ls opened to list them.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
  // The child's standard error is /dev/null, not the output pipe.
  EXPECT_EQ(mustRun(shell("exec readlink /proc/self/fd/2")).output, "/dev/null\n");
}

// Blocks three signals in this thread and ignores SIGHUP before starting the child, then reads the
// child's SigBlk and SigIgn masks. Zero masks show that the child reset both. Both settings are
// restored before the assertion, so a failure leaves no altered state behind.
TEST(Process, ChildStartsWithAnEmptySignalMaskAndDefaultDispositions) {
  if (!fs::exists("/proc/self/status"))
    GTEST_SKIP() << "no /proc";
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {
  }, previousHup{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &previousHup);

  std::string status = mustRun(shell("exec grep -E '^Sig(Blk|Ign):' /proc/self/status")).output;

  sigaction(SIGHUP, &previousHup, nullptr);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, StandardInputIsDeliveredAndThenClosed) {
  // 300000 bytes is more than a pipe holds, so input must be written while output is read or both
  // sides would stall. A newline is placed every 97 bytes.
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97)
    big[i] = '\n';
  struct Case {
    const char* script;
    std::string input;
    std::string output;
  };
  for (const Case& c : {
           Case{"exec cat", big, big},  // more than a pipe holds, in both directions
           Case{"read line; echo \"got:$line\"", "hello\nrest", "got:hello\n"},
           Case{"exec cat", "", ""},  // no input: end of file at once
           // The child never reads: the rest of the input is dropped without harm.
           Case{"echo done", std::string(1 << 20, 'y'), "done\n"},
       }) {
    SCOPED_TRACE(c.script);
    ProcessResult result = mustRun(shell(c.script, c.input));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, c.output);
  }
}

// A missing path, a file without execute permission, and a bare name not found on PATH (set to the
// temp dir alone) must all fail with process_start_failed rather than produce an exit code. A
// context already cancelled fails with contextCanceled and runs nothing.
TEST(Process, StartFailuresAreErrorsNotRuns) {
  TempDir dir;
  std::string plain =
      dir.file("plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  ScopedEnv path("PATH", dir.path().string());
  for (const std::string& executable :
       {std::string("/nonexistent/program"), plain, std::string("no-such-program-here")}) {
    SCOPED_TRACE(executable);
    ProcessSpec spec;
    spec.executable = executable;
    Result<ProcessResult> result = runProcess(Context::background(), spec, 0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), "process_start_failed");
  }
  ProcessSpec bare;
  bare.executable = "no-such-program-here";
  EXPECT_TRUE(runProcess(Context::background(), bare, 0).error().wraps(executableNotFound()));

  Context ended = Context::background().withCancel();
  ended.cancel();
  Result<ProcessResult> late = runProcess(ended, shell("exit 0"), 0);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().wraps(contextCanceled()));
}

// PATH starts with a relative entry and an empty entry, followed by two temp dirs. Bare names are
// searched in order, passing over non-executable files and directories. Names containing a slash
// are only checked where they point, and an empty name fails.
TEST(LookPath, SearchesAbsolutePathEntriesForExecutableFiles) {
  TempDir first, second;
  const auto exec = fs::perms::owner_all;
  const auto noExec = fs::perms::owner_read | fs::perms::owner_write;
  std::string tool = first.file("tool", "#!/bin/sh\n", exec);
  first.file("plain", "x", noExec);
  second.file("plain", "#!/bin/sh\n", exec);  // the first entry's plain file is not executable
  first.file("both", "#!/bin/sh\n", exec);
  second.file("both", "#!/bin/sh\n", exec);
  fs::create_directory(first.path() / "dir");
  ScopedEnv path("PATH", "relative/dir::" + first.path().string() + ":" + second.path().string());

  struct Case {
    std::string name;
    std::string found;  // empty: not found
  };
  for (const Case& c : {
           Case{"tool", tool},
           Case{"plain", (second.path() / "plain").string()},
           Case{"both", (first.path() / "both").string()},
           Case{"dir", ""},
           Case{"missing", ""},
           Case{"", ""},
           Case{tool, tool},
           Case{(first.path() / "plain").string(), ""},
           Case{(first.path() / "dir").string(), ""},
           Case{"/nonexistent/tool", ""},
       }) {
    SCOPED_TRACE(c.name);
    Result<std::string> found = lookPath(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_TRUE(found.error().wraps(executableNotFound()));
      EXPECT_EQ(found.error().code(), "executable_not_found");
    } else {
      ASSERT_TRUE(found.ok()) << found.error().text();
      EXPECT_EQ(*found, c.found);
    }
  }
}

}  // namespace
}  // namespace bridge
