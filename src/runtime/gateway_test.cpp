/*
 * Tests the OpenClaw gateway route, partly on pure helpers and partly against a scripted openclaw
 * simulator set up by SimFixture. sessionCLIOption and gatewayEnvelope are checked with tables of
 * cases, and gatewayRunID and gatewayAgentParams against exact texts. gatewayPreflight and
 * executeGateway run the simulator, whose JSON script per command is varied in each case. The
 * calls it records show the commands, arguments, params and environment the bridge used. Hang
 * tests bound the call with kHangTimeout and then check that a grandchild started by the simulator
 * is gone.
 */
#include "runtime/gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "support/runtime_sims.h"

namespace bridge::runtime {
namespace {

// How long a call to a simulator that hangs may run before it is ended: long enough for the
// simulator to start its grandchild on a loaded machine.
constexpr std::chrono::milliseconds kHangTimeout{4000};

using namespace std::chrono_literals;
using testing::openclawTask;
using testing::SimFixture;
using testing::textOf;

// Each case pairs a help snippet with an option and whether it counts as listed. The false cases
// cover a long option at column 0, a longer or prefixed name, a doubled short form, prose
// mentioning the option, and an underscore in place of a dash.
TEST(SessionCLIOptionTest, HelpLines) {
  struct Case {
    const char* help;
    const char* option;
    bool want;
  };
  const Case cases[] = {
      {"  -j, --json Output JSON\n", "json", true},
      {"  -j, --json", "json", true},
      {"Options:\n  --params <json>  Method params\n", "params", true},
      {"  --timeout=<ms>\n", "timeout", true},
      {"  --timeout, -t\n", "timeout", true},
      {"\t--expect-final\tWait\n", "expect-final", true},
      {"  --expect-final\r\n", "expect-final", true},
      {"  -j --json\n", "json", true},
      {"--json Output JSON\nmore\n", "json", false},
      {"  --jsonl Output lines\n", "json", false},
      {"  --expect-finally\n", "expect-final", false},
      {"  --no-json\n", "json", false},
      {"  -jj, --json\n", "json", false},
      {"  Use --json for JSON\n", "json", false},
      {"  --expect_final\n", "expect-final", false},
      {"  --a.b\n", "a+b", false},
      {"  --axb\n", "a.b", false},
      {"  --a.b\n", "a.b", true},
      {"", "json", false},
  };
  // The cases have no names, so the option and help text are printed on failure.
  for (const Case& c : cases)
    EXPECT_EQ(sessionCLIOption(c.help, c.option), c.want) << c.option << " in " << c.help;
}

// Cases cover member order, white space, escapes, trailing bytes, missing tokens, the 128-byte
// value limit and the 64 KiB read limit.
TEST(GatewayEnvelopeTest, Cases) {
  const std::string run = "pivrex-run";
  // 129 bytes is one past kEnvelopeValueLimit; the 128-byte id is exactly at it and still
  // accepted.
  const std::string longRun(129, 'r');
  const std::string run128(128, 'r');
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
    std::string want;
  };
  // The padded cases rest on the envelope being 35 bytes long. 65501 spaces plus 35 end exactly at
  // byte 65536 and pass, while one more space cuts off the closing quote of "ok" and leaves the
  // string unterminated.
  const std::vector<Case> cases = {
      {"runId then status", R"({"runId":"pivrex-run","status":"ok","result":{}})", run, "ok"},
      {"status then runId", R"({"status":"ok","runId":"pivrex-run"})", run, "ok"},
      {"error status", R"({"runId":"pivrex-run","status":"error"})", run, "error"},
      {"white space between tokens", " \n{ \"runId\" :\t\"pivrex-run\" ,\r\n\"status\": \"ok\" }",
       run, "ok"},
      {"escaped key and value", R"({"\u0072unId":"pivrex-\u0072un","status":"\u006fk"})", run,
       "ok"},
      {"anything after the second member",
       R"({"runId":"pivrex-run","status":"ok",)"
       "\x01\xff",
       run, "ok"},
      {"output ends after the second member", R"({"runId":"pivrex-run","status":"ok")", run, "ok"},
      {"foreign run id", R"({"runId":"pivrex-other","status":"ok"})", run, ""},
      {"status other than ok or error", R"({"runId":"pivrex-run","status":"pending"})", run, ""},
      {"second member is another key", R"({"runId":"pivrex-run","result":{},"status":"ok"})", run,
       ""},
      {"first member is another key", R"({"result":"x","runId":"pivrex-run","status":"ok"})", run,
       ""},
      {"key repeated", R"({"runId":"pivrex-run","runId":"pivrex-run","status":"ok"})", run, ""},
      {"only one member", R"({"runId":"pivrex-run"})", run, ""},
      {"value not a string", R"({"runId":"pivrex-run","status":true})", run, ""},
      {"value an object", R"({"runId":{"id":"pivrex-run"},"status":"ok"})", run, ""},
      {"run id of 128 bytes", R"({"runId":")" + run128 + R"(","status":"ok"})", run128, "ok"},
      {"run id over 128 bytes", R"({"runId":")" + longRun + R"(","status":"ok"})", longRun, ""},
      {"missing comma", R"({"runId":"pivrex-run" "status":"ok"})", run, ""},
      {"missing colon", R"({"runId" "pivrex-run","status":"ok"})", run, ""},
      {"unterminated string", R"({"runId":"pivrex-run","status":"ok)", run, ""},
      {"bad escape", R"({"runId":"pivrex-run","status":"o\k"})", run, ""},
      {"an array", R"([{"runId":"pivrex-run","status":"ok"}])", run, ""},
      {"nothing", "", run, ""},
      {"text before the object", R"(ok {"runId":"pivrex-run","status":"ok"})", run, ""},
      {"envelope beyond the first 64 KiB",
       std::string(70000, ' ') + R"({"runId":"pivrex-run","status":"ok"})", run, ""},
      {"envelope ending exactly at 64 KiB",
       std::string(65536 - 35, ' ') + R"({"runId":"pivrex-run","status":"ok")", run, "ok"},
      {"envelope ending one byte past 64 KiB",
       std::string(65536 - 34, ' ') + R"({"runId":"pivrex-run","status":"ok")", run, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gatewayEnvelope(c.output, c.expected), c.want) << c.name;
}

TEST(GatewayRunIDTest, HashOfServiceTaskSessionAndOrigin) {
  // openclawTask supplies the task id and session id seen in the expected list; originId is set to
  // hold characters the writer escapes.
  protocol::Task task = openclawTask();
  task.originId = "origin <1>";
  // The compact list as the bridge writes it, with "<" and ">" escaped.
  const std::string expected =
      "pivrex-" +
      sha256Hex(R"(["https://service.test","task-1","session-1","origin \u003c1\u003e"])");
  EXPECT_EQ(gatewayRunID("https://service.test", task), expected);
  // Pins the digest to a literal, so a change in how the list is written or hashed fails here and
  // not only in the comparison above.
  EXPECT_EQ(expected, "pivrex-64194d73622d0eed2cafba10ac34a1b83beddbf2bb0c67bc8f6cc355328c10ae");

  // Fields that are not part of the id do not change it; each part of the id does.
  protocol::Task again = task;
  // The message and lease token are outside the id, so a retried claim with a new lease keeps its
  // idempotency key.
  again.message = "another message";
  again.leaseToken = "lease";
  EXPECT_EQ(gatewayRunID("https://service.test", again), expected);
  protocol::Task otherSession = task;
  otherSession.targetSessionId = "session-2";
  // Changing the session or the service changes the id.
  EXPECT_NE(gatewayRunID("https://service.test", otherSession), expected);
  EXPECT_NE(gatewayRunID("https://other.test", task), expected);
}

// The params must come out byte for byte in this order. The writer escapes the message's newline,
// quote, "&" and angle brackets, and timeout is a bare integer.
TEST(GatewayAgentParamsTest, ExactMembersInOrder) {
  storage::Config cfg;
  cfg.url = "https://service.test";
  cfg.timeout_seconds = 90;
  protocol::Task task = openclawTask();
  task.message = "line one\nquote \" & <tag>";
  EXPECT_EQ(gatewayAgentParams(cfg, task),
            R"({"deliver":false,"idempotencyKey":")" + gatewayRunID(cfg.url, task) +
                R"(","message":"line one\nquote \" \u0026 \u003ctag\u003e",)"
                R"("sessionId":"session-1","timeout":90})");
}

// Wraps one session list step as the simulator script for the sessions.list command.
std::string sessionsScript(const std::string& sessionsList) {
  return std::string(R"({"sessions.list":)") + sessionsList + "}";
}

// Each case scripts one sessions.list answer, varying its entries, fields, size, exit or signal,
// and checks the preflight's error text.
TEST(GatewayPreflightTest, SessionListCases) {
  const std::string mine =
      R"({"sessionId":"session-1","key":"agent:main:session-1","agentId":"main"})";
  const std::string other =
      R"({"sessionId":"session-2","key":"agent:main:session-2","agentId":"main"})";
  struct Case {
    const char* name;
    std::string step;
    std::string target;
    std::string owner;
    std::string want;
  };
  // mine and other differ only in id and key, so which ones are listed decides between found, not
  // found and ambiguous.
  const std::vector<Case> cases = {
      {"one matching session", R"({"sessions":[)" + other + "," + mine + "]}", "session-1", "main",
       ""},
      {"any owner when none is asked for", R"({"sessions":[)" + mine + "]}", "session-1", "", ""},
      {"owner asked for differs", R"({"sessions":[)" + mine + "]}", "session-1", "reviewer",
       "openclaw_session_owner_mismatch"},
      {"rest of the key holds colons",
       R"({"sessions":[{"sessionId":"session-1","key":"agent:main:chat:42:x","agentId":"main"}]})",
       "session-1", "main", ""},
      {"empty agentId takes the key's owner",
       R"({"sessions":[{"sessionId":"session-1","key":"agent:main:s","agentId":""}]})", "session-1",
       "main", ""},
      {"key without a colon",
       R"({"sessions":[{"sessionId":"session-1","key":"session-1","agentId":"main"}]})",
       "session-1", "main", "openclaw_session_owner_unknown"},
      {"key with an empty rest",
       R"({"sessions":[{"sessionId":"session-1","key":"agent:main:","agentId":"main"}]})",
       "session-1", "main", "openclaw_session_owner_unknown"},
      {"key with an empty owner",
       R"({"sessions":[{"sessionId":"session-1","key":"agent::s","agentId":""}]})", "session-1", "",
       "openclaw_session_owner_unknown"},
      {"key of another kind",
       R"({"sessions":[{"sessionId":"session-1","key":"user:main:s","agentId":"main"}]})",
       "session-1", "main", "openclaw_session_owner_unknown"},
      {"agentId names another agent than the key",
       R"({"sessions":[{"sessionId":"session-1","key":"agent:alpha:s","agentId":"beta"}]})",
       "session-1", "", "openclaw_session_owner_mismatch"},
      {"malformed key of another session does not matter",
       R"({"sessions":[{"sessionId":"session-2","key":"broken"},)" + mine + "]}", "session-1",
       "main", ""},
      {"two sessions with the target id", R"({"sessions":[)" + mine + "," + mine + "]}",
       "session-1", "main", "original_session_ambiguous"},
      {"no session with the target id", R"({"sessions":[)" + other + "]}", "session-1", "main",
       "original_session_not_found"},
      {"empty target", R"({"sessions":[{"sessionId":"","key":"agent:main:s"}]})", "", "",
       "original_session_not_found"},
      {"target differs only in case", R"({"sessions":[)" + mine + "]}", "Session-1", "main",
       "original_session_not_found"},
      {"count absent", R"({"omit":["count"],"sessions":[)" + mine + "]}", "session-1", "main",
       "openclaw_session_format_unsupported"},
      {"count differs from the list", R"({"extra":{"count":2},"sessions":[)" + mine + "]}",
       "session-1", "main", "openclaw_session_format_unsupported"},
      {"count not an integer", R"({"extra":{"count":"1"},"sessions":[)" + mine + "]}", "session-1",
       "main", "openclaw_session_format_unsupported"},
      {"not JSON", R"({"raw":"sessions: 1"})", "session-1", "main",
       "openclaw_session_format_unsupported"},
      {"sessions not a list", R"({"answer":{"count":0,"sessions":{}}})", "session-1", "main",
       "openclaw_session_format_unsupported"},
      {"hasMore", R"({"extra":{"hasMore":true},"sessions":[)" + mine + "]}", "session-1", "main",
       "openclaw_session_list_incomplete"},
      {"nextCursor", R"({"extra":{"nextCursor":"abc"},"sessions":[)" + mine + "]}", "session-1",
       "main", "openclaw_session_list_incomplete"},
      {"nextOffset above 0", R"({"extra":{"nextOffset":1},"sessions":[)" + mine + "]}", "session-1",
       "main", "openclaw_session_list_incomplete"},
      {"nextOffset 0 and hasMore false",
       R"({"extra":{"nextOffset":0,"hasMore":false,"nextCursor":""},"sessions":[)" + mine + "]}",
       "session-1", "main", ""},
      {"total above the list", R"({"extra":{"total":2},"sessions":[)" + mine + "]}", "session-1",
       "main", "openclaw_session_list_incomplete"},
      {"totalCount above the list", R"({"extra":{"totalCount":5},"sessions":[)" + mine + "]}",
       "session-1", "main", "openclaw_session_list_incomplete"},
      {"total equal to the list",
       R"({"extra":{"total":1,"totalCount":1},"sessions":[)" + mine + "]}", "session-1", "main",
       ""},
      {"100000 sessions", R"({"filler_empty":99999,"sessions":[)" + mine + "]}", "session-1",
       "main", ""},
      {"100001 sessions", R"({"filler_empty":100000,"sessions":[)" + mine + "]}", "session-1",
       "main", "openclaw_session_list_incomplete"},
      {"answer over 4 MiB", R"({"pad_bytes":4194304,"sessions":[)" + mine + "]}", "session-1",
       "main", "openclaw_session_list_too_large"},
      {"session list exits 1", R"({"exit_code":1,"sessions":[)" + mine + "]}", "session-1", "main",
       "openclaw_gateway_session_check_failed"},
      {"session list killed by a signal", R"({"signal":"TERM","sessions":[)" + mine + "]}",
       "session-1", "main", "openclaw_gateway_session_check_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture sim;
    sim.openclaw(sessionsScript(c.step));
    sim.gatewayReady = true;  // the option check has its own test
    Error err = gatewayPreflight(sim.bridge.cfg, sim.gatewayReady, Context::background(), c.target,
                                 c.owner);
    EXPECT_EQ(err.text(), c.want);
    std::vector<json::Value> calls = sim.openclawCalls();
    // Exactly one call is made because the option check is skipped, and the simulator must report
    // no violation for it.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(textOf(calls[0], "command"), "sessions.list");
    EXPECT_EQ(textOf(calls[0], "violation"), "");
  }
}

// Each case scripts the help call; a failed option check must leave gatewayReady false and must
// not ask for the session list.
TEST(GatewayPreflightTest, CommandLineOptionCheck) {
  struct Case {
    const char* name;
    std::string help;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"all options", "{}", true},
      {"without --expect-final", R"({"omit":["expect-final"]})", false},
      {"without --params", R"({"omit":["params"]})", false},
      {"without --json", R"({"omit":["json"]})", false},
      {"without --timeout", R"({"omit":["timeout"]})", false},
      {"help exits 1", R"({"exit_code":1})", false},
      {"help over 64 KiB", R"({"trailing_bytes":70000})", false},
      {"help killed by a signal", R"({"signal":"KILL"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture sim;
    sim.openclaw(R"({"help":)" + c.help +
                 R"(,"sessions.list":{"sessions":[{"sessionId":"s","key":"agent:main:s"}]}})");
    Error err =
        gatewayPreflight(sim.bridge.cfg, sim.gatewayReady, Context::background(), "s", "main");
    EXPECT_EQ(err.text(), c.ready ? "" : "openclaw_gateway_cli_unsupported");
    EXPECT_EQ(sim.gatewayReady, c.ready);
    // The session list is asked for only after the option check passed.
    EXPECT_EQ(sim.openclawCalls().size(), c.ready ? 2u : 1u);
  }

  SimFixture sim;
  // The help step is a list, so the first help answer lacks --json and the second has every
  // option; the session list is empty.
  sim.openclaw(R"({"help":[{"omit":["json"]},{}],"sessions.list":{"sessions":[]}})");
  EXPECT_EQ(
      gatewayPreflight(sim.bridge.cfg, sim.gatewayReady, Context::background(), "s", "").text(),
      "openclaw_gateway_cli_unsupported");
  // A failed check is repeated; a passed one is not.
  EXPECT_EQ(
      gatewayPreflight(sim.bridge.cfg, sim.gatewayReady, Context::background(), "s", "").text(),
      "original_session_not_found");
  // The third preflight finds gatewayReady already true, so only the session list runs again.
  EXPECT_EQ(
      gatewayPreflight(sim.bridge.cfg, sim.gatewayReady, Context::background(), "s", "").text(),
      "original_session_not_found");
  std::vector<std::string> commands;
  for (const json::Value& call : sim.openclawCalls())
    commands.push_back(textOf(call, "command"));
  // Two help calls come first, then one session list for each preflight whose option check passed.
  EXPECT_EQ(commands, (std::vector<std::string>{"help", "help", "sessions.list", "sessions.list"}));

  // A program that cannot be started fails the help run, which is reported as an unsupported
  // command line.
  SimFixture missing;
  missing.bridge.cfg.openclaw_bin = (missing.dir() / "no-such-program").string();
  EXPECT_EQ(
      gatewayPreflight(missing.bridge.cfg, missing.gatewayReady, Context::background(), "s", "")
          .text(),
      "openclaw_gateway_cli_unsupported");
}

// The session list hangs and leaves a grandchild running; the 4-second deadline must end the call,
// report a failed check and take the grandchild down too.
TEST(GatewayPreflightTest, HangingSessionListIsKilled) {
  SimFixture sim;
  sim.openclaw(R"({"sessions.list":{"hang":"before","hang_max_s":120,
                   "grandchild":{"hold_ms":120000}}})");
  auto started = std::chrono::steady_clock::now();
  Error err = gatewayPreflight(sim.bridge.cfg, sim.gatewayReady,
                               Context::background().withTimeout(kHangTimeout), "session-1", "");
  // 60 s is only a loose upper bound far above the deadline, leaving room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(err.text(), "openclaw_gateway_session_check_failed");
  std::vector<pid_t> grandchildren = sim.grandchildren();
  ASSERT_EQ(grandchildren.size(), 1u);
  // The grandchild being gone shows the whole process group was ended, not just the direct child.
  EXPECT_TRUE(testing::processGone(grandchildren[0]));
}

// How the agent call's exit and envelope decide a delivery's outcome.
TEST(ExecuteGatewayTest, Outcomes) {
  // The error every case that does not end with a counted envelope must carry.
  const std::string unknown = "execution_outcome_unknown";
  struct Case {
    const char* name;
    std::string step;
    std::string wantStatus;
    std::string wantError;
    int wantExit;
  };
  // Each case changes one thing from the default script, which the "ok" case shows leads to an ok
  // outcome. A wrong member order, a foreign run id, an unknown status or a failed exit leave the
  // outcome unknown, while a megabyte after the envelope or a slowly arriving envelope still gives
  // ok.
  const std::vector<Case> cases = {
      {"ok", "{}", "ok", "", 0},
      {"status before runId", R"({"order":["status","runId"]})", "ok", "", 0},
      {"error", R"({"status":"error"})", "error", "openclaw_execution_failed", 0},
      {"ok but exit status 1", R"({"exit_code":1})", "", unknown, 1},
      {"foreign run id", R"({"run_id":"pivrex-another-task"})", "", unknown, 0},
      {"another member before status", R"({"order":["runId"],"extra":{"result":{},"status":"ok"}})",
       "", unknown, 0},
      {"status the bridge does not know", R"({"status":"accepted"})", "", unknown, 0},
      {"killed by a signal after ok", R"({"signal":"KILL"})", "", unknown, -1},
      {"no output", R"({"raw":""})", "", unknown, 0},
      {"a megabyte after the envelope", R"({"trailing_bytes":1048576,"chunk_bytes":4096})", "ok",
       "", 0},
      {"envelope in small pieces", R"({"chunk_bytes":3,"chunk_delay_ms":2})", "ok", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture sim;
    sim.openclaw(R"({"agent":)" + c.step + "}");
    auto before = std::chrono::system_clock::now();
    GatewayExecution outcome =
        executeGateway(sim.bridge.cfg, Context::background(), openclawTask());
    EXPECT_EQ(statusText(outcome.status), c.wantStatus);
    EXPECT_EQ(outcome.error, c.wantError);
    EXPECT_EQ(outcome.exitCode, c.wantExit);
    // started is wall-clock time taken inside the call, so it is at least the second read just
    // before it.
    EXPECT_GE(outcome.started,
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    std::vector<json::Value> calls = sim.openclawCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(textOf(calls[0], "violation"), "");
  }
}

// The variable is set in the bridge's own environment so the test can check it does not reach the
// child.
TEST(ExecuteGatewayTest, SameIdempotencyKeyForEveryDelivery) {
  testing::ScopedEnv key("PIVREX_API_KEY", "secret-token-value");
  SimFixture sim;
  sim.bridge.cfg.timeout_seconds = 45;
  protocol::Task task = openclawTask();
  GatewayExecution first = executeGateway(sim.bridge.cfg, Context::background(), task);
  task.leaseToken = "a-new-lease";  // a second claim of the same task
  GatewayExecution second = executeGateway(sim.bridge.cfg, Context::background(), task);
  EXPECT_EQ(statusText(first.status), "ok");
  EXPECT_EQ(statusText(second.status), "ok");

  std::vector<json::Value> calls = sim.openclawCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const json::Value& call : calls) {
    EXPECT_EQ(textOf(call, "violation"), "");
    const json::Value* params = call.find("params");
    ASSERT_TRUE(params);
    // Both calls carry the same fixed key, since the key ignores the lease token.
    EXPECT_EQ(textOf(*params, "idempotencyKey"),
              "pivrex-5ac5fa0b9300d9975e7ca4fd5352e0f5e3726be9b13bb3a97ce697fe60f09bac");
    EXPECT_EQ(textOf(*params, "sessionId"), "session-1");
    EXPECT_EQ(textOf(*params, "message"), task.message);
    EXPECT_EQ(params->find("timeout")->asInt64(), 45);
    const json::Value* argv = call.find("argv");
    // Ten items: the program, gateway, call, agent, --params, its JSON, --expect-final, --json,
    // --timeout and the milliseconds, so item 9 is 45 seconds written as 45000.
    ASSERT_TRUE(argv && argv->items().size() == 10);
    EXPECT_EQ(argv->items()[9].text(), "45000");
    // The child's environment drops the API key variable but keeps PATH.
    EXPECT_FALSE(testing::hasItem(call, "env_keys", "PIVREX_API_KEY"));
    EXPECT_TRUE(testing::hasItem(call, "env_keys", "PATH"));
  }
}

// Each case makes the start fail or prevents it; none may reach the simulator, and the outcome
// keeps exit code -1 and no status.
TEST(ExecuteGatewayTest, NotStarted) {
  struct Case {
    const char* name;
    void (*change)(SimFixture&, protocol::Task&, Context&);
  };
  const Case cases[] = {
      {"program missing",
       [](SimFixture& sim, protocol::Task&, Context&) {
         sim.bridge.cfg.openclaw_bin = (sim.dir() / "no-such-program").string();
       }},
      // Linux refuses a single argument over 128 KiB.
      {"message too large for an argument",
       [](SimFixture&, protocol::Task& task, Context&) {
         task.message = std::string(200000, 'm');
       }},
      {"context ended before the start",
       [](SimFixture&, protocol::Task&, Context& ctx) { ctx.cancel(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture sim;
    protocol::Task task = openclawTask();
    // A cancelable context lets the third case end it before the call.
    Context ctx = Context::background().withCancel();
    c.change(sim, task, ctx);
    GatewayExecution outcome = executeGateway(sim.bridge.cfg, ctx, task);
    EXPECT_EQ(outcome.error, "openclaw_execution_not_started");
    EXPECT_EQ(statusText(outcome.status), "");
    EXPECT_EQ(outcome.exitCode, -1);
    EXPECT_TRUE(sim.openclawCalls().empty());
  }
}

// The agent writes an ok envelope and then hangs with a grandchild, so only the 4-second deadline
// can end the run.
TEST(ExecuteGatewayTest, CancellationKillsTheRunAndLeavesTheOutcomeUnknown) {
  SimFixture sim;
  sim.openclaw(R"({"agent":{"hang":"after","hang_max_s":120,"grandchild":{"hold_ms":120000}}})");
  auto started = std::chrono::steady_clock::now();
  GatewayExecution outcome = executeGateway(
      sim.bridge.cfg, Context::background().withTimeout(kHangTimeout), openclawTask());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // The envelope said "ok", but the run did not end by itself.
  EXPECT_EQ(statusText(outcome.status), "");
  EXPECT_EQ(outcome.error, "execution_outcome_unknown");
  // exitCode -1 shows the process did not exit by itself.
  EXPECT_EQ(outcome.exitCode, -1);
  // At least one second shows the wait lasted toward the deadline instead of returning as soon as
  // the envelope arrived.
  EXPECT_GE(outcome.durationMs, 1000);
  std::vector<pid_t> grandchildren = sim.grandchildren();
  ASSERT_EQ(grandchildren.size(), 1u);
  EXPECT_TRUE(testing::processGone(grandchildren[0]));
}

}  // namespace
}  // namespace bridge::runtime
