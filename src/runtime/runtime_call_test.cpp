/*
 * Tests the runtime call layer against a simulated helper from SimFixture, which records each
 * helper invocation and follows a JSON script keyed by mode. Each case builds a fresh fixture,
 * scripts the helper's step for one mode, and calls runtimeCall, runtimePreflight or
 * executeRuntime. It then checks the error text, the decoded answer and how many helper calls were
 * recorded. HeldLock and lockFree act as another process holding or probing the conversation's
 * flock. They let tests see whether a delivery is deferred and whether the lock outlives a call.
 * Timing constants leave wide margins so the tests hold on a loaded machine.
 */
#include "runtime/runtime_call.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "protocol/keys.h"
#include "support/runtime_sims.h"

namespace bridge::runtime {
namespace {

// How long a call to a simulator that hangs may run before it is ended: long enough for the
// simulator to start its grandchild on a loaded machine.
constexpr std::chrono::milliseconds kHangTimeout{4000};

using namespace std::chrono_literals;
using testing::openclawTask;
using testing::runtimeTask;
using testing::SimFixture;
using testing::textOf;

// An open descriptor holding an exclusive lock, as another bridge process would.
class HeldLock {
 public:
  // Creates the parent directories itself, since the sessions directory does not exist before the
  // first delivery.
  explicit HeldLock(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // locked_ stays false if either the open or the non-blocking lock fails. Tests assert it
    // before relying on the lock.
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  // Closing the descriptor releases the flock, so the lock lasts exactly as long as this object.
  ~HeldLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Probes by taking and dropping a non-blocking exclusive lock through a separate open. flock locks
// belong to the open file description, so this detects a lock held by the same process. A missing
// file also counts as not free.
bool lockFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(RuntimeCodeTest, AcceptsOnlyLowerCaseLettersAndUnderscoresUpTo100) {
  EXPECT_TRUE(validRuntimeCode("runtime_busy"));
  // 100 and 101 characters bracket the length limit.
  EXPECT_TRUE(validRuntimeCode(std::string(100, 'a')));
  EXPECT_FALSE(validRuntimeCode(std::string(101, 'a')));
  // Empty, upper case, hyphen, space, digit and a non-ASCII letter are each rejected.
  for (const char* bad : {"", "Runtime_busy", "runtime-busy", "runtime busy", "code1", "é"})
    EXPECT_FALSE(validRuntimeCode(bad)) << bad;
}

// What the helper prints and how it ends decide the call's answer and error.
TEST(RuntimeCallTest, AnswerChecks) {
  // Codes of 100 and 101 characters bracket the limit that readRuntimeAnswer enforces through
  // validRuntimeCode.
  const std::string code100(100, 'x');
  const std::string code101(101, 'x');
  struct Case {
    const char* name;
    std::string_view mode;
    std::string step;  // the simulator's step for this mode
    std::string wantError;
    std::string wantStatus;
  };
  // An empty wantStatus means the whole answer was discarded. A non-zero exit in execute, enqueue
  // or observe keeps the answer but adds execution_outcome_unknown. A check keeps its answer
  // without an error unless its code is invalid, and a kill after answering still adds the error.
  const std::vector<Case> cases = {
      {"valid answer", kModeExecute, "{}", "", "ok"},
      {"unknown members are ignored", kModeExecute, R"({"result":{"later_member":[1,2]}})", "",
       "ok"},
      {"more than 64 KiB with exit status 0", kModeExecute, R"({"pad_bytes":70000})",
       "runtime_response_unavailable", ""},
      {"not JSON", kModeExecute, R"({"raw":"not json"})", "runtime_response_unavailable", ""},
      {"nothing printed", kModeCheck, R"({"raw":""})", "runtime_response_unavailable", ""},
      {"text after the object", kModeExecute, R"({"raw":"{\"status\":\"ok\"} more"})",
       "runtime_response_unavailable", ""},
      {"member of the wrong type", kModeExecute, R"({"result":{"exit_code":"0"}})",
       "runtime_response_unavailable", ""},
      {"upper-case letter in the code", kModeCheck,
       R"({"result":{"status":"error","error":"Runtime_failed"}})", "runtime_response_unavailable",
       ""},
      {"hyphen in the code", kModeExecute,
       R"({"result":{"status":"error","error":"runtime-failed"}})", "runtime_response_unavailable",
       ""},
      {"code of 101 characters", kModeExecute,
       R"({"result":{"status":"error","error":")" + code101 + R"("}})",
       "runtime_response_unavailable", ""},
      {"code of 100 characters", kModeExecute,
       R"({"result":{"status":"error","error":")" + code100 + R"("}})", "", "error"},
      {"non-zero exit after a delivery", kModeExecute, R"({"exit_code":1})",
       "execution_outcome_unknown", "ok"},
      {"non-zero exit of an enqueue", kModeEnqueue, R"({"exit_code":3})",
       "execution_outcome_unknown", "pending"},
      {"non-zero exit of an observation", kModeObserve,
       R"({"exit_code":1,"result":{"status":"pending"}})", "execution_outcome_unknown", "pending"},
      {"non-zero exit of a check is tolerated", kModeCheck,
       R"({"exit_code":1,"result":{"status":"waiting_user","error":"runtime_waiting_user"}})", "",
       "waiting_user"},
      {"invalid code in a check that exits non-zero", kModeCheck,
       R"({"exit_code":1,"result":{"status":"error","error":"Bad"}})",
       "runtime_response_unavailable", ""},
      {"killed by a signal after answering", kModeExecute, R"({"signal":"KILL"})",
       "execution_outcome_unknown", "ok"},
      {"answer in small pieces", kModeExecute, R"({"chunk_bytes":7,"chunk_delay_ms":5})", "", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture sim;
    // The step is wrapped as {"<mode>": step}, so the simulator applies it only to that mode.
    sim.helper(R"({")" + std::string(c.mode) + R"(":)" + c.step + "}");
    RuntimeCallResult call =
        runtimeCall(sim.bridge.cfg, Context::background(), c.mode, runtimeTask());
    EXPECT_EQ(call.error.text(), c.wantError);
    EXPECT_EQ(call.result.status, c.wantStatus);
    // A rejected answer must leave result fully at its default, not partly filled.
    if (c.wantStatus.empty()) {
      EXPECT_EQ(call.result, RuntimeResult{});
    }
    // Every case starts the helper exactly once, so each error comes from the answer rather than
    // from an early refusal.
    EXPECT_EQ(sim.helperCalls().size(), 1u);
  }
}

TEST(RuntimeCallTest, DecodesEveryMember) {
  SimFixture sim;
  // Every member is given a value other than its default, so a member that RuntimeResult::fields
  // missed would show up as a mismatch.
  sim.helper(R"({"enqueue":{"result":{"permission_tools":["Bash","Edit"],"not_started":true,
    "status":"pending","error":"runtime_waiting_user","exit_code":7}}})");
  RuntimeCallResult call =
      runtimeCall(sim.bridge.cfg, Context::background(), kModeEnqueue, runtimeTask());
  ASSERT_TRUE(call.error.ok()) << call.error.text();
  EXPECT_EQ(call.result.permissionTools, (std::vector<std::string>{"Bash", "Edit"}));
  EXPECT_TRUE(call.result.notStarted);
  EXPECT_EQ(call.result.status, "pending");
  EXPECT_EQ(call.result.error, "runtime_waiting_user");
  EXPECT_EQ(call.result.exitCode, 7);
  // The script sets no execution_ref, yet the answer carries one of 64 characters.
  EXPECT_EQ(call.result.executionRef.size(), 64u);
}

// Missing configuration or a helper that cannot run: no helper call, a fixed code.
TEST(RuntimeCallTest, UnusableConfiguration) {
  struct Case {
    const char* name;
    void (*change)(storage::Config&, protocol::Task&);
    const char* want;
  };
  // Each change breaks one part of an otherwise working configuration. Only a missing interpreter
  // gets past runtimeCall's checks, and it fails when the process is started.
  const Case cases[] = {
      {"no manifest for the instance",
       [](storage::Config&, protocol::Task& t) { t.workContext->instanceId = "other"; },
       "runtime_instance_unavailable"},
      {"empty manifest path",
       [](storage::Config& c, protocol::Task&) { c.runtime_manifests["inst-1"] = ""; },
       "runtime_instance_unavailable"},
      {"no interpreter", [](storage::Config& c, protocol::Task&) { c.runtime_node.clear(); },
       "runtime_instance_unavailable"},
      {"no helper script", [](storage::Config& c, protocol::Task&) { c.runtime_helper.clear(); },
       "runtime_instance_unavailable"},
      {"no work context", [](storage::Config&, protocol::Task& t) { t.workContext.reset(); },
       "runtime_instance_unavailable"},
      {"interpreter missing",
       [](storage::Config& c, protocol::Task&) { c.runtime_node = "/nonexistent/node"; },
       "runtime_response_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture sim;
    protocol::Task task = runtimeTask();
    c.change(sim.bridge.cfg, task);
    // One mode without the lock and one with it show that the configuration checks come before the
    // lock.
    for (std::string_view mode : {kModeCheck, kModeExecute}) {
      RuntimeCallResult call = runtimeCall(sim.bridge.cfg, Context::background(), mode, task);
      EXPECT_EQ(call.error.text(), c.want) << mode;
      EXPECT_EQ(call.result, RuntimeResult{});
    }
    // No call is recorded even for the missing interpreter, because no helper process ever ran.
    EXPECT_TRUE(sim.helperCalls().empty());
  }
}

// The helper gets its argument vector, its input and an environment without the bridge's
// secrets.
TEST(RuntimeCallTest, HelperInvocationAndEnvironment) {
  // The two keys set here must not reach the helper, and the inherited ELECTRON_RUN_AS_NODE value
  // of 0 must be replaced by 1.
  testing::ScopedEnv key("PIVREX_API_KEY", "secret-token-value");
  testing::ScopedEnv other("PIVREX_FEISHU_SECRET", "another-secret");
  testing::ScopedEnv electron("ELECTRON_RUN_AS_NODE", "0");
  SimFixture sim;
  // Asks the simulator to record the values of these two variables.
  sim.helper(R"({"record_env":["ELECTRON_RUN_AS_NODE","PATH"]})");
  protocol::Task task = runtimeTask();
  RuntimeCallResult call = runtimeCall(sim.bridge.cfg, Context::background(), kModeExecute, task);
  ASSERT_TRUE(call.error.ok()) << call.error.text();

  std::vector<json::Value> calls = sim.helperCalls();
  ASSERT_EQ(calls.size(), 1u);
  const json::Value& record = calls[0];
  EXPECT_EQ(textOf(record, "violation"), "");
  const json::Value* argv = record.find("argv");
  ASSERT_TRUE(argv && argv->isArray());
  // The three arguments after the interpreter are the helper script, the mode and the manifest
  // path.
  ASSERT_EQ(argv->items().size(), 3u);
  EXPECT_EQ(argv->items()[0].text(), sim.bridge.cfg.runtime_helper);
  EXPECT_EQ(argv->items()[1].text(), "execute");
  EXPECT_EQ(argv->items()[2].text(), sim.manifest().string());
  EXPECT_EQ(textOf(record, "stdin"),
            R"({"context":{"runtime":"claude-code","instanceId":"inst-1","profile":"default",)"
            R"("conversationRef":"conv-1","sessionRef":"sess-ref-1","host":"desktop"},)"
            R"("id":"task-1","message":"Please look at the review \u003cb\u003e \u0026 fix it"})");

  const json::Value* env = record.find("env");
  ASSERT_TRUE(env);
  EXPECT_EQ(textOf(*env, "ELECTRON_RUN_AS_NODE"), "1");
  // PATH passes through unchanged, while the keys set above are absent from the recorded names.
  EXPECT_EQ(textOf(*env, "PATH"), std::getenv("PATH"));
  EXPECT_FALSE(testing::hasItem(record, "env_keys", "PIVREX_API_KEY"));
  EXPECT_FALSE(testing::hasItem(record, "env_keys", "PIVREX_FEISHU_SECRET"));
  EXPECT_TRUE(testing::hasItem(record, "env_keys", "PATH"));
}

TEST(ExecutionLockTest, LockFileBesideTheManifest) {
  SimFixture sim;
  std::string path = executionLockPath(sim.manifest().string(), "conv-1");
  // The lock file sits in a sessions directory beside the manifest, named by the conversation's
  // hash.
  EXPECT_EQ(path,
            (sim.dir() / "manifests" / "sessions" / (protocol::Hash("conv-1") + ".execution.lock"))
                .string());
  // A bare manifest name resolves to the current directory.
  EXPECT_EQ(executionLockPath("manifest.json", "c"),
            "./sessions/" + protocol::Hash("c") + ".execution.lock");

  // A check never takes the lock, so nothing is created.
  ASSERT_TRUE(
      runtimeCall(sim.bridge.cfg, Context::background(), kModeCheck, runtimeTask()).error.ok());
  // A check never takes the lock, so neither the file nor its directory is created.
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(
      runtimeCall(sim.bridge.cfg, Context::background(), kModeExecute, runtimeTask()).error.ok());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The file is created with mode 0600 and its directory with 0700, which are the modes take
  // requires.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((sim.dir() / "manifests" / "sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The lock is free again once runtimeCall has returned.
  EXPECT_TRUE(lockFree(path)) << "the lock outlived the call";
}

TEST(ExecutionLockTest, HeldLockDefersDeliveriesOnly) {
  SimFixture sim;
  std::string path = executionLockPath(sim.manifest().string(), "conv-1");
  // Held for the whole test through a separate descriptor, as another bridge process would hold
  // it.
  HeldLock other(path);
  ASSERT_TRUE(other.locked());

  for (std::string_view mode : {kModeExecute, kModeEnqueue}) {
    RuntimeCallResult call =
        runtimeCall(sim.bridge.cfg, Context::background(), mode, runtimeTask());
    EXPECT_TRUE(call.error.ok()) << mode << ": " << call.error.text();
    EXPECT_EQ(call.result.status, "deferred") << mode;
    EXPECT_EQ(call.result.error, "runtime_busy") << mode;
  }
  // Neither execute nor enqueue started the helper while the lock was held.
  EXPECT_TRUE(sim.helperCalls().empty()) << "the helper was started while the lock was held";

  // Another conversation, a check and an observation are not held up.
  protocol::Task elsewhere = runtimeTask();
  // A different conversation hashes to a different lock file, so it is not deferred.
  elsewhere.workContext->conversationRef = "conv-2";
  EXPECT_EQ(
      runtimeCall(sim.bridge.cfg, Context::background(), kModeExecute, elsewhere).result.status,
      "ok");
  EXPECT_EQ(
      runtimeCall(sim.bridge.cfg, Context::background(), kModeCheck, runtimeTask()).result.status,
      "ready");
  EXPECT_EQ(
      runtimeCall(sim.bridge.cfg, Context::background(), kModeObserve, runtimeTask()).result.status,
      "ok");
  // Three helper starts are recorded: the other conversation, the check and the observation.
  EXPECT_EQ(sim.helperCalls().size(), 3u);
}

TEST(ExecutionLockTest, SecondConcurrentDeliveryIsDeferredWithoutStartingTheHelper) {
  SimFixture sim;
  // The first helper holds the lock long enough for the second call to meet it on a loaded
  // machine.
  sim.helper(R"({"execute":[{"delay_ms":8000},{}]})");
  // The first delivery runs on its own thread, and its helper stays alive for about 8000 ms while
  // the lock is held.
  std::future<GatewayExecution> first = std::async(std::launch::async, [&] {
    return executeRuntime(sim.bridge.cfg, Context::background(), runtimeTask(), false);
  });
  // The first helper has started (and so holds the lock) once its call is recorded.
  auto until = std::chrono::steady_clock::now() + 20s;
  // Polls for up to 20 s until the first helper records its call. The lock is taken before the
  // helper starts, so a recorded call means it is held.
  while (sim.helperCalls().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sim.helperCalls().size(), 1u);

  // Runs while the first delivery still holds the lock, so it must be deferred without starting a
  // second helper.
  GatewayExecution second =
      executeRuntime(sim.bridge.cfg, Context::background(), runtimeTask(), false);
  EXPECT_EQ(statusText(second.status), "deferred");
  EXPECT_EQ(second.error, "runtime_busy");
  // Waiting for the first delivery shows that the second call did not disturb it.
  EXPECT_EQ(statusText(first.get().status), "ok");
  EXPECT_EQ(sim.helperCalls().size(), 1u);
}

TEST(ExecutionLockTest, UnsafeLockFileIsRefused) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& path, const std::filesystem::path& dir);
  };
  // Each case leaves a lock file that take refuses: one with group and other read bits, a symbolic
  // link that O_NOFOLLOW will not follow, or a directory.
  const Case cases[] = {
      {"mode 0644", [](const std::string& path,
                       const std::filesystem::path&) { testing::writeFile(path, "", 0644); }},
      {"symbolic link",
       [](const std::string& path, const std::filesystem::path& dir) {
         testing::writeFile(dir / "target", "", 0600);
         std::filesystem::create_symlink(dir / "target", path);
       }},
      {"directory", [](const std::string& path,
                       const std::filesystem::path&) { std::filesystem::create_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture sim;
    std::string path = executionLockPath(sim.manifest().string(), "conv-1");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    c.prepare(path, sim.dir());
    RuntimeCallResult call =
        runtimeCall(sim.bridge.cfg, Context::background(), kModeExecute, runtimeTask());
    // code() is compared because text() also carries the path and errno detail.
    EXPECT_EQ(call.error.code(), "runtime_lock_invalid") << call.error.text();
    EXPECT_TRUE(sim.helperCalls().empty());
    GatewayExecution outcome =
        executeRuntime(sim.bridge.cfg, Context::background(), runtimeTask(), false);
    // executeRuntime turns the lock error into an unknown outcome.
    EXPECT_EQ(outcome.error, "execution_outcome_unknown");
  }
}

// A time-out or cancellation ends the helper and everything it started.
TEST(RuntimeCallTest, TimeoutKillsTheWholeProcessGroup) {
  struct Case {
    std::string_view mode;
    const char* hang;
    const char* wantError;
  };
  // Whatever was printed before the kill, a killed run is never a plain answer, even a check.
  for (const Case& c : {Case{kModeExecute, "before", "runtime_response_unavailable"},
                        Case{kModeExecute, "after", "execution_outcome_unknown"},
                        Case{kModeCheck, "after", "execution_outcome_unknown"}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.hang);
    SimFixture sim;
    // The helper may hang up to 120 s and its grandchild holds for 120 s, far past kHangTimeout,
    // so only a kill ends them in time.
    sim.helper(R"({")" + std::string(c.mode) + R"(":{"hang":")" + c.hang +
               R"(","hang_max_s":120,"grandchild":{"hold_ms":120000}}})");
    auto started = std::chrono::steady_clock::now();
    RuntimeCallResult call = runtimeCall(
        sim.bridge.cfg, Context::background().withTimeout(kHangTimeout), c.mode, runtimeTask());
    // 60 s is well under the grandchild's 120 s hold, so passing shows the call did not wait for
    // the grandchild to exit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the call waited for the group";
    EXPECT_EQ(call.error.text(), c.wantError);

    std::vector<json::Value> calls = sim.helperCalls();
    ASSERT_EQ(calls.size(), 1u);
    pid_t helper = static_cast<pid_t>(calls[0].find("pid")->asInt64().value_or(0));
    // The helper must lead its own process group, so that ending the group also reaches the
    // grandchild.
    EXPECT_EQ(calls[0].find("pgid")->asInt64(), helper) << "not a process group of its own";
    EXPECT_TRUE(testing::processGone(helper));
    std::vector<pid_t> grandchildren = sim.grandchildren();
    ASSERT_EQ(grandchildren.size(), 1u);
    // The grandchild is gone too, so ending the run reached past the helper.
    EXPECT_TRUE(testing::processGone(grandchildren[0])) << "the grandchild survived";
  }
}

TEST(RuntimePreflightTest, Cases) {
  struct Case {
    const char* name;
    void (*change)(storage::Config&, protocol::Task&);
    std::string helperScript;
    const char* want;
    std::size_t helperCalls;
  };
  // Leaves the task and configuration as they are, for cases that vary only the helper's script.
  auto none = [](storage::Config&, protocol::Task&) {};
  const std::vector<Case> cases = {
      {"ready", none, "{}", "", 1},
      {"host not connected for the instance",
       [](storage::Config& c, protocol::Task&) {
         // Hosts listed for inst-1 without "desktop" pause the task before any helper call.
         c.runtime_connection_hosts["inst-1"] = {"laptop"};
       },
       "{}", "agent_access_paused", 0},
      {"host connected for the instance",
       [](storage::Config& c, protocol::Task&) {
         c.runtime_connection_hosts["inst-1"] = {"laptop", "desktop"};
       },
       "{}", "", 1},
      {"hosts listed for another instance only",
       [](storage::Config& c, protocol::Task&) {
         // An entry for another instance does not apply to inst-1, so the task is not paused.
         c.runtime_connection_hosts["inst-2"] = {"laptop"};
       },
       "{}", "", 1},
      {"openclaw_paused does not pause a hosted runtime",
       [](storage::Config& c, protocol::Task&) { c.openclaw_paused = true; }, "{}", "", 1},
      {"unsupported runtime",
       [](storage::Config&, protocol::Task& t) { t.workContext->runtime = "openclaw"; }, "{}",
       "runtime_unsupported", 0},
      {"waiting for the user with exit status 1", none,
       R"({"check":{"exit_code":1,"result":{"status":"waiting_user","error":"runtime_waiting_user"}}})",
       "runtime_waiting_user", 1},
      {"not ready without a code", none, R"({"check":{"result":{"status":"starting"}}})",
       "runtime_identity_unavailable", 1},
      {"not ready with a code", none,
       R"({"check":{"result":{"status":"error","error":"runtime_login_required"}}})",
       "runtime_login_required", 1},
      {"unreadable answer", none, R"({"check":{"raw":"<html>"}})", "runtime_response_unavailable",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture sim;
    sim.helper(c.helperScript);
    protocol::Task task = runtimeTask("codex");
    c.change(sim.bridge.cfg, task);
    Error err = runtimePreflight(sim.bridge.cfg, sim.gatewayReady, Context::background(), task);
    EXPECT_EQ(err.text(), c.want);
    // Zero helper calls in the paused and unsupported cases show that those checks run before the
    // helper.
    EXPECT_EQ(sim.helperCalls().size(), c.helperCalls);
  }
}

TEST(RuntimePreflightTest, OpenClawTaskGoesThroughTheGateway) {
  SimFixture sim;
  // Scripts the gateway's session listing with one session owned by agent "main".
  sim.openclaw(R"({"sessions.list":{"sessions":[
      {"sessionId":"session-1","key":"agent:main:session-1","agentId":"main"}]}})");
  EXPECT_EQ(
      runtimePreflight(sim.bridge.cfg, sim.gatewayReady, Context::background(), openclawTask())
          .text(),
      "");
  // The gateway preflight sets the readiness flag passed by reference.
  EXPECT_TRUE(sim.gatewayReady);

  protocol::Task wrongOwner = openclawTask();
  // A target agent other than the session's owner is refused.
  wrongOwner.targetAgentId = "other";
  EXPECT_EQ(
      runtimePreflight(sim.bridge.cfg, sim.gatewayReady, Context::background(), wrongOwner).text(),
      "openclaw_session_owner_mismatch");

  std::size_t callsBefore = sim.openclawCalls().size();
  sim.bridge.cfg.openclaw_paused = true;
  EXPECT_EQ(
      runtimePreflight(sim.bridge.cfg, sim.gatewayReady, Context::background(), openclawTask())
          .text(),
      "agent_access_paused");
  // A paused gateway task is refused without a new gateway call and without starting the helper.
  EXPECT_EQ(sim.openclawCalls().size(), callsBefore);
  EXPECT_TRUE(sim.helperCalls().empty());
}

// The acceptance table of a delivery through the runtime helper.
TEST(ExecuteRuntimeTest, Acceptance) {
  // References of 63 and 64 characters bracket the exact length that acceptedOutcome requires for
  // an enqueue.
  const std::string ref63(63, 'a');
  const std::string ref64(64, 'a');
  struct Want {
    Want(std::string s, std::string e, std::int64_t x = 0, std::vector<std::string> t = {},
         bool n = false)
        : status(std::move(s)),
          error(std::move(e)),
          exitCode(x),
          tools(std::move(t)),
          notStarted(n) {}
    std::string status;
    std::string error;
    std::int64_t exitCode;
    std::vector<std::string> tools;
    bool notStarted;
  };
  struct Case {
    const char* name;
    const char* runtime;
    bool enqueueOnly;
    std::string step;  // the helper's step
    Want want;
  };
  // The outcome of any answer that is not accepted, with exit code 0 unless a case gives another.
  // "No usable answer" expects -1, because the call failed and left the result empty.
  const Want unknown{"unknown", "execution_outcome_unknown"};
  const std::string waiting = R"("status":"waiting_user","error":"runtime_waiting_user")";
  // clang-format off
  const std::vector<Case> cases = {
      {"ok", "claude-code", false, "{}", {"ok", ""}},
      {"ok with a runtime exit code", "claude-code", false, R"({"result":{"exit_code":3}})",
       {"unknown", "execution_outcome_unknown", 3}},
      {"ok with an error", "codex", false, R"({"result":{"error":"runtime_note"}})", unknown},
      {"ok but the helper exits 1", "codex", false, R"({"exit_code":1})", unknown},
      {"error with a code; hermes reports not started", "hermes", false,
       R"({"result":{"status":"error","error":"runtime_execution_failed","not_started":true,"exit_code":2}})",
       {"error", "runtime_execution_failed", 2, {}, true}},
      {"not started is hermes only", "codex", false,
       R"({"result":{"status":"error","error":"runtime_execution_failed","not_started":true}})",
       {"error", "runtime_execution_failed"}},
      {"error without a code", "codex", false, R"({"result":{"status":"error"}})", unknown},
      {"pending enqueue, 64-character reference", "opencode", true,
       R"({"result":{"execution_ref":")" + ref64 + R"("}})", {"pending", ""}},
      {"pending enqueue, 63-character reference", "opencode", true,
       R"({"result":{"execution_ref":")" + ref63 + R"("}})", unknown},
      {"unknown enqueue with a reference", "deepseek-harness", true,
       R"({"result":{"status":"unknown","execution_ref":")" + ref64 + R"("}})", {"unknown", ""}},
      {"pending from a full execution", "codex", false,
       R"({"result":{"status":"pending","execution_ref":")" + ref64 + R"("}})", unknown},
      {"deferred, busy", "codex", false,
       R"({"result":{"status":"deferred","error":"runtime_busy"}})", {"deferred", "runtime_busy"}},
      {"deferred, waiting for the user", "codex", false,
       R"({"result":{"status":"deferred","error":"runtime_waiting_user"}})",
       {"deferred", "runtime_waiting_user"}},
      {"deferred for another reason", "codex", false,
       R"({"result":{"status":"deferred","error":"runtime_tired"}})", unknown},
      {"waiting for permission, claude-code", "claude-code", false,
       R"({"result":{)" + waiting + R"(,"permission_tools":["Bash"]}})",
       {"waiting_user", "runtime_waiting_user", 0, {"Bash"}}},
      {"permission tools are claude-code only", "codex", false,
       R"({"result":{)" + waiting + R"(,"permission_tools":["Bash"]}})",
       {"waiting_user", "runtime_waiting_user"}},
      {"permission tools only while waiting", "claude-code", false,
       R"({"result":{"permission_tools":["Bash"]}})", {"ok", ""}},
      {"waiting without a code keeps the tools", "claude-code", false,
       R"({"result":{"status":"waiting_user","permission_tools":["Bash"]}})",
       {"unknown", "execution_outcome_unknown", 0, {"Bash"}}},
      {"status the bridge does not know", "codex", false, R"({"result":{"status":"done"}})",
       unknown},
      {"no usable answer", "codex", false, R"({"raw":"garbage"})",
       {"unknown", "execution_outcome_unknown", -1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture sim;
    std::string mode = c.enqueueOnly ? "enqueue" : "execute";
    sim.helper(R"({")" + mode + R"(":)" + c.step + "}");
    // started is compared in whole seconds, so it must lie between the seconds taken before and
    // after the call.
    auto before = std::chrono::system_clock::now();
    GatewayExecution outcome = executeRuntime(sim.bridge.cfg, Context::background(),
                                              runtimeTask(c.runtime), c.enqueueOnly);
    auto after = std::chrono::system_clock::now();
    EXPECT_EQ(statusText(outcome.status), c.want.status);
    EXPECT_EQ(outcome.error, c.want.error);
    EXPECT_EQ(outcome.exitCode, c.want.exitCode);
    EXPECT_EQ(outcome.permissionTools, c.want.tools);
    EXPECT_EQ(outcome.notStarted, c.want.notStarted);
    auto seconds = [](auto t) {
      return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(outcome.started, seconds(before));
    EXPECT_LE(outcome.started, seconds(after));
    // durationMs comes from the steady clock and so is never negative.
    EXPECT_GE(outcome.durationMs, 0);
    std::vector<json::Value> calls = sim.helperCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The helper runs in enqueue mode exactly when enqueueOnly is set, and in execute mode
    // otherwise.
    EXPECT_EQ(textOf(calls[0], "mode"), mode);
  }
}

}  // namespace
}  // namespace bridge::runtime
