#pragma once

// Test support only (nothing in the bridge includes it): whole-file reads and writes, guards that
// change something of the test process for their life and put it back when they go (standard
// error captured into a file, environment variables set, a loopback port held), and a hand-moved
// clock that counts how often it was read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace bridge::testing {

// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Makes `content` the whole of `file` and gives the file `mode`; a mode that cannot be set fails
// the test.
inline void writeFile(const std::filesystem::path& file, const std::string& content, mode_t mode) {
  std::ofstream(file, std::ios::binary) << content;
  ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

// Sends what the process writes to standard error into a file while it lives (or until
// restore()), so that a test can read the progress lines the code under test wrote, or keep
// them out of the test log.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);  // what was written before belongs to the real standard error
    char name[] = "/tmp/bridge_stderr.XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // Gives standard error back; what was captured stays readable.
  void restore() {
    if (saved_ < 0)
      return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  // Everything written so far.
  std::string text() const { return readFile(path_); }

  // The lines written so far whose "module" and "status" are as given (empty: any); a line that
  // is not JSON fails the test.
  std::vector<json::Value> lines(std::string_view module = "", std::string_view status = "") const {
    return select(module, status, true);
  }

  // The same, passing over lines that are not JSON.
  std::vector<json::Value> readableLines(std::string_view module = "",
                                         std::string_view status = "") const {
    return select(module, status, false);
  }

 private:
  static bool matches(const json::Value& line, std::string_view key, std::string_view want) {
    const json::Value* value = line.find(key);
    return want.empty() || (value && value->text() == want);
  }

  std::vector<json::Value> select(std::string_view module, std::string_view status,
                                  bool unreadableFails) const {
    std::ifstream in(path_);
    std::vector<json::Value> out;
    for (std::string line; std::getline(in, line);) {
      Result<json::Value> parsed = json::parse(line);
      if (!parsed) {
        if (unreadableFails)
          ADD_FAILURE() << "not a JSON line: " << line;
        continue;
      }
      if (matches(*parsed, "module", module) && matches(*parsed, "status", status))
        out.push_back(*parsed);
    }
    return out;
  }

  int fd_ = -1, saved_ = -1;
  std::string path_;
};

// Sets exactly the given variables among `names` for its life (the others of `names` are
// cleared) and then restores all of `names` as they were.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::span<const char* const> names,
                    const std::map<std::string, std::string>& values)
      : names_(names) {
    for (const char* name : names_) {
      if (const char* old = std::getenv(name))
        saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values)
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const char* name : names_)
      ::unsetenv(name);
    for (const auto& [name, value] : saved_)
      ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::span<const char* const> names_;
  std::map<std::string, std::string> saved_;
};

// A loopback port held for its life: bound and listening but never accepting (a peer that
// stays silent), or bound only (a peer that refuses connections).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    if (listening)
      ::listen(fd_, 4);
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  ~LoopbackPort() { ::close(fd_); }

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A hand-moved clock (like ManualClock) that also counts its readings, so that a test knows when
// code that waits on it has taken the time it sleeps from.
class WatchedClock final : public Clock {
 public:
  explicit WatchedClock(SystemTime start) : now_(start) {}
  SystemTime now() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    read_.notify_all();
    return now_;
  }
  bool realTime() const override { return false; }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    notifyLocked();
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // True when the clock was read `count` times in all within `limit`.
  bool waitForReads(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, limit, [&] { return reads_ >= count; });
  }

 private:
  SystemTime now_;
  int reads_ = 0;
  std::condition_variable_any read_;
};

}  // namespace bridge::testing
