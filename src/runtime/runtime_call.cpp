/*
 * Runs the external runtime helper for tasks that carry a work context, and turns its printed JSON
 * answer into a call result, a preflight verdict or a delivery outcome. runtimeCall does the core
 * work. It checks the configuration, takes the conversation's file lock for the execute and
 * enqueue modes, and writes the task as JSON to the helper's standard input. It then runs the
 * helper under a mode-dependent timeout with capped output and decodes what it printed.
 * runtimePreflight calls runtimeCall in check mode after the pause and runtime-support checks.
 * executeRuntime calls it in a delivery mode and filters the answer through acceptedOutcome,
 * turning anything not accepted into an unknown outcome.
 */
#include "runtime/runtime_call.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/process.h"
#include "protocol/keys.h"
#include "runtime/gateway.h"

namespace bridge::runtime {

namespace {

// Output cap handed to runProcess. An answer that reaches it is marked truncated and rejected as
// runtime_response_unavailable, so a 70000-byte answer fails even with exit status 0.
constexpr std::size_t kHelperOutputLimit = 65536;
// Observe runs use this fixed limit instead of the configured agent timeout.
constexpr std::chrono::seconds kObserveTimeout{8};

// The runtimes runtimePreflight accepts. Any other runtime name in a work context gives
// runtime_unsupported before a helper is started.
constexpr std::array<std::string_view, 5> kHostedRuntimes = {kClaudeCode, kCodex, kHermes,
                                                             kDeepseekHarness, kOpencode};

Error responseUnavailable() {
  return Error("runtime_response_unavailable");
}

// Creates `dir` and its missing parents with mode 0700.
Error makeDirectories(const std::string& dir) {
  // An empty path means there is nothing to create.
  if (dir.empty())
    return {};
  struct stat st {};
  // An existing directory ends the recursion. An existing non-directory is reported as ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return Error::fromErrno("runtime_lock_invalid: " + dir, ENOTDIR);
  }
  // Parents are created first: for "/a/b/c" the call recurses on "/a/b" and then "/a". A slash at
  // index 0 stops the recursion, so the root itself is never passed to mkdir.
  std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirectories(dir.substr(0, slash)))
      return err;
  }
  // EEXIST is tolerated because another process may create the same directory between the stat and
  // the mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::fromErrno("runtime_lock_invalid: mkdir " + dir, errno);
  return {};
}

// Returns everything before the last slash: "/x/m.json" gives "/x", "m.json" gives "." and
// "/m.json" gives "/". The result is therefore never empty, which executionLockPath relies on when
// it reads back().
std::string directoryOf(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos)
    return ".";
  if (slash == 0)
    return "/";
  return std::string(path.substr(0, slash));
}

// The execution lock of one conversation, held while a delivery runs. Only its exclusive
// advisory lock counts; the file carries no data.
class ExecutionLock {
 public:
  enum class Outcome { kTaken, kBusy };

  ExecutionLock() = default;
  ExecutionLock(const ExecutionLock&) = delete;
  ExecutionLock& operator=(const ExecutionLock&) = delete;
  ~ExecutionLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

  // Creates the parent directories, then opens or creates the file without blocking and without
  // following a final symbolic link. It refuses anything but a regular file with no group or other
  // permission bits, then tries a non-blocking exclusive flock. A lock held elsewhere gives kBusy
  // rather than an error.
  Result<Outcome> take(const std::string& path) {
    if (Error err = makeDirectories(directoryOf(path)))
      return err;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
      // ELOOP: the name is a symbolic link, which is never followed.
      return Error::fromErrno("runtime_lock_invalid: open " + path, errno);
    }
    // Stored before the checks, so the destructor closes the descriptor even when a check below
    // returns an error.
    fd_ = fd;
    struct stat st {};
    // A file with mode 0644 fails here on the 077 mask.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0)
      return Error("runtime_lock_invalid");
    // An interrupted flock is retried. EWOULDBLOCK means another open file description holds the
    // lock.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR)
        continue;
      if (errno == EWOULDBLOCK)
        return Outcome::kBusy;
      return Error::fromErrno("runtime_lock_invalid: flock " + path, errno);
    }
    return Outcome::kTaken;
  }

 private:
  // -1 means there is nothing to unlock or close.
  int fd_ = -1;
};

std::chrono::steady_clock::duration helperTimeout(const storage::Config& cfg,
                                                  std::string_view mode) {
  if (mode == kModeObserve)
    return kObserveTimeout;
  return agentTimeout(cfg.timeout_seconds);
}

bool hostedRuntime(std::string_view runtime) {
  return std::find(kHostedRuntimes.begin(), kHostedRuntimes.end(), runtime) !=
         kHostedRuntimes.end();
}

// Without a work context, only the openclaw_paused flag counts. With one, an instance that has no
// entry in runtime_connection_hosts is never paused. An instance with an entry is paused unless
// the task's host is in its list: {"laptop"} pauses host "desktop", while {"laptop","desktop"}
// does not.
bool accessPaused(const storage::Config& cfg, const protocol::Task& task) {
  if (!task.workContext)
    return cfg.openclaw_paused;
  auto hosts = cfg.runtime_connection_hosts.find(task.workContext->instanceId);
  if (hosts == cfg.runtime_connection_hosts.end())
    return false;
  return std::find(hosts->second.begin(), hosts->second.end(), task.workContext->host) ==
         hosts->second.end();
}

// Whether an answer stands as the delivery's outcome (the acceptance table of a delivery).
bool acceptedOutcome(const RuntimeCallResult& call, bool enqueueOnly) {
  const RuntimeResult& r = call.result;
  switch (call.status) {
    case ExecutionStatus::kOk:
      // An ok answer stands only with no error code and exit code 0. An ok answer with exit_code
      // 3, or with an error "runtime_note", is not accepted.
      return r.error.empty() && r.exitCode == 0;
    case ExecutionStatus::kError:
    case ExecutionStatus::kWaitingUser:
      // Error and waiting-user answers must carry a code to stand.
      return !r.error.empty();
    case ExecutionStatus::kPending:
    case ExecutionStatus::kUnknown:
      // Pending or unknown stands only for an enqueue whose execution reference has exactly 64
      // characters. A 63-character reference, or the same answer from execute mode, is not
      // accepted.
      return enqueueOnly && r.executionRef.size() == 64;
    case ExecutionStatus::kDeferred:
      // Deferred stands only for the busy and waiting-user reasons. Any other code, such as
      // "runtime_tired", is not accepted.
      return r.error == kRuntimeBusy || r.error == kWaitingUser;
    case ExecutionStatus::kNone:
    case ExecutionStatus::kReady:
    case ExecutionStatus::kOther:
      // These statuses never stand as a delivery's outcome.
      break;
  }
  return false;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace

// The check is byte by byte, so any non-ASCII byte fails.
bool validRuntimeCode(std::string_view code) {
  if (code.empty() || code.size() > 100)
    return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// A manifest given without a directory, such as "manifest.json", gives
// "./sessions/<hash>.execution.lock".
std::string executionLockPath(std::string_view manifestPath, std::string_view conversationRef) {
  std::string dir = directoryOf(manifestPath);
  // Only "/" already ends in a slash, so no doubled slash is produced.
  if (dir.back() != '/')
    dir += '/';
  return dir + "sessions/" + protocol::Hash(conversationRef) + ".execution.lock";
}

Result<RuntimeResult> readRuntimeAnswer(std::string_view output) {
  RuntimeResult decoded;
  // Any decode failure is reported as runtime_response_unavailable, not as the decoder's own
  // error.
  if (json::decode(output, decoded))
    return responseUnavailable();
  // An empty error is allowed. A non-empty one must pass validRuntimeCode, so "Runtime_failed"
  // rejects the whole answer.
  if (!decoded.error.empty() && !validRuntimeCode(decoded.error))
    return responseUnavailable();
  return decoded;
}

std::string helperInput(const protocol::Task& task) {
  // Members go in the order context, id, message. A task without a work context sends a
  // default-constructed context.
  json::Value input = json::Value::record();
  input.members().push_back(
      {"context", json::toValue(task.workContext.value_or(protocol::WorkContext{}))});
  input.members().push_back({"id", json::Value::string(task.id)});
  input.members().push_back({"message", json::Value::string(task.message)});
  Result<std::string> text = json::write(input);
  // An empty string signals a write failure, and runtimeCall turns it into
  // runtime_response_unavailable.
  return text ? std::move(*text) : std::string();
}

RuntimeCallResult runtimeCall(const storage::Config& cfg, const Context& ctx, std::string_view mode,
                              const protocol::Task& task) {
  RuntimeCallResult out;
  if (!task.workContext) {
    out.error = Error(kInstanceUnavailable);
    return out;
  }
  const protocol::WorkContext& wc = *task.workContext;
  auto manifest = cfg.runtime_manifests.find(wc.instanceId);
  // All four settings must be present. Any missing one returns before a lock is taken or a process
  // is started.
  if (manifest == cfg.runtime_manifests.end() || manifest->second.empty() ||
      cfg.runtime_node.empty() || cfg.runtime_helper.empty()) {
    out.error = Error(kInstanceUnavailable);
    return out;
  }
  const std::string& manifestPath = manifest->second;

  // Declared at function scope so the lock stays held for the whole helper run and is released
  // when runtimeCall returns.
  ExecutionLock lock;
  // Check and observe run without the lock, so a delivery in progress never defers them.
  if (mode == kModeExecute || mode == kModeEnqueue) {
    Result<ExecutionLock::Outcome> taken =
        lock.take(executionLockPath(manifestPath, wc.conversationRef));
    if (!taken) {
      out.error = taken.error();
      return out;
    }
    // The helper is not started. The answer is built here, with status text from statusText so
    // that status and result.status agree.
    if (*taken == ExecutionLock::Outcome::kBusy) {
      out.status = ExecutionStatus::kDeferred;
      out.result.status = std::string(statusText(out.status));
      out.result.error = kRuntimeBusy;
      return out;
    }
  }

  std::string input = helperInput(task);
  if (input.empty()) {
    out.error = responseUnavailable();
    return out;
  }
  ProcessSpec spec;
  spec.executable = cfg.runtime_node;
  // The helper sees the script path, the mode and the manifest path as its arguments.
  spec.args = {cfg.runtime_helper, std::string(mode), manifestPath};
  spec.extraEnv = {"ELECTRON_RUN_AS_NODE=1"};
  spec.stdinData = std::move(input);
  // Observe gets 8 s; every other mode gets the timeout derived from timeout_seconds.
  Context runCtx = ctx.withTimeout(helperTimeout(cfg, mode));
  Result<ProcessResult> run = runProcess(runCtx, spec, kHelperOutputLimit);
  runCtx.cancel();
  // A failed start, such as a missing interpreter, or output that hit kHelperOutputLimit leaves
  // result at its default.
  if (!run || run->truncated) {
    out.error = responseUnavailable();
    return out;
  }
  Result<RuntimeResult> decoded = readRuntimeAnswer(run->output);
  if (!decoded) {
    out.error = decoded.error();
    return out;
  }
  out.result = std::move(*decoded);
  // The status is decoded from the answer's text. Text the bridge does not know maps through
  // executionStatus.
  out.status = executionStatus(out.result.status);
  // A check may exit non-zero and still answer. A run that had to be killed never counts as a
  // plain answer, whatever it printed: the process group was cut off mid-way.
  if ((run->exitCode != 0 && mode != kModeCheck) || run->contextEnded)
    out.error = Error(kOutcomeUnknown);
  return out;
}

// Checks run in this order: pause, then gateway routing, then runtime support, then the helper's
// check. An earlier refusal therefore starts no later step.
Error runtimePreflight(const storage::Config& cfg, bool& gatewayCLIReady, const Context& ctx,
                       const protocol::Task& task) {
  if (accessPaused(cfg, task))
    return Error("agent_access_paused");
  if (!task.workContext)
    return gatewayPreflight(cfg, gatewayCLIReady, ctx, task.targetSessionId, task.targetAgentId);
  if (!hostedRuntime(task.workContext->runtime))
    return Error("runtime_unsupported");
  RuntimeCallResult call = runtimeCall(cfg, ctx, kModeCheck, task);
  if (call.error)
    return call.error;
  // Only a ready status passes. A check that exited 1 with waiting_user comes back as that
  // answer's code.
  if (call.status == ExecutionStatus::kReady)
    return {};
  if (!call.result.error.empty())
    return Error(call.result.error);
  // A status that is not ready and has no code, such as "starting", gets this generic code.
  return Error("runtime_identity_unavailable");
}

// Wraps one delivery and always returns an outcome. Any failure is expressed as status kUnknown
// with execution_outcome_unknown rather than as a separate error.
GatewayExecution executeRuntime(const storage::Config& cfg, const Context& ctx,
                                const protocol::Task& task, bool enqueueOnly) {
  if (!task.workContext)
    return executeGateway(cfg, ctx, task);

  // The wall clock gives the reported start in Unix seconds. The steady clock measures the
  // duration independently of clock changes.
  auto wallStart = std::chrono::system_clock::now();
  auto start = std::chrono::steady_clock::now();
  RuntimeCallResult call = runtimeCall(cfg, ctx, enqueueOnly ? kModeEnqueue : kModeExecute, task);
  const RuntimeResult& r = call.result;
  const std::string& runtime = task.workContext->runtime;

  GatewayExecution outcome;
  outcome.status = call.status;
  outcome.error = r.error;
  outcome.exitCode = r.exitCode;
  // Without an answer there is no exit code to report.
  if (call.error && r == RuntimeResult{})
    outcome.exitCode = -1;
  outcome.started = unixSeconds(wallStart);
  outcome.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  // Permission tools are copied only for the kClaudeCode runtime waiting on the user. They are
  // kept even when the answer is then not accepted, as with waiting_user without a code.
  if (call.error.ok() && runtime == kClaudeCode && call.status == ExecutionStatus::kWaitingUser)
    outcome.permissionTools = r.permissionTools;
  // notStarted is copied only for kHermes error answers.
  if (call.error.ok() && runtime == kHermes && call.status == ExecutionStatus::kError)
    outcome.notStarted = r.notStarted;

  if (call.error.ok() && acceptedOutcome(call, enqueueOnly))
    return outcome;
  // An error or an answer that is not accepted becomes unknown, but exitCode, the timing and any
  // copied fields remain. An ok answer with exit_code 3 reports unknown with exitCode 3, and an
  // empty result with an error reports -1.
  outcome.status = ExecutionStatus::kUnknown;
  outcome.error = kOutcomeUnknown;
  return outcome;
}

}  // namespace bridge::runtime
