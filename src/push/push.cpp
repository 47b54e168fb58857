/*
 * Runs the push channel. pushConnection gets a ticket, derives a wss endpoint and a renewal
 * deadline from it, dials, and reads until the connection ends, then classifies the end as an
 * error code. The end can come from the deadline, a heartbeat failure, the drain or a read error.
 * handlePushMessage turns each text message into hub wake-ups or signal log lines. runPushLoop
 * calls the connect operation again and again, with doubling jittered backoff and retry log lines;
 * when push is required, it stops on a non-retryable error.
 */
#include "push/push.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/crypto.h"
#include "base/event_log.h"
#include "base/json.h"
#include "base/url.h"
#include "base/wake.h"
#include "push/connection.h"
#include "push/connection_error.h"
#include "push/hub.h"
#include "service/network_reason.h"
#include "service/request.h"

namespace bridge::push {

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kTicketPath = "/api/v1/push-ticket";
// The connection ended without a close status that says more.
constexpr char kDisconnected[] = "push_disconnected";
// Renewal falls this many seconds, plus the skew, before the ticket's connection expiry.
constexpr std::int64_t kRenewalLeadSeconds = 60;
constexpr std::int64_t kRenewalSkewSeconds = 60;  // drawn from 0 to 59
// A renewal further than an hour ahead is refused as an invalid expiry.
constexpr std::int64_t kLongestRenewalMillis = 3600 * 1000;
constexpr std::uint64_t kJitterMillis = 1000;  // drawn from 0 to 999

std::int64_t millisSince(Steady::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Steady::now() - start).count();
}

// Steady-clock milliseconds, only comparable with other values from this function; used as the
// heartbeat's activity stamp.
std::int64_t steadyMillis() {
  return std::chrono::duration_cast<milliseconds>(Steady::now().time_since_epoch()).count();
}

// A message of the push channel.
struct PushMessage {
  std::int64_t v = 0;
  std::string type;
  std::string source;
  std::int64_t notBefore = 0;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("v", self.v);
    v("type", self.type);
    v("source", self.source);
    v("notBefore", self.notBefore);
  }
};

// Signal messages from any other source are dropped without a log line.
bool knownSignalSource(std::string_view source) {
  return source == "gmail" || source == "share" || source == "github" || source == "collaboration";
}

}  // namespace

void handlePushMessage(const PushWorker& worker, const PushTicket& ticket, std::string_view text) {
  Result<json::Value> parsed = json::parse(text);
  // Unparsable text or a non-object is dropped silently; the connection keeps reading.
  if (!parsed || !parsed->isObject())
    return;
  PushMessage decoded;
  // A decoding error, or any protocol version other than 1, also drops the message.
  if (json::fromValue(*parsed, decoded) || decoded.v != 1)
    return;
  if (decoded.type == "changed") {
    if (worker.hub) {
      worker.hub->wake();
      // The immediate wake handles the change now. wakeAt adds a second wake at notBefore, which
      // the hub ignores outside its window, as with the default 0.
      worker.hub->wakeAt(decoded.notBefore);
    }
  } else if (decoded.type == "signals_changed") {
    if (ticket.signalPushVersion != 1 || !knownSignalSource(decoded.source))
      return;
    json::Value line = json::Value::map();
    line.set("module", json::Value::string("signal-push"));
    line.set("source", json::Value::string(decoded.source));
    line.set("status", json::Value::string("changed"));
    eventLog().writeLine(line);
    // New GitHub signals are read by the review collector's next pass.
    if (decoded.source == "github" && worker.hub)
      worker.hub->tasks.raise();
  }
}

namespace {

// The integer after `prefix` in `text` the way a decimal parser with an optional sign reads
// it; 0 when it is not a number.
int numberAfter(std::string_view text, std::string_view prefix) {
  // Both callers check starts_with before this call, so the substr is in range.
  std::string_view digits = text.substr(prefix.size());
  if (!digits.empty() && digits.front() == '+')
    digits.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing text or no digits gives 0: "push_http_5xx" and "push_closed_" read as 0, while
  // "push_closed_+1000" reads as 1000.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return 0;
  return value;
}

// The liveness check of one connection (run by the connection's own thread): a failed ping
// ends the connection with its error as the cause, unless it already ended.
KeepAlive heartbeat(const Context& connection, const ConnectionSettings& settings,
                    std::atomic<std::int64_t>& lastActivity, Steady::time_point connectedAt) {
  KeepAlive check;
  check.interval = settings.interval;
  check.pingTimeout = settings.pingTimeout;
  // quietFor is the time since the last message or ping answer; both closures share the caller's
  // lastActivity by reference.
  check.quietFor = [&lastActivity] { return milliseconds(steadyMillis() - lastActivity.load()); };
  check.answered = [&lastActivity] { lastActivity.store(steadyMillis()); };
  check.failed = [connection, connectedAt](bool timedOut, milliseconds took) {
    // A connection already ended by its deadline, the drain or a read keeps its own cause.
    if (connection.done())
      return;
    // pushConnection returns the cause as it is when it carries PushConnectionInfo, so the
    // heartbeat's code reaches runPushLoop.
    connection.cancel(
        pushConnectionError(timedOut ? "push_heartbeat_timeout" : "push_heartbeat_failed",
                            "heartbeat", took.count(), millisSince(connectedAt)));
  };
  return check;
}

}  // namespace

// Marks a connection that ended at its renewal deadline; runPushLoop reconnects at once on it and
// resets the backoff.
const Error& pushRotation() {
  static const Error rotation("push_rotation");
  return rotation;
}

Result<std::string> pushEndpoint(std::string_view ticketURL) {
  Result<ParsedURL> url = parseURL(ticketURL);
  // Only a bare https origin is accepted: no user, query, fragment or path. A given non-empty port
  // is kept in the wss form.
  if (!url || url->scheme != "https" || url->host.empty() || url->hasUser || url->hasQuery ||
      url->hasFragment || !url->path.empty()) {
    return Error("invalid_push_origin");
  }
  // A host holding ':' is an IPv6 literal, so it is written inside brackets again for the new URL.
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  std::string port = url->hasPort && !url->port.empty() ? ":" + url->port : "";
  return "wss://" + host + port + "/connect";
}

Result<std::int64_t> pushRenewalTime(std::int64_t expiresAt, std::int64_t nowMillis,
                                     std::int64_t skewSeconds) {
  // The expiry is the service's number: one whose milliseconds do not fit is refused, never
  // wrapped around into a time that looks valid.
  std::int64_t renewal = 0;
  // Example: expiresAt 1,700,000,600 with skew 30 gives 1,700,000,510 s, which is
  // 1,700,000,510,000 ms. With now at 1,700,000,000,000 that is 510 s ahead and accepted. A
  // renewal at or before now, or over an hour ahead, is refused.
  if (__builtin_sub_overflow(expiresAt, kRenewalLeadSeconds + skewSeconds, &renewal) ||
      __builtin_mul_overflow(renewal, std::int64_t{1000}, &renewal) || renewal <= nowMillis ||
      renewal - nowMillis > kLongestRenewalMillis) {
    return Error("invalid_push_expiry");
  }
  return renewal;
}

Error pushReadError(const Context& ctx, const Context& connection, bool draining,
                    const Error& readError) {
  // Rotation only when the connection's own deadline ended it while ctx and the drain did not; a
  // deadline inherited from ctx leaves ctx.done() true.
  if (!ctx.done() && !draining && connection.done() &&
      connection.err().sameAs(contextDeadlineExceeded())) {
    return pushRotation();
  }
  int status = closeStatusOf(readError);
  // Close statuses 1000 to 4999 keep their number, e.g. 1006 gives push_closed_1006; any other
  // status reads as a plain disconnect.
  if (status >= 1000 && status <= 4999)
    return Error("push_closed_" + std::to_string(status));
  return Error(kDisconnected);
}

std::string pushDialError(const Error& error, long answerStatus) {
  // Any HTTP answer except the 101 upgrade gives its status, e.g. 403 gives push_http_403.
  if (answerStatus >= 100 && answerStatus <= 599 && answerStatus != 101)
    return "push_http_" + std::to_string(answerStatus);
  std::string reason = service::serviceNetworkReason(error);
  if (reason == service::kNetworkUnavailable)
    return "push_handshake_failed";
  std::size_t at = reason.find("service_");
  // Network reasons move into the push family, e.g. service_tls_failed becomes push_tls_failed; 8
  // is the length of "service_".
  if (at != std::string::npos)
    reason.replace(at, 8, "push_");
  return reason;
}

bool pushRetryable(const Error& error) {
  // An empty error is never retryable.
  if (!error)
    return false;
  static const std::string_view kRetryable[] = {
      "push_timeout",
      "rate_limited",
      "push_dns_failed",
      "push_tls_failed",
      "service_timeout",
      "core_unavailable",
      "push_disconnected",
      "push_proxy_failed",
      "service_dns_failed",
      "service_tls_failed",
      "network_unavailable",
      "service_proxy_failed",
      "push_handshake_failed",
      "push_heartbeat_failed",
      "push_connection_failed",
      "push_heartbeat_timeout",
      "push_network_unavailable",
      "service_response_invalid",
      "service_connection_failed",
      "service_network_unavailable",
  };
  const std::string& text = error.text();
  if (std::find(std::begin(kRetryable), std::end(kRetryable), text) != std::end(kRetryable))
    return true;
  for (std::string_view prefix :
       {std::string_view("push_http_"), std::string_view("server_http_")}) {
    if (text.starts_with(prefix)) {
      int status = numberAfter(text, prefix);
      // 408, 425, 429 and every 5xx are transient: push_http_503 retries and push_http_401 does
      // not.
      return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
    }
  }
  if (text.starts_with("push_closed_")) {
    // These are the WebSocket close codes for normal closure, going away, abnormal closure,
    // internal error, service restart, try again later and bad gateway. Every other code, such as
    // 1008 or one from 4000 to 4999, is final.
    switch (numberAfter(text, "push_closed_")) {
      case 1000:
      case 1001:
      case 1006:
      case 1011:
      case 1012:
      case 1013:
      case 1014:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// next_retry_at is wall-clock milliseconds now plus the delay; retry_started_at is the outage
// start passed by runPushLoop.
void emitPushRetry(const Error& error, int attempt, milliseconds delay,
                   std::int64_t outageStartMillis, Clock& clock) {
  SystemTime now = clock.now();
  std::int64_t nowMillis = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  json::Value line = json::Value::map();
  line.set("time", json::Value::string(rfc3339Local(now)));
  line.set("module", json::Value::string("push"));
  line.set("status", json::Value::string("reconnecting"));
  line.set("error", json::Value::string(error.text()));
  line.set("retry_attempt", json::Value::integer(attempt));
  line.set("retry_started_at", json::Value::integer(outageStartMillis));
  line.set("next_retry_at", json::Value::integer(nowMillis + delay.count()));
  // Phase and durations appear only for errors carrying connection info.
  if (const PushConnectionInfo* info = error.data<PushConnectionInfo>()) {
    line.set("phase", json::Value::string(info->phase));
    line.set("duration_ms", json::Value::integer(info->durationMs));
    line.set("connection_ms", json::Value::integer(info->connectionMs));
  }
  eventLog().writeLine(line);
}

Error pushConnectionWithHeartbeat(const PushWorker& worker, const Context& ctx,
                                  milliseconds interval, milliseconds pingTimeout) {
  ConnectionSettings settings;
  settings.interval = interval;
  settings.pingTimeout = pingTimeout;
  return pushConnection(worker, ctx, settings);
}

Error pushConnection(const PushWorker& worker, const Context& ctx,
                     const ConnectionSettings& settings) {
  Steady::time_point started = Steady::now();
  PushTicket ticket;
  json::Value body = json::Value::record();
  // Asks for signal push; the ticket's signalPushVersion says whether it was granted, and gates
  // signal messages and the signal-push log line.
  body.set("signalPushVersion", json::Value::integer(1));
  if (Error err = service::request(worker.service, worker.run, ctx, "POST", kTicketPath, body,
                                   service::into(ticket))) {
    // A ticket failure keeps the service's code, labelled with phase "ticket".
    return pushConnectionError(err.text(), "ticket", millisSince(started));
  }
  Result<std::string> endpoint = pushEndpoint(ticket.url);
  if (!endpoint)
    return endpoint.error();
  std::int64_t nowMillis = systemClock().unixMillis();
  // settings.renewalSkew can fix the skew; otherwise it is pseudo-random, spreading renewals over
  // a minute.
  std::int64_t skew = settings.renewalSkew ? settings.renewalSkew()
                                           : static_cast<std::int64_t>(pseudoRandom(
                                                 static_cast<std::uint64_t>(kRenewalSkewSeconds)));
  Result<std::int64_t> renewal = pushRenewalTime(ticket.connectionExpiresAt, nowMillis, skew);
  if (!renewal)
    return renewal.error();

  // Ends at the renewal time; the heartbeat cancels it with its error as the cause. Released
  // on every way out.
  Context connection = ctx.withDeadline(Steady::now() + milliseconds(*renewal - nowMillis));
  CancelOnExit release{connection};

  std::atomic<DialPhase> phase{DialPhase::kTcp};
  DialOptions options;
  options.url = *endpoint;
  options.headers = {{"Authorization", "Bearer " + ticket.token}};
  options.onPhase = [&phase](DialPhase p) { phase.store(p); };
  options.lookups = settings.lookups;
  Steady::time_point dialStarted = Steady::now();
  long answerStatus = 0;
  Result<std::unique_ptr<WebSocket>> dialed = Error("not dialed");
  {
    // The dial has its own timeout under the connection deadline and is cancelled right after,
    // whether or not it succeeded.
    Context dialCtx = connection.withTimeout(kDialTimeout);
    dialed = WebSocket::dial(dialCtx, options, answerStatus);
    dialCtx.cancel();
  }
  if (!dialed) {
    // The phase last reported through onPhase names the step that failed; it starts at kTcp.
    return pushConnectionError(pushDialError(dialed.error(), answerStatus),
                               std::string(dialPhaseName(phase.load())), millisSince(dialStarted));
  }

  // The socket closes without a closing handshake when `dialed` goes out of scope.
  WebSocket& socket = **dialed;
  socket.setReadLimit(kReadLimitBytes);
  Steady::time_point connectedAt = Steady::now();
  std::atomic<std::int64_t> lastActivity{steadyMillis()};
  if (worker.hub) {
    // connected stretches the inbox reconciler's interval; the wake lets every worker catch up on
    // anything missed while disconnected.
    worker.hub->connected.store(true);
    worker.hub->wake();
  }
  emit("push", "connected");
  if (ticket.signalPushVersion == 1)
    emit("signal-push", "connected");

  // The drain ends the connection; the socket's own thread keeps it checked meanwhile.
  std::optional<std::stop_callback<std::function<void()>>> onDrain;
  if (worker.run.drain) {
    onDrain.emplace(worker.run.drain->stopToken(),
                    std::function<void()>([connection] { connection.cancel(); }));
  }
  socket.keepAlive(heartbeat(connection, settings, lastActivity, connectedAt));

  Error ended;
  for (;;) {
    Result<Message> message = socket.read(connection);
    if (!message) {
      ended = message.error();
      break;
    }
    // Every received message, text or not, counts as activity for the heartbeat.
    lastActivity.store(steadyMillis());
    if (message->text)
      handlePushMessage(worker, ticket, message->data);
  }

  Error result;
  // A cause set by the heartbeat takes precedence over the read error when it carries connection
  // info.
  Error cause = connection.done() ? connection.cause() : Error();
  if (cause.data<PushConnectionInfo>()) {
    result = cause;
  } else {
    result = pushReadError(ctx, connection, worker.run.draining(), ended);
    // A rotation stays bare; every other end gets phase "stream", with its connected time as both
    // durations.
    if (!result.sameAs(pushRotation())) {
      std::int64_t up = millisSince(connectedAt);
      result = pushConnectionError(result.text(), "stream", up, up);
    }
  }
  connection.cancel();
  // The check refers to this function's variables.
  socket.stopKeepAlive();
  return result;
}

void runPushLoop(const PushWorker& worker, const Context& ctx, const ConnectOperation& connect,
                 const WaitOperation& wait, Clock& clock) {
  const milliseconds first = kFirstBackoff;
  milliseconds backoff = first;
  int attempt = 0;
  // Unix milliseconds of the first failure of the current outage; 0 while there is none.
  std::int64_t outageStart = 0;
  // Checked after each connect, so a cancelled or drained connection returns quietly instead of
  // logging a retry.
  auto stopping = [&] { return ctx.done() || worker.run.draining(); };

  while (!ctx.done()) {
    if (worker.run.draining())
      return;
    SystemTime began = clock.now();
    Error err = connect(ctx);
    // exchange both reports whether this attempt got connected and clears the flag for the
    // reconciler and pushHealthy.
    bool wasConnected = worker.hub && worker.hub->connected.exchange(false);
    if (stopping())
      return;
    if (err.sameAs(pushRotation())) {
      emit("push", "connecting");
      backoff = first;
      attempt = 0;
      outageStart = 0;
      continue;
    }
    if (!err)
      err = Error(kDisconnected);
    // With push_required, a non-retryable error marks the hub failed, which also ends the inbox
    // reconciler, and stops this loop for good.
    if (worker.service.cfg.push_required && !pushRetryable(err)) {
      if (worker.hub) {
        worker.hub->failed.store(true);
        worker.hub->wake();
      }
      emit("push", "blocked", err);
      return;
    }
    if (worker.hub)
      worker.hub->wake();
    // A connection that lasted kStableConnection starts a fresh outage: backoff, attempt count and
    // outage start all restart.
    if (wasConnected && clock.now() - began >= kStableConnection) {
      backoff = first;
      attempt = 0;
      outageStart = 0;
    }
    if (outageStart == 0)
      outageStart = clock.unixMillis();
    milliseconds jitter(static_cast<std::int64_t>(pseudoRandom(kJitterMillis)));
    attempt += 1;
    // With backoff b, the delays run b+j, 2b+j, 4b+j and so on, each j a fresh draw, until
    // doubling reaches kLongestBackoff.
    milliseconds delay = backoff + jitter;
    emitPushRetry(err, attempt, delay, outageStart, clock);
    // A false wait ends the loop without another attempt.
    if (!wait(delay))
      return;
    backoff = std::min<milliseconds>(backoff * 2, kLongestBackoff);
  }
}

void runPush(const PushWorker& worker, const Context& ctx) {
  // The push host's name lookups, for the worker's whole life: a lookup that a dial gave up
  // (the process-wide context ended, or the dial timed out) is joined here once it returns,
  // and the next dial to the same host waits for it rather than starting another.
  NameLookups lookups;
  ConnectionSettings settings;
  settings.interval = kHeartbeatInterval;
  settings.pingTimeout = kPingTimeout;
  settings.lookups = &lookups;
  // connect and wait capture locals by reference, which stay valid because runPushLoop returns
  // before this function does.
  ConnectOperation connect = [&worker, &settings](const Context& c) {
    return pushConnection(worker, c, settings);
  };
  WaitOperation wait = [&worker, &ctx](milliseconds delay) {
    Context waiter = ctx.withCancel();
    std::optional<std::stop_callback<std::function<void()>>> onDrain;
    // The drain cuts a backoff sleep short, in the same way it ends a connection.
    if (worker.run.drain)
      onDrain.emplace(worker.run.drain->stopToken(),
                      std::function<void()>([waiter] { waiter.cancel(); }));
    Clock& clock = systemClock();
    return sleepUntil(waiter, clock, clock.now() + delay);
  };
  runPushLoop(worker, ctx, connect, wait);
}

}  // namespace bridge::push
