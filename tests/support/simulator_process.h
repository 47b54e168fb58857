#pragma once

// Test and benchmark support only: runs one of the Python simulators of tests/sim as a child
// process. The child is python3 with PYTHONPATH at tests/, so that `-m sim.<name>` and
// `from sim import ...` resolve, and without bytecode files written into the tree. Its standard
// input and output are pipes to this process: the simulators announce themselves with one line on
// standard output, some answer one line per command line, and all of them serve until their
// standard input closes. Each gets a temporary directory of its own for certificates, logs and
// sockets.
//
// It starts the child with its own posix_spawn rather than the bridge's ChildProcess, because
// that layer is shaped for agents and deliberately cannot do this: it writes a fixed input and
// closes standard input at once (an agent must never wait for input), drains standard output on
// its own thread, and runs the child in a process group that it kills when the run ends. A
// simulator instead takes command lines on a standard input that stays open for its whole life,
// answers them line by line to a caller that reads when it chooses, and ends when that input
// closes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/platform.h"

extern char** environ;

namespace bridge::testing {

// A file descriptor closed when its owner goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends are close-on-exec, so that only the child they are handed to inherits them.
struct Pipe {
  OwnedFd read, write;

  static Result<Pipe> open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return Error::fromErrno("pipe", errno);
    return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
  }
};

// A new directory /tmp/<prefix>.XXXXXX, removed with all it holds when its owner goes.
class TempDirectory {
 public:
  explicit TempDirectory(std::string_view prefix) {
    std::string pattern = "/tmp/" + std::string(prefix) + ".XXXXXX";
    if (::mkdtemp(pattern.data()))
      path_ = pattern;
    else
      error_ = errno;
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }

  // Empty when the directory could not be made; error() then tells why.
  const std::filesystem::path& path() const { return path_; }
  Error error() const { return path_.empty() ? Error::fromErrno("mkdtemp", error_) : Error(); }

 private:
  std::filesystem::path path_;
  int error_ = 0;
};

// One simulator: the child process, the pipes to it and its temporary directory.
class SimulatorProcess {
 public:
  // The temporary directory (/tmp/<prefix>.XXXXXX) is made at once, so that the caller can name
  // it in the simulator's arguments.
  explicit SimulatorProcess(std::string_view prefix) : dir_(prefix) {}
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;
  ~SimulatorProcess() { stop(); }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs `python3 args...`. It does not wait for the simulator to be ready: its first line
  // (readLine) says that.
  Error start(const std::vector<std::string>& args) {
    if (dir().empty())
      return dir_.error();
    Result<Pipe> in = Pipe::open();
    if (!in)
      return in.error();
    Result<Pipe> out = Pipe::open();
    if (!out)
      return out.error();
    if (Error err = spawn(args, in->read.get(), out->write.get()))
      return err;
    stdin_ = std::move(in->write);
    stdout_ = std::move(out->read);
    return {};
  }

  // Sends one line (a command, for the simulators that take them).
  Error writeLine(std::string_view line) {
    return writeAll(stdin_.get(), std::string(line) + "\n", "the simulator's standard input");
  }

  // The next line the simulator writes, without its newline.
  Result<std::string> readLine(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      if (Error err = readMore(until, limit))
        return err;
    }
  }

  // The next line, which must be a JSON object.
  Result<json::Value> readObject(std::chrono::milliseconds limit) {
    Result<std::string> line = readLine(limit);
    if (!line)
      return line.error();
    Result<json::Value> parsed = json::parse(*line);
    if (!parsed || !parsed->isObject())
      return Error("the simulator wrote no JSON object: " + *line);
    return parsed;
  }

  // Closes the simulator's standard input, which ends it, and reaps it; one that is still
  // running after kStopGrace is killed. The directory stays until this object goes.
  void stop() {
    stdin_.reset();
    if (pid_ > 0)
      reap();
    pid_ = -1;
    stdout_.reset();
    buffer_.clear();
  }

 private:
  static constexpr std::chrono::seconds kStopGrace{5};

  // This process's environment with PYTHONPATH and PYTHONDONTWRITEBYTECODE set for the
  // simulators (replacing inherited values, so that each name stands once).
  static std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("PYTHONPATH=") && !entry.starts_with("PYTHONDONTWRITEBYTECODE="))
        env.emplace_back(entry);
    }
    // This file is <repo>/tests/support/simulator_process.h; the simulators live in
    // <repo>/tests/sim.
    std::filesystem::path repo =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    env.push_back("PYTHONPATH=" + (repo / "tests").string());
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    return env;
  }

  // The null-terminated pointer array that exec wants; the strings must outlive it.
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
      out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  // The file actions that put the two pipe ends on the child's standard input and output.
  class Redirection {
   public:
    Redirection(int childIn, int childOut) {
      posix_spawn_file_actions_init(&actions_);
      posix_spawn_file_actions_adddup2(&actions_, childIn, STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions_, childOut, STDOUT_FILENO);
    }
    Redirection(const Redirection&) = delete;
    Redirection& operator=(const Redirection&) = delete;
    ~Redirection() { posix_spawn_file_actions_destroy(&actions_); }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

   private:
    posix_spawn_file_actions_t actions_;
  };

  Error spawn(const std::vector<std::string>& args, int childIn, int childOut) {
    std::vector<std::string> argText{"python3"};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<std::string> envText = environment();
    std::vector<char*> argv = pointers(argText), envp = pointers(envText);
    Redirection redirection(childIn, childOut);
    int rc = ::posix_spawnp(&pid_, "python3", redirection.get(), nullptr, argv.data(), envp.data());
    if (rc == 0)
      return {};
    pid_ = -1;
    return Error::fromErrno("spawn python3", rc);
  }

  // Appends what the simulator wrote to the buffer, waiting until `until` for it.
  Error readMore(std::chrono::steady_clock::time_point until, std::chrono::milliseconds limit) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{stdout_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return Error("the simulator wrote no line within " + std::to_string(limit.count()) + " ms");
    char chunk[4096];
    ssize_t n = ::read(stdout_.get(), chunk, sizeof chunk);
    if (n <= 0)
      return Error("the simulator's output ended");
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return {};
  }

  void reap() {
    auto until = std::chrono::steady_clock::now() + kStopGrace;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  TempDirectory dir_;
  OwnedFd stdin_, stdout_;
  pid_t pid_ = -1;
  std::string buffer_;
};

}  // namespace bridge::testing
