#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bridge {

// How long the output of a child process is still copied after the process ended. A grandchild
// that inherited standard output may keep the pipe open; after this grace the bridge stops
// reading and the run is over.
inline constexpr std::chrono::seconds kProcessOutputGrace{3};

// The fixed error that a failed executable search wraps ("executable_not_found").
const Error& executableNotFound();

// Finds an executable the way a shell would: a name without "/" is searched in the directories
// of PATH (absolute entries only; empty and relative entries, which would mean the current
// directory, are skipped) and the first executable regular file wins; a name with "/" must
// itself be an executable regular file and is returned unchanged. Every failure is
// "executable_not_found: <name>" and wraps executableNotFound().
Result<std::string> lookPath(std::string_view name);

// The environment every agent process gets: this process's environment, in its order, without
// any entry that begins with "PIVREX_".
std::vector<std::string> agentEnvironment();

// What to run.
struct ProcessSpec {
  // The program. A name without "/" is searched in PATH (lookPath).
  std::string executable;
  // argv[1..]; argv[0] is `executable`.
  std::vector<std::string> args;
  // "NAME=value" entries added to agentEnvironment(); an entry replaces an inherited one of the
  // same name. Entries beginning with "PIVREX_" are dropped like inherited ones.
  std::vector<std::string> extraEnv;
  // Written to the child's standard input, which is then closed (empty: closed at once).
  std::string stdinData;
};

// How a child process ended.
struct ProcessExit {
  // The exit status; -1 when a signal ended the process.
  int exitCode = -1;
  // True when the context ended while the run was in progress, so its process group was sent
  // SIGKILL.
  bool contextEnded = false;
};

// The size-limited buffer that a child's standard output is copied into. A write appends at most
// as many bytes as there is room for (limit minus the bytes held) and marks the buffer truncated
// when it had to drop some; it always reports the whole length as written, so a child never sees
// a write failure because of the limit. Safe to use from several threads.
class BoundedOutput {
 public:
  static constexpr std::size_t kDefaultLimit = 65536;

  // A limit of 0 means kDefaultLimit.
  explicit BoundedOutput(std::size_t limit = 0) : limit_(limit == 0 ? kDefaultLimit : limit) {}

  std::size_t write(std::string_view data);

  std::string text() const;
  std::size_t size() const;
  bool truncated() const;
  std::size_t limit() const { return limit_; }
  // Hands out the bytes held and empties the buffer (which makes room for further writes).
  std::string take();

 private:
  mutable std::mutex mutex_;
  std::string buffer_;
  bool truncated_ = false;
  std::size_t limit_;
};

// Receives the child's standard output, chunk by chunk, in order.
using OutputSink = std::function<void(std::string_view chunk)>;

// A running child process.
//
// The child runs in a process group of its own with an empty signal mask and default signal
// dispositions, its standard error goes to /dev/null, its standard input is a pipe fed with
// ProcessSpec::stdinData, and it inherits no other descriptor of this process.
//
// Standard output is drained by an internal I/O thread that calls the sink for every chunk, so
// the child never blocks on a full pipe; the sink may parse as data arrives (and should return
// quickly). The sink is called only on that thread and never after wait() or the destructor
// returned. Copying stops at the end of the output or kProcessOutputGrace after the process
// ended, whichever comes first.
//
// wait(ctx) blocks until the process ended and its output was copied. When ctx ends (cancel or
// deadline) before that, the whole process group is sent SIGKILL. The process is reaped only
// after the group can no longer be signalled, so a recycled process id is never hit.
//
// Destroying a ChildProcess that was not waited for kills its group, stops copying and reaps it.
class ChildProcess {
 public:
  // Starts the process. Failures ("process_start_failed: <detail>", wrapping the cause) mean that
  // nothing runs and the sink is never called.
  static Result<ChildProcess> start(const ProcessSpec& spec, OutputSink sink);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Waits as described above. A second call returns the first call's answer.
  ProcessExit wait(const Context& ctx);

  // The process id (also the id of its process group).
  pid_t pid() const;

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A finished run.
struct ProcessResult {
  int exitCode = -1;          // -1 when a signal ended the process
  std::string output;         // standard output, at most the limit
  bool truncated = false;     // more output than the limit was produced
  bool contextEnded = false;  // the context ended the run (its process group was killed)
};

// Runs a process to its end, copying standard output into a BoundedOutput with `outputLimit`
// (0 means 65536). The context's cancellation and deadline kill the process group. An error means
// the process could not be started; a run that the context ended is a result with contextEnded.
Result<ProcessResult> runProcess(const Context& ctx, const ProcessSpec& spec,
                                 std::size_t outputLimit);

}  // namespace bridge
