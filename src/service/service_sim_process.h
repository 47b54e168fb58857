/*
 * Runs the simulator as a child process and drives it through HTTP calls to its control address.
 * start spawns python3 with piped standard input and output, reads one JSON line giving the
 * service URL, control URL, CA certificate path and log path, and keeps the input pipe open. stop
 * closes that pipe, waits up to 5 s before killing the child, and removes the temporary directory;
 * the destructor calls it. script, addTasks, reset and requests all go through control, so they
 * need a successful start to have set the control URL.
 */
#pragma once

// Test and benchmark support only (nothing in the bridge includes it): runs the collaboration
// service simulator (tests/sim/service_sim.py) as a child process and scripts it through its
// control endpoint.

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

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/url.h"

// The process environment, copied into the child's environment except for PYTHONPATH.
extern char** environ;

namespace bridge::service::testing {

class ServiceSimProcess {
 public:
  ServiceSimProcess() = default;
  // Not copyable: the object owns a child pid, a pipe descriptor and a directory, each released
  // once by stop.
  ServiceSimProcess(const ServiceSimProcess&) = delete;
  ServiceSimProcess& operator=(const ServiceSimProcess&) = delete;
  ~ServiceSimProcess() { stop(); }

  // Starts the simulator in a new temporary directory and waits (at most 30 s) for its
  // address line. `extraArgs` go to the simulator's command line (e.g. "--token", "t").
  Error start(const std::vector<std::string>& extraArgs = {}) {
    char pattern[] = "/tmp/bridge_service_sim.XXXXXX";
    if (!::mkdtemp(pattern))
      return Error::fromErrno("mkdtemp", errno);
    dir_ = pattern;

    // in feeds the child's standard input and out carries its standard output; O_CLOEXEC keeps the
    // parent's other ends out of the child, while dup2 onto 0 and 1 gives the child inheritable
    // copies.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      return Error::fromErrno("pipe", errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return Error::fromErrno("pipe", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    // PYTHONPATH is replaced by the tests directory, so that -m sim.service_sim resolves there,
    // and bytecode writing is turned off.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("PYTHONPATH="))
        envText.emplace_back(entry);
    }
    // Three levels above this header's path as the compiler saw it in __FILE__, so it depends on
    // where the build found the header.
    std::filesystem::path tests =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tests";
    envText.push_back("PYTHONPATH=" + tests.string());
    envText.push_back("PYTHONDONTWRITEBYTECODE=1");
    std::vector<char*> envp;
    for (std::string& entry : envText)
      envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> args{"python3", "-m", "sim.service_sim", (dir_ / "sim").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawnp returns its error number instead of setting errno, hence rc goes to fromErrno.
    int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Kept even when the spawn fails; stop closes it. While it stays open the child sees no end of
    // input.
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return Error::fromErrno("spawn python3", rc);
    }
    std::string line;
    // Only the first line is read, then the read end is closed; the simulator must print its
    // address line within 30 s.
    bool ok = readLine(out[0], line, std::chrono::seconds(30));
    ::close(out[0]);
    if (!ok)
      return Error("service simulator did not start");
    Result<json::Value> info = json::parse(line);
    // The line must be a JSON object; missing or non-string members become empty strings.
    if (!info || !info->isObject())
      return Error("service simulator: bad address line: " + line);
    auto text = [&](const char* key) {
      const json::Value* v = info->find(key);
      return v && v->isString() ? v->text() : std::string();
    };
    url_ = text("url");
    control_ = text("control");
    caCert_ = text("ca_cert");
    log_ = text("log");
    return {};
  }

  // Ends the simulator (closing its standard input, then SIGKILL after 5 s) and removes the
  // temporary directory.
  void stop() {
    if (stdin_ >= 0)
      ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // WNOHANG returns 0 while the child still runs; it is polled every 20 ms until the 5 s
      // limit, then killed and reaped.
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
    if (!dir_.empty()) {
      // Errors while removing are ignored, so stop never fails and can run again with nothing left
      // to do.
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

  const std::string& url() const { return url_; }
  const std::string& caCert() const { return caCert_; }
  const std::string& logPath() const { return log_; }
  // Empty when the URL does not parse, for example before start has succeeded.
  std::string port() const {
    Result<ParsedURL> parsed = parseURL(url_);
    return parsed ? parsed->port : "";
  }

  // Adds a script: `answersJSON` is a JSON array of answers (see service_sim.py).
  Error script(std::string_view path, std::string_view answersJSON, std::string_view method = "",
               int times = 0) {
    // Builds the control body by hand; method and times are added only when given, with times only
    // when positive.
    std::string body = "{\"path\":";
    json::appendQuoted(body, path);
    body += ",\"answers\":" + std::string(answersJSON);
    if (!method.empty()) {
      body += ",\"method\":";
      json::appendQuoted(body, method);
    }
    if (times > 0)
      body += ",\"times\":" + std::to_string(times);
    body += "}";
    return control("POST", "/script", body).error();
  }

  Error addTasks(std::string_view tasksJSON) {
    return control("POST", "/tasks", "{\"tasks\":" + std::string(tasksJSON) + "}").error();
  }

  Error reset() { return control("POST", "/reset", "{}").error(); }

  // The recorded requests whose path matches `pathPattern` (fnmatch; empty for all), waiting
  // at most `waitMs` for `count` of them.
  Result<std::vector<json::Value>> requests(std::string_view pathPattern = "", int count = 0,
                                            int waitMs = 0) {
    // count and wait_ms are always sent, 0 when the caller gives none; the path filter is
    // query-encoded.
    std::string target =
        "/requests?count=" + std::to_string(count) + "&wait_ms=" + std::to_string(waitMs);
    if (!pathPattern.empty())
      target += "&" + encodeQuery({{"path", std::string(pathPattern)}});
    Result<json::Value> answer = control("GET", target, "");
    if (!answer)
      return answer.error();
    const json::Value* list = answer->find("requests");
    if (!list || !list->isArray())
      return Error("service simulator: bad /requests answer");
    return list->items();
  }

 private:
  // Sends to the control URL plus target; any status other than 200 becomes an Error carrying the
  // answer body, and a 200 body must parse as JSON.
  Result<json::Value> control(std::string_view method, std::string_view target, std::string body) {
    HttpRequest req;
    req.method = std::string(method);
    req.url = control_ + std::string(target);
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
    Result<HttpResponse> answer = controlClient_.send(Context::background(), req);
    if (!answer)
      return answer.error();
    if (answer->status != 200)
      return Error("service simulator control: " + answer->body);
    return json::parse(answer->body);
  }

  // Reads one byte per call so nothing past the newline is consumed. Returns false on timeout,
  // poll failure or end of input; the newline is not kept.
  static bool readLine(int fd, std::string& line, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
      char c;
      if (::read(fd, &c, 1) != 1)
        return false;
      if (c == '\n')
        return true;
      line += c;
    }
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_, control_, caCert_, log_;
  // A client separate from the bridge's own, with its own 30 s setting, used only for control
  // calls.
  HttpClient controlClient_{std::chrono::seconds(30)};
};

}  // namespace bridge::service::testing
