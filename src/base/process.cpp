#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>
#include <system_error>

#include "base/platform.h"
#include "base/thread.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#else
extern char** environ;
#endif

namespace bridge {

namespace {

// ---- Platform differences, each in one place ----------------------------------------------

char** processEnvironment() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

// A pipe whose both ends are close-on-exec.
int makePipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0)
    return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
  }
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

// Makes sure the child inherits nothing but the descriptors set up by the file actions, even a
// descriptor that some library opened without close-on-exec.
int limitInheritedDescriptors(short& flags, posix_spawn_file_actions_t* actions) {
#if defined(__APPLE__)
  (void)actions;
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)flags;
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  // Every descriptor the bridge opens is close-on-exec; nothing more can be done here.
  (void)flags;
  (void)actions;
  return 0;
#endif
}

// The set of signals whose disposition the child resets to the default. glibc's sigfillset
// leaves out the C library's two internal signals, and its posix_spawn then leaves those ignored
// in the child (where the ignoring survives exec); setting every bit resets them as well. They
// stay blocked in the child until exec, so the default action cannot strike before.
void everySignal(sigset_t* set) {
#if defined(__GLIBC__)
  std::memset(set, 0xff, sizeof *set);
#else
  sigfillset(set);
#endif
  sigdelset(set, SIGKILL);
  sigdelset(set, SIGSTOP);
}

// Writing into a pipe whose reader is gone must give EPIPE, never a SIGPIPE that ends the bridge.
// The I/O thread blocks SIGPIPE for itself; a signal left pending by a failed write is taken away
// again (Linux) or never raised for the descriptor (macOS).
void blockPipeSignalInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void noPipeSignalFor(int fd) {
#if defined(F_SETNOSIGPIPE)
  ::fcntl(fd, F_SETNOSIGPIPE, 1);
#else
  (void)fd;
#endif
}

// ---- Helpers ----------------------------------------------------------------------------------

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

Error notFound(std::string_view name) {
  return Error::wrap("executable_not_found: " + std::string(name), executableNotFound());
}

bool hasPivrexPrefix(std::string_view entry) {
  return entry.substr(0, 7) == "PIVREX_";
}

std::string_view entryName(std::string_view entry) {
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

// agentEnvironment() with the extra entries; an extra entry replaces an inherited one of the
// same name, so the child sees exactly one value.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (std::string& entry : agentEnvironment()) {
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
      return entryName(e) == entryName(entry);
    });
    if (!replaced)
      env.push_back(std::move(entry));
  }
  for (const std::string& entry : extra) {
    if (!hasPivrexPrefix(entry))
      env.push_back(entry);
  }
  return env;
}

void closeFd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0)
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Moves a descriptor out of the range 0..2, so that the child's dup2 steps cannot overwrite one
// pipe end with another when this process runs with a standard descriptor closed.
int liftAboveStandard(int& fd) {
  if (fd > 2)
    return 0;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0)
    return errno;
  ::close(fd);
  fd = lifted;
  return 0;
}

Error startFailed(Error cause) {
  std::string text = "process_start_failed: " + cause.text();
  return Error::wrap(std::move(text), std::move(cause));
}

Error startFailedErrno(std::string_view what, int err) {
  return startFailed(Error::fromErrno(what, err));
}

}  // namespace

// ---- Executable search and environment -------------------------------------------------------

const Error& executableNotFound() {
  static const Error error("executable_not_found");
  return error;
}

Result<std::string> lookPath(std::string_view name) {
  if (name.empty())
    return notFound(name);
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path))
      return path;
    return notFound(name);
  }
  const char* pathVar = std::getenv("PATH");
  if (pathVar == nullptr)
    return notFound(name);
  std::string_view dirs = pathVar;
  for (;;) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries (and the empty one) name the current directory; a program found there
    // is not what the user installed, so they are skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/')
        candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate))
        return candidate;
    }
    if (colon == std::string_view::npos)
      break;
    dirs.remove_prefix(colon + 1);
  }
  return notFound(name);
}

std::vector<std::string> agentEnvironment() {
  std::vector<std::string> env;
  for (char** entry = processEnvironment(); entry && *entry; ++entry) {
    if (!hasPivrexPrefix(*entry))
      env.emplace_back(*entry);
  }
  return env;
}

// ---- Bounded output ----------------------------------------------------------------------------

std::size_t BoundedOutput::write(std::string_view data) {
  std::lock_guard lock(mutex_);
  std::size_t room = limit_ > buffer_.size() ? limit_ - buffer_.size() : 0;
  if (data.size() > room) {
    buffer_.append(data.substr(0, room));
    truncated_ = true;
  } else {
    buffer_.append(data);
  }
  return data.size();
}

std::string BoundedOutput::text() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}

std::size_t BoundedOutput::size() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

bool BoundedOutput::truncated() const {
  std::lock_guard lock(mutex_);
  return truncated_;
}

std::string BoundedOutput::take() {
  std::lock_guard lock(mutex_);
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

// ---- Child process -------------------------------------------------------------------------

struct ChildProcess::Impl {
  pid_t pid = -1;
  int outFd = -1;     // read end of the child's standard output (non-blocking)
  int inFd = -1;      // write end of the child's standard input (non-blocking)
  int wakeRead = -1;  // wakes the I/O thread when the process ended or copying must stop
  int wakeWrite = -1;
  std::string stdinData;
  OutputSink sink;

  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> endedAt;  // guarded by mutex
  bool stopCopying = false;                                      // guarded by mutex

  std::atomic<bool> contextEnded{false};
  bool waited = false;
  bool reaped = false;
  ProcessExit exit;
  Thread io;

  ~Impl() {
    if (io.joinable())
      stopIo();
    closeFd(outFd);
    closeFd(inFd);
    closeFd(wakeRead);
    closeFd(wakeWrite);
  }

  void wakeIo() {
    char byte = 1;
    // A full wake pipe already holds a wake-up; nothing is lost.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
  }

  void drainWake() {
    char buf[64];
    while (::read(wakeRead, buf, sizeof buf) > 0) {
    }
  }

  // The group id equals the process id. It stays reserved while the leader is unreaped, so the
  // signal cannot reach an unrelated group.
  void killGroup() {
    if (!reaped)
      ::kill(-pid, SIGKILL);
  }

  // Waits for the process to end without reaping it; returns its exit code (-1 for a signal).
  int waitForEnd() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR)
        return -1;
    }
    return info.si_code == CLD_EXITED ? info.si_status : -1;
  }

  void markEnded() {
    {
      std::lock_guard lock(mutex);
      if (!endedAt)
        endedAt = std::chrono::steady_clock::now();
    }
    wakeIo();
  }

  void stopIo() {
    {
      std::lock_guard lock(mutex);
      stopCopying = true;
    }
    wakeIo();
    if (io.joinable())
      io.join();
  }

  void reap() {
    if (reaped)
      return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }

  void deliver(std::string_view chunk, bool& sinkFailed) {
    if (sinkFailed || !sink)
      return;
    try {
      sink(chunk);
    } catch (...) {
      // A sink that throws gets nothing more; the pipe is still drained.
      sinkFailed = true;
    }
  }

  // Copies standard output to the sink and feeds standard input, until the output ends, the
  // grace after the process's end runs out, or copying is stopped.
  void ioLoop() {
    blockPipeSignalInThisThread();
    std::string buf(65536, '\0');
    std::size_t written = 0;
    bool sinkFailed = false;
    while (outFd >= 0 || inFd >= 0) {
      int timeoutMs = -1;
      {
        std::lock_guard lock(mutex);
        if (stopCopying)
          break;
        if (endedAt) {
          auto left = *endedAt + kProcessOutputGrace - std::chrono::steady_clock::now();
          if (left <= std::chrono::steady_clock::duration::zero())
            break;
          timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
      }
      pollfd fds[3];
      nfds_t count = 0;
      fds[count++] = {wakeRead, POLLIN, 0};
      int outIdx = -1;
      int inIdx = -1;
      if (outFd >= 0) {
        outIdx = static_cast<int>(count);
        fds[count++] = {outFd, POLLIN, 0};
      }
      if (inFd >= 0) {
        inIdx = static_cast<int>(count);
        fds[count++] = {inFd, POLLOUT, 0};
      }
      int ready = ::poll(fds, count, timeoutMs);
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      if (fds[0].revents != 0)
        drainWake();
      if (outIdx >= 0 && fds[outIdx].revents != 0) {
        ssize_t got = ::read(outFd, buf.data(), buf.size());
        if (got > 0) {
          deliver(std::string_view(buf.data(), static_cast<std::size_t>(got)), sinkFailed);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          closeFd(outFd);
        }
      }
      if (inIdx >= 0 && fds[inIdx].revents != 0) {
        std::size_t chunk = std::min<std::size_t>(stdinData.size() - written, 65536);
        ssize_t put = ::write(inFd, stdinData.data() + written, chunk);
        if (put > 0) {
          written += static_cast<std::size_t>(put);
          if (written == stdinData.size())
            closeFd(inFd);
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          // The child closed its standard input; what it did not read is dropped.
          discardPendingPipeSignal();
          closeFd(inFd);
        }
      }
    }
    closeFd(inFd);
    closeFd(outFd);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_ || impl_->waited)
    return;
  impl_->killGroup();
  impl_->stopIo();
  impl_->waitForEnd();
  impl_->reap();
}

pid_t ChildProcess::pid() const {
  return impl_->pid;
}

Result<ChildProcess> ChildProcess::start(const ProcessSpec& spec, OutputSink sink) {
  std::string path = spec.executable;
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = lookPath(path);
    if (!found)
      return startFailed(found.error());
    path = std::move(found.value());
  }

  std::vector<std::string> env = childEnvironment(spec.extraEnv);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  args.push_back(spec.executable);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  impl->stdinData = spec.stdinData;
  impl->sink = std::move(sink);

  // Child ends of the pipes, closed in this process once the child has them.
  int childIn = -1;
  int childOut = -1;
  struct ChildEnds {
    int& in;
    int& out;
    ~ChildEnds() {
      closeFd(in);
      closeFd(out);
    }
  } childEnds{childIn, childOut};

  int fds[2];
  if (int err = makePipe(fds))
    return startFailedErrno("pipe", err);
  childIn = fds[0];
  impl->inFd = fds[1];
  if (int err = makePipe(fds))
    return startFailedErrno("pipe", err);
  impl->outFd = fds[0];
  childOut = fds[1];
  if (int err = makePipe(fds))
    return startFailedErrno("pipe", err);
  impl->wakeRead = fds[0];
  impl->wakeWrite = fds[1];
  for (int* fd : {&childIn, &childOut, &impl->inFd, &impl->outFd}) {
    if (int err = liftAboveStandard(*fd))
      return startFailedErrno("fcntl", err);
  }
  setNonBlocking(impl->inFd);
  setNonBlocking(impl->outFd);
  setNonBlocking(impl->wakeRead);
  setNonBlocking(impl->wakeWrite);
  noPipeSignalFor(impl->inFd);

  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions))
    return startFailedErrno("posix_spawn_file_actions_init", err);
  posix_spawnattr_t attr;
  if (int err = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return startFailedErrno("posix_spawnattr_init", err);
  }
  struct SpawnSetup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~SpawnSetup() {
      ::posix_spawn_file_actions_destroy(actions);
      ::posix_spawnattr_destroy(attr);
    }
  } setup{&actions, &attr};

  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  sigset_t allSignals;
  everySignal(&allSignals);
  int err = ::posix_spawn_file_actions_adddup2(&actions, childIn, 0);
  if (!err)
    err = ::posix_spawn_file_actions_adddup2(&actions, childOut, 1);
  if (!err)
    err = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!err)
    err = limitInheritedDescriptors(flags, &actions);
  if (!err)
    err = ::posix_spawnattr_setpgroup(&attr, 0);
  if (!err)
    err = ::posix_spawnattr_setsigmask(&attr, &emptyMask);
  if (!err)
    err = ::posix_spawnattr_setsigdefault(&attr, &allSignals);
  if (!err)
    err = ::posix_spawnattr_setflags(&attr, flags);
  if (err)
    return startFailedErrno("posix_spawn setup", err);

  pid_t pid = -1;
  err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (err)
    return startFailedErrno("posix_spawn " + path, err);
  impl->pid = pid;
  closeFd(childIn);
  closeFd(childOut);
  if (impl->stdinData.empty())
    closeFd(impl->inFd);

  Impl* self = impl.get();
  try {
    impl->io = Thread([self] { self->ioLoop(); });
  } catch (const std::system_error& e) {
    self->killGroup();
    self->waitForEnd();
    self->reap();
    self->waited = true;
    return startFailed(Error::fromErrno("starting the output thread", e.code().value()));
  }
  return ChildProcess(std::move(impl));
}

ProcessExit ChildProcess::wait(const Context& ctx) {
  Impl& self = *impl_;
  if (self.waited)
    return self.exit;
  int code;
  {
    // Registered until the output is copied: a context that ends during the grace still kills
    // whatever is left of the group. The leader is not reaped before this callback is gone.
    std::stop_callback onEnd(ctx.stopToken(), [&self] {
      self.contextEnded = true;
      self.killGroup();
    });
    code = self.waitForEnd();
    self.markEnded();
    if (self.io.joinable())
      self.io.join();
  }
  self.reap();
  self.exit.exitCode = code;
  self.exit.contextEnded = self.contextEnded.load();
  self.waited = true;
  return self.exit;
}

// ---- Whole runs --------------------------------------------------------------------------------

Result<ProcessResult> runProcess(const Context& ctx, const ProcessSpec& spec,
                                 std::size_t outputLimit) {
  // A context that already ended starts nothing.
  if (Error err = ctx.err())
    return startFailed(err);
  BoundedOutput output(outputLimit);
  Result<ChildProcess> child =
      ChildProcess::start(spec, [&output](std::string_view chunk) { output.write(chunk); });
  if (!child)
    return child.error();
  ProcessExit exit = child->wait(ctx);
  ProcessResult result;
  result.exitCode = exit.exitCode;
  result.truncated = output.truncated();
  result.output = output.take();
  result.contextEnded = exit.contextEnded;
  return result;
}

}  // namespace bridge
