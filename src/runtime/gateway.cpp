/*
 * Drives the OpenClaw command line for one task. gatewayPreflight first confirms that the help
 * text lists every option the bridge passes; the caller's cliReady flag makes this happen once per
 * worker. It then lists all sessions, and checkSessionList requires a complete list with exactly
 * one session carrying the target id and an agreeing owner. executeGateway runs the agent call
 * with params from gatewayAgentParams, whose idempotency key is the deterministic gatewayRunID,
 * and keeps only the head of the output. The outcome counts only when the process exits 0 on its
 * own and gatewayEnvelope finds a matching ok or error envelope.
 */
#include "runtime/gateway.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "protocol/keys.h"
#include "storage/state_file.h"

namespace bridge::runtime {

namespace {

// Bounds the whole preflight, help call and session list together; the list command's own
// --timeout of 12000 ms sits inside it.
constexpr std::chrono::seconds kPreflightTimeout{15};
// A help text reaching this cap comes back truncated, and the check then fails rather than
// matching a partial text.
constexpr std::size_t kHelpLimit = 65536;
// A session list answer cut at 4 MiB is reported as openclaw_session_list_too_large instead of
// being parsed.
constexpr std::size_t kSessionListLimit = 4194304;
// Equal to the limit the request asks for, so a list with 100001 entries may have been cut off and
// counts as incomplete; 100000 is the most accepted.
constexpr std::int64_t kSessionListMax = 100001;
// Longest runId or status value the envelope reader accepts; a 129-byte run id makes the envelope
// invalid.
constexpr std::size_t kEnvelopeValueLimit = 128;
// Far beyond any real agent run, and far from the limits of the steady clock.
constexpr std::int64_t kTimeoutCapSeconds = std::int64_t{10} * 365 * 24 * 3600;

// One session of the session list answer.
struct SessionEntry {
  std::string sessionId;
  std::string key;
  std::string agentId;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("sessionId", self.sessionId);
    v("key", self.key);
    v("agentId", self.agentId);
  }
};

// The answer of "sessions.list"; only what the bridge relies on.
struct SessionList {
  std::optional<std::int64_t> count;
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> totalCount;
  std::optional<std::int64_t> nextOffset;
  bool hasMore = false;
  std::string nextCursor;
  std::vector<SessionEntry> sessions;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("count", self.count);
    v("total", self.total);
    v("totalCount", self.totalCount);
    v("nextOffset", self.nextOffset);
    v("hasMore", self.hasMore);
    v("nextCursor", self.nextCursor);
    v("sessions", self.sessions);
  }
};

// A run counts as failed when it could not be run, exited non-zero, or was ended by its context,
// for example at the preflight deadline.
bool failedRun(const Result<ProcessResult>& run) {
  return !run || run->exitCode != 0 || run->contextEnded;
}

// The owner of a session key "agent:<owner>:<rest>" (the rest may hold further ":"), or
// nothing when the key has another form.
std::optional<std::string> keyOwner(std::string_view key) {
  // For "agent:main:chat:42:x", first is 5 and second is 10, giving kind "agent", owner "main" and
  // rest "chat:42:x".
  std::size_t first = key.find(':');
  if (first == std::string_view::npos)
    return std::nullopt;
  std::size_t second = key.find(':', first + 1);
  if (second == std::string_view::npos)
    return std::nullopt;
  std::string_view kind = key.substr(0, first);
  std::string_view owner = key.substr(first + 1, second - first - 1);
  std::string_view rest = key.substr(second + 1);
  // "agent:main:" fails on its empty rest, "agent::s" on its empty owner.
  if (kind != "agent" || owner.empty() || rest.empty())
    return std::nullopt;
  return std::string(owner);
}

Error checkSessionList(const SessionList& list, std::string_view target, std::string_view owner) {
  std::int64_t size = static_cast<std::int64_t>(list.sessions.size());
  // The reported count must equal the number of decoded entries, so an absent count or one that is
  // off by one is a format the bridge does not read.
  if (!list.count || *list.count != size)
    return Error("openclaw_session_format_unsupported");
  // Any sign of a further page, or a total beyond what was received, means the target might sit in
  // an unseen part, so no verdict is given.
  if (size >= kSessionListMax || list.hasMore || !list.nextCursor.empty() ||
      (list.nextOffset && *list.nextOffset > 0) || (list.total && *list.total > size) ||
      (list.totalCount && *list.totalCount > size)) {
    return Error("openclaw_session_list_incomplete");
  }
  int matches = 0;
  std::string matchedOwner;
  // An empty target names no session, even one whose id is empty.
  if (!target.empty()) {
    for (const SessionEntry& session : list.sessions) {
      if (session.sessionId != target)
        continue;
      // Only sessions with the target id are judged; a malformed key on any other session is
      // ignored.
      std::optional<std::string> keyOwned = keyOwner(session.key);
      if (!keyOwned)
        return Error(kSessionOwnerUnknown);
      // An empty agentId defers to the key's owner; a non-empty one must agree with it.
      if (!session.agentId.empty() && session.agentId != *keyOwned)
        return Error(kSessionOwnerMismatch);
      ++matches;
      matchedOwner = std::move(*keyOwned);
    }
  }
  // A list holding the target twice with valid keys reaches matches 2 and gives kSessionAmbiguous;
  // the owner asked for is not compared in that case.
  if (matches == 0)
    return Error(kSessionNotFound);
  if (matches > 1)
    return Error(kSessionAmbiguous);
  if (!owner.empty() && owner != matchedOwner)
    return Error(kSessionOwnerMismatch);
  return {};
}

// Reads the reply envelope token by token: an object whose first two members are "runId" and
// "status" (in either order) with string values.
class EnvelopeScanner {
 public:
  explicit EnvelopeScanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool consume(char c) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c)
      return false;
    ++pos_;
    return true;
  }

  // The next token when it is a complete, valid JSON string, decoded.
  std::optional<std::string> string() {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"')
      return std::nullopt;
    // Finds the closing quote by stepping over each backslash and the byte after it, so an escaped
    // quote does not end the string; an escape at the very end can move end past the size.
    std::size_t end = pos_ + 1;
    while (end < text_.size() && text_[end] != '"') {
      end += text_[end] == '\\' ? 2 : 1;
    }
    // There is no closing quote in the text, for example when the output was cut at
    // kEnvelopeLimit, so the string is incomplete.
    if (end >= text_.size())
      return std::nullopt;
    // The quoted span, both quotes included, goes through the JSON parser, which rejects bad
    // escapes and turns valid ones into their characters.
    Result<json::Value> decoded = json::parse(text_.substr(pos_, end + 1 - pos_));
    if (!decoded || !decoded->isString())
      return std::nullopt;
    pos_ = end + 1;
    return decoded->text();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Appends three zeros to the decimal text instead of multiplying, for example 45 becomes "45000";
// zero and negatives give "0".
std::string decimalMilliseconds(std::int64_t seconds) {
  // Exact for any positive number of seconds, without overflow.
  if (seconds <= 0)
    return "0";
  return std::to_string(seconds) + "000";
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace

std::chrono::steady_clock::duration agentTimeout(std::int64_t timeoutSeconds) {
  // Negative values become 0 and values above ten years are capped, so -5 gives a zero duration.
  return std::chrono::seconds(std::clamp<std::int64_t>(timeoutSeconds, 0, kTimeoutCapSeconds));
}

ProcessSpec gatewayCommand(const std::string& program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.executable = program;
  spec.args = {"gateway", "call"};
  spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
  return spec;
}

bool sessionCLIOption(std::string_view helpText, std::string_view option) {
  // QuoteMeta makes a "." in the option match only a dot. The line must start with white space,
  // may carry a one-letter form such as "-j,", and needs white space, "=", "," or the line end
  // after the long option, so "--jsonl" and "--no-json" do not count.
  RE2 pattern("(?m)^\\s+(?:-\\w,?\\s+)?--" + RE2::QuoteMeta(option) + "(?:[\\s=,]|$)");
  if (!pattern.ok())
    return false;
  std::string text = sanitizeUTF8(helpText);
  return RE2::PartialMatch(text, pattern);
}

Error gatewayPreflight(const storage::Config& cfg, bool& cliReady, const Context& ctx,
                       std::string_view target, std::string_view owner) {
  Context checkCtx = ctx.withTimeout(kPreflightTimeout);
  CancelOnExit cancelOnExit{checkCtx};
  const std::string& program = cfg.openclaw_bin;

  // cliReady is set only after all four options were found, so a failed check is repeated on the
  // next preflight.
  if (!cliReady) {
    Result<ProcessResult> help =
        runProcess(checkCtx, gatewayCommand(program, {"--help"}), kHelpLimit);
    // A help text cut at kHelpLimit could hide options, so truncation fails the check just like a
    // failed run.
    if (failedRun(help) || help->truncated)
      return Error("openclaw_gateway_cli_unsupported");
    for (std::string_view option : {"params", "json", "timeout", "expect-final"}) {
      if (!sessionCLIOption(help->output, option))
        return Error("openclaw_gateway_cli_unsupported");
    }
    cliReady = true;
  }

  Result<ProcessResult> listed = runProcess(
      checkCtx,
      gatewayCommand(program, {"sessions.list", "--params", std::string(kSessionListParams),
                               "--json", "--timeout", "12000"}),
      kSessionListLimit);
  if (failedRun(listed))
    return Error("openclaw_gateway_session_check_failed");
  if (listed->truncated)
    return Error("openclaw_session_list_too_large");
  return checkSessionListAnswer(listed->output, target, owner);
}

Error checkSessionListAnswer(std::string_view output, std::string_view target,
                             std::string_view owner) {
  SessionList list;
  // Any decode failure, such as text that is not JSON, a sessions member that is not a list, or a
  // string count, is reported as an unsupported format.
  if (json::decode(output, list))
    return Error("openclaw_session_format_unsupported");
  return checkSessionList(list, target, owner);
}

std::string gatewayRunID(std::string_view service, const protocol::Task& task) {
  json::Value items = json::Value::array({
      json::Value::string(std::string(service)),
      json::Value::string(task.id),
      json::Value::string(task.targetSessionId),
      json::Value::string(task.originId),
  });
  Result<std::string> text = json::write(items);
  // If the list cannot be written, the hash is taken of an empty text; otherwise the id depends
  // only on these four strings, so a new lease or message keeps it.
  return "pivrex-" + protocol::Hash(text ? *text : std::string());
}

std::string gatewayAgentParams(const storage::Config& cfg, const protocol::Task& task) {
  json::Value params = json::Value::record();
  // Members are pushed and written in this order, which fixes the exact params text; deliver is
  // always false.
  params.members().push_back({"deliver", json::Value::boolean(false)});
  params.members().push_back({"idempotencyKey", json::Value::string(gatewayRunID(cfg.url, task))});
  params.members().push_back({"message", json::Value::string(task.message)});
  params.members().push_back({"sessionId", json::Value::string(task.targetSessionId)});
  params.members().push_back({"timeout", json::Value::integer(cfg.timeout_seconds)});
  Result<std::string> text = json::write(params);
  return text ? std::move(*text) : std::string();
}

std::string gatewayEnvelope(std::string_view output, std::string_view expectedRunID) {
  // Only the first kEnvelopeLimit bytes are scanned, so an envelope ending past them fails as an
  // unterminated string.
  EnvelopeScanner scan(output.substr(0, std::min(output.size(), kEnvelopeLimit)));
  if (!scan.consume('{'))
    return "";
  std::optional<std::string> runID;
  std::optional<std::string> status;
  // Exactly two members are read. Each key must be runId or status and neither may repeat, so any
  // other key in either place rejects the envelope, and nothing after the second value is read.
  for (int member = 0; member < 2; ++member) {
    if (member == 1 && !scan.consume(','))
      return "";
    std::optional<std::string> key = scan.string();
    if (!key || !scan.consume(':'))
      return "";
    std::optional<std::string>* slot = nullptr;
    if (*key == "runId")
      slot = &runID;
    else if (*key == "status")
      slot = &status;
    // A null slot means an unknown key; a filled slot means a repeated key.
    if (slot == nullptr || slot->has_value())
      return "";
    std::optional<std::string> value = scan.string();
    if (!value || value->size() > kEnvelopeValueLimit)
      return "";
    *slot = std::move(value);
  }
  // Both slots are filled here, since the loop either returned or filled two different slots. Only
  // "ok" and "error" count, so "pending" or an unknown word gives "".
  const ExecutionStatus named = executionStatus(*status);
  if (*runID != expectedRunID ||
      (named != ExecutionStatus::kOk && named != ExecutionStatus::kError))
    return "";
  return *status;
}

GatewayExecution executeGateway(const storage::Config& cfg, const Context& ctx,
                                const protocol::Task& task) {
  GatewayExecution outcome;
  outcome.started = unixSeconds(std::chrono::system_clock::now());
  outcome.exitCode = -1;
  // The outcome starts as unknown and is replaced only when the run cannot start or provably ends
  // with a known envelope.
  outcome.error = kOutcomeUnknown;

  std::string runID = gatewayRunID(cfg.url, task);
  std::string params = gatewayAgentParams(cfg, task);
  // Empty params means the JSON could not be written; an already ended context also stops the call
  // before any process starts.
  if (params.empty() || ctx.done()) {
    outcome.error = storage::kOpenClawNotStarted;
    return outcome;
  }
  ProcessSpec spec = gatewayCommand(
      cfg.openclaw_bin, {"agent", "--params", std::move(params), "--expect-final", "--json",
                         "--timeout", decimalMilliseconds(cfg.timeout_seconds)});
  Context runCtx = ctx.withTimeout(agentTimeout(cfg.timeout_seconds));
  CancelOnExit cancelOnExit{runCtx};

  // The I/O thread of the child keeps the head of the output for the envelope and reads and
  // drops the rest to the end, so the process never blocks on a full pipe.
  std::string head;
  auto start = std::chrono::steady_clock::now();
  Result<ChildProcess> child = ChildProcess::start(spec, [&head](std::string_view chunk) {
    // Keeps at most kEnvelopeLimit bytes across all chunks: with 65530 kept and a chunk of 10,
    // only 6 bytes are appended and later chunks are dropped.
    if (head.size() < kEnvelopeLimit)
      head.append(chunk.substr(0, kEnvelopeLimit - head.size()));
  });
  // A start failure, such as a missing program or an argument too large for the system, leaves
  // exitCode at -1.
  if (!child) {
    outcome.error = storage::kOpenClawNotStarted;
    return outcome;
  }
  ProcessExit exit = child->wait(runCtx);
  outcome.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  outcome.exitCode = exit.exitCode;
  const ExecutionStatus status = executionStatus(gatewayEnvelope(head, runID));
  // An ok envelope from a process that failed, was ended by its context or ran past the run
  // deadline stays unknown, because the reply cannot be tied to a completed run.
  if (exit.exitCode == 0 && !exit.contextEnded && !runCtx.done() &&
      status != ExecutionStatus::kNone) {
    outcome.status = status;
    // Only ok clears the error; error maps to openclaw_execution_failed.
    outcome.error = status == ExecutionStatus::kError ? "openclaw_execution_failed" : "";
  }
  return outcome;
}

}  // namespace bridge::runtime
