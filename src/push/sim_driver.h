/*
 * Starts the Python push simulator as a child process with its stdin and stdout on pipes, then
 * talks to it in newline-ended JSON. start reads one ready line carrying the ports and the CA
 * file. Each command writes one line and takes the next line back as its answer, so answers are
 * paired with commands only by order. Bytes read past a line wait in buffer_ for the next read.
 * stop, also run by the destructor, closes the command pipe, waits for the child, kills it after 5
 * s and removes the temporary directory; the accessors hold 0 or empty until start succeeds.
 */
#pragma once

// For the push tests only: runs tests/sim/push_sim.py in its command mode (an HTTPS server with
// the push ticket and the WebSocket endpoint, a CONNECT proxy in front of it and one that
// refuses every tunnel) and talks to it one JSON line at a time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"

// The process environment, which start copies into the child's environment with PYTHONPATH
// replaced.
extern char** environ;

namespace bridge::push::testing {

// Owns one child process, the parent's two pipe ends and the temporary directory made by start.
class PushSimDriver {
 public:
  PushSimDriver() = default;
  // Copying is deleted because stop releases the process, descriptors and directory; two copies
  // would close and delete them twice.
  PushSimDriver(const PushSimDriver&) = delete;
  PushSimDriver& operator=(const PushSimDriver&) = delete;
  ~PushSimDriver() { stop(); }

  // Starts the simulator; the server certificate also names `extraNames`.
  bool start(std::string& problem, const std::vector<std::string>& extraNames = {}) {
    // mkdtemp replaces the XXXXXX in place, so pattern then names the created directory, which is
    // passed to the simulator and removed by stop.
    char pattern[] = "/tmp/bridge_push_sim.XXXXXX";
    if (!mkdtemp(pattern)) {
      problem = "mkdtemp failed";
      return false;
    }
    dir_ = pattern;
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's ends out of the child, and dup2 puts only in[0] and out[1] on
    // its stdin and stdout. So once the parent closes its write end the child reads end of input,
    // and once the child exits the parent reads end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      problem = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> envText;
    // Any inherited PYTHONPATH is dropped and replaced by the tests directory, found three levels
    // above this header's path as __FILE__ records it, so that -m sim.push_sim is found there.
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("PYTHONPATH="))
        envText.emplace_back(entry);
    }
    std::filesystem::path tests =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tests";
    envText.push_back("PYTHONPATH=" + tests.string());
    envText.push_back("PYTHONDONTWRITEBYTECODE=1");
    std::vector<char*> envp;
    // These char pointers point into envText and args, which must stay alive until posix_spawnp
    // returns.
    for (std::string& entry : envText)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"python3", "-m", "sim.push_sim", "serve", dir_.string()};
    args.insert(args.end(), extraNames.begin(), extraNames.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawnp searches PATH for python3 and reports failure through its return value, not
    // errno.
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed in the parent whether or not the spawn succeeded; the parent's
    // ends are kept so that stop can close them.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      problem = "cannot start python3";
      return false;
    }
    std::string line;
    // The ready line may take up to 30 s. On any failure from here on, pid_, the descriptors and
    // dir_ are set, so stop, through the destructor, still cleans them up.
    if (!readLine(line, std::chrono::seconds(30))) {
      problem = "the push simulator did not start";
      return false;
    }
    Result<json::Value> ready = json::parse(line);
    if (!ready || !ready->isObject()) {
      problem = "the push simulator said: " + line;
      return false;
    }
    // A missing or non-integer port becomes 0 through number; a missing ca member leaves caFile
    // empty.
    port_ = number(*ready, "port");
    proxyPort_ = number(*ready, "proxy_port");
    refusingProxyPort_ = number(*ready, "refusing_proxy_port");
    const json::Value* ca = ready->find("ca");
    ca_ = ca ? ca->text() : "";
    return true;
  }

  void stop() {
    // Closing the command pipe first gives the simulator end of input before the wait, which
    // checks every 20 ms and ends in SIGKILL after 5 s.
    if (stdin_ >= 0)
      close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Each member is reset once released, so a second stop, such as the destructor's after an
      // explicit stop, does nothing.
      pid_ = -1;
    }
    if (stdout_ >= 0)
      close(stdout_);
    stdout_ = -1;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  // Sends one command (a JSON object as text) and returns the answer; an answer with "error"
  // or no answer within 20 s comes back as an object holding "error".
  json::Value command(const std::string& commandJson) {
    std::string line = commandJson + "\n";
    // A short write counts as failure and is not retried.
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return failed("cannot write to the simulator");
    std::string answer;
    if (!readLine(answer, std::chrono::seconds(20)))
      return failed("the simulator did not answer " + commandJson);
    Result<json::Value> parsed = json::parse(answer);
    if (!parsed || !parsed->isObject())
      return failed("unreadable answer: " + answer);
    return *parsed;
  }

  // The command's answer, or "" when it failed; `error` gets the failure text.
  static std::string errorOf(const json::Value& answer) {
    // Returns the text of the answer's error member, or empty when it has none, so an empty result
    // means the command succeeded.
    const json::Value* error = answer.find("error");
    return error ? error->text() : "";
  }

  int port() const { return port_; }
  int proxyPort() const { return proxyPort_; }
  int refusingProxyPort() const { return refusingProxyPort_; }
  const std::string& caFile() const { return ca_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  // Example: {"port": 8443} gives 8443. An absent key, or a value from which asInt64 gives
  // nothing, yields 0.
  static int number(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value && value->asInt64() ? static_cast<int>(*value->asInt64()) : 0;
  }

  static json::Value failed(std::string text) {
    json::Value out = json::Value::map();
    out.set("error", json::Value::string(std::move(text)));
    return out;
  }

  // Waits for one full line against a single deadline that covers all reads. For buffer_ "a\nb" it
  // returns "a" and leaves "b". A timeout, a poll error, end of file or a read error returns false
  // and keeps any partial line in buffer_.
  bool readLine(std::string& line, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    line.clear();
    for (;;) {
      std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0)
        return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  // Bytes read past the last returned newline, consumed by the next readLine.
  std::string buffer_;
  int port_ = 0;
  int proxyPort_ = 0;
  int refusingProxyPort_ = 0;
  std::string ca_;
};

}  // namespace bridge::push::testing
