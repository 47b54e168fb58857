#pragma once

// Shared by the runtime tests: a bridge record whose OpenClaw command line and runtime helper are
// the simulators of tests/sim, run as real child processes from a private temporary directory.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "protocol/records.h"
#include "worker/bridge.h"

namespace bridge::runtime::testing {

namespace fs = std::filesystem;

inline fs::path simDirectory() {
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "tests" / "sim";
}

// The system's own interpreter: a version manager's shim on PATH would slow every call.
inline std::string pythonPath() {
  if (::access("/usr/bin/python3", X_OK) == 0)
    return "/usr/bin/python3";
  Result<std::string> found = lookPath("python3");
  return found ? *found : "python3";
}

inline void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One JSON value per non-empty line of a record file (none when the file does not exist). A
// simulator appends each line with one write while the test may be reading, so a last line
// without its newline is still being written and is left for the next read.
inline std::vector<json::Value> readRecords(const fs::path& path) {
  std::vector<json::Value> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (in.eof())
      break;
    if (line.empty())
      continue;
    Result<json::Value> value = json::parse(line);
    if (!value)
      throw std::runtime_error("bad record line: " + line);
    records.push_back(std::move(*value));
  }
  return records;
}

inline std::string textOf(const json::Value& record, std::string_view key) {
  const json::Value* member = record.find(key);
  return member && member->isString() ? member->text() : std::string();
}

inline bool hasItem(const json::Value& record, std::string_view key, std::string_view item) {
  const json::Value* list = record.find(key);
  if (!list || !list->isArray())
    return false;
  for (const json::Value& entry : list->items()) {
    if (entry.isString() && entry.text() == item)
      return true;
  }
  return false;
}

// True once `pid` no longer runs (gone, or a zombie waiting for its parent), waiting at most
// `limit`.
inline bool processGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) {
      std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
      std::size_t close = stat.rfind(')');
      gone = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }
    if (gone)
      return true;
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A private directory with the two simulators behind launchers, and a bridge record configured
// to use them. Each launcher is a shell script that points its simulator at this directory's
// script and record files and runs it with the system's Python.
class SimFixture {
 public:
  SimFixture() {
    char pattern[] = "/tmp/bridge_runtime_test.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directories(dir_ / "manifests");
    writeFile(manifest(), "{}");
    std::string python = pythonPath();
    writeFile(dir_ / "openclaw",
              "#!/bin/sh\n"
              "OPENCLAW_SIM_SCRIPT='" +
                  openclawScript().string() + "'\n" + "OPENCLAW_SIM_RECORD='" +
                  openclawRecord().string() + "'\n" +
                  "export OPENCLAW_SIM_SCRIPT OPENCLAW_SIM_RECORD\n"
                  "exec '" +
                  python + "' '" + (simDirectory() / "openclaw_sim.py").string() + "' \"$@\"\n",
              0700);
    writeFile(dir_ / "node",
              "#!/bin/sh\n"
              "RUNTIME_HELPER_SIM_SCRIPT='" +
                  helperScript().string() + "'\n" + "RUNTIME_HELPER_SIM_RECORD='" +
                  helperRecord().string() + "'\n" +
                  "export RUNTIME_HELPER_SIM_SCRIPT RUNTIME_HELPER_SIM_RECORD\n"
                  "exec '" +
                  python + "' \"$@\"\n",
              0700);
    openclaw("{}");
    helper("{}");

    storage::Config& cfg = bridge.cfg;
    cfg.url = "https://service.test";
    cfg.token = std::string(40, 't');
    cfg.openclaw_bin = (dir_ / "openclaw").string();
    cfg.runtime_node = (dir_ / "node").string();
    cfg.runtime_helper = (simDirectory() / "runtime_helper_sim.py").string();
    cfg.runtime_manifests["inst-1"] = manifest().string();
    cfg.poll_seconds = 30;
    cfg.timeout_seconds = 60;
  }
  ~SimFixture() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  SimFixture(const SimFixture&) = delete;
  SimFixture& operator=(const SimFixture&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path manifest() const { return dir_ / "manifests" / "inst-1.json"; }
  fs::path openclawScript() const { return dir_ / "openclaw.json"; }
  fs::path openclawRecord() const { return dir_ / "openclaw.jsonl"; }
  fs::path helperScript() const { return dir_ / "helper.json"; }
  fs::path helperRecord() const { return dir_ / "helper.jsonl"; }

  // Replaces a simulator's script (and starts its call counts afresh).
  void openclaw(const std::string& script) { writeScript(openclawScript(), script); }
  void helper(const std::string& script) { writeScript(helperScript(), script); }

  // The calls each simulator recorded (grandchild events left out).
  std::vector<json::Value> openclawCalls() const { return calls(openclawRecord()); }
  std::vector<json::Value> helperCalls() const { return calls(helperRecord()); }
  // The process ids of the grandchildren the simulators started.
  std::vector<pid_t> grandchildren() const {
    std::vector<pid_t> pids;
    for (const fs::path& file : {openclawRecord(), helperRecord()}) {
      for (const json::Value& record : readRecords(file)) {
        if (textOf(record, "event") == "grandchild")
          pids.push_back(static_cast<pid_t>(record.find("pid")->asInt64().value_or(0)));
      }
    }
    return pids;
  }

  Bridge bridge;
  // The OpenClaw gateway passed its preflight (as the executor keeps it).
  bool gatewayReady = false;

 private:
  static void writeScript(const fs::path& path, const std::string& script) {
    writeFile(path, script);
    std::error_code ignored;
    fs::remove(path.string() + ".calls", ignored);
  }

  static std::vector<json::Value> calls(const fs::path& file) {
    std::vector<json::Value> out;
    for (json::Value& record : readRecords(file)) {
      if (record.find("event") == nullptr)
        out.push_back(std::move(record));
    }
    return out;
  }

  fs::path dir_;
};

// A task for a desktop-hosted runtime on the fixture's instance.
inline protocol::Task runtimeTask(std::string runtime = "claude-code") {
  protocol::Task task;
  task.id = "task-1";
  task.message = "Please look at the review <b> & fix it";
  protocol::WorkContext wc;
  wc.runtime = std::move(runtime);
  wc.instanceId = "inst-1";
  wc.profile = "default";
  wc.conversationRef = "conv-1";
  wc.sessionRef = "sess-ref-1";
  wc.host = "desktop";
  task.workContext = wc;
  return task;
}

// A task for an OpenClaw session.
inline protocol::Task openclawTask() {
  protocol::Task task;
  task.id = "task-1";
  task.message = "Please look at the review";
  task.targetSessionId = "session-1";
  task.targetAgentId = "main";
  task.originId = "origin-1";
  return task;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace bridge::runtime::testing
