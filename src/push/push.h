#pragma once

// The push worker: keeps one WebSocket connection to the service's push endpoint open for the
// life of `bridge run`, wakes the workers through the hub on every "changed" message, renews the
// connection before its ticket expires, checks it with pings, and reconnects with back-off.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/name_lookup.h"
#include "push/worker.h"

namespace bridge::push {

inline constexpr std::chrono::seconds kHeartbeatInterval{60};
inline constexpr std::chrono::seconds kPingTimeout{20};
inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::size_t kReadLimitBytes = 1024;
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kLongestBackoff{60};
// A connection that lasted this long resets the back-off.
inline constexpr std::chrono::seconds kStableConnection{30};

// The planned renewal of a connection shortly before its ticket expires ("push_rotation").
// Compared by identity.
const Error& pushRotation();

// The answer of POST /api/v1/push-ticket.
struct PushTicket {
  std::string url;
  std::string token;
  std::int64_t connectionExpiresAt = 0;
  std::int64_t signalPushVersion = 0;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("url", self.url);
    v("token", self.token);
    v("connectionExpiresAt", self.connectionExpiresAt);
    v("signalPushVersion", self.signalPushVersion);
  }
};

// Acts on the text of one text message; anything but a version-1 message of a known type is
// ignored. "changed" wakes the hub (now, and again at its notBefore), "signals_changed" writes a
// progress line and, for GitHub, wakes the review collector.
void handlePushMessage(const PushWorker& worker, const PushTicket& ticket, std::string_view text);

// The WebSocket address for a ticket's `url`: the same origin with scheme "wss" and path
// "/connect". Fails with "invalid_push_origin" unless the url parses, is https, names a host and
// has no user information, path, query or fragment.
Result<std::string> pushEndpoint(std::string_view ticketURL);

// When to renew a connection whose ticket expires at `expiresAt` (Unix seconds): `skewSeconds`
// (0 to 59, drawn at random) plus 60 seconds earlier. Fails with "invalid_push_expiry" when that
// is not after `nowMillis` or more than an hour after it. The result is in Unix milliseconds.
Result<std::int64_t> pushRenewalTime(std::int64_t expiresAt, std::int64_t nowMillis,
                                     std::int64_t skewSeconds);

// The code of a failed read: the planned renewal when the connection context ran out while
// the process was neither cancelled nor draining, else "push_closed_<status>" for a close
// status from 1000 to 4999, else "push_disconnected".
Error pushReadError(const Context& ctx, const Context& connection, bool draining,
                    const Error& readError);

// The code of a failed dial: "push_http_<status>" for an answer other than 101, else the
// network reason with "push_" for "service_" ("push_handshake_failed" when the network was
// not the problem).
std::string pushDialError(const Error& error, long answerStatus);

// Whether a failure may be retried while push_required is set. Success is not retryable.
bool pushRetryable(const Error& error);

// Writes the reconnect line: the error, the attempt, when the outage started and when the next
// attempt is due (Unix milliseconds), and the phase and durations of a connection error.
void emitPushRetry(const Error& error, int attempt, std::chrono::milliseconds delay,
                   std::int64_t outageStartMillis, Clock& clock = systemClock());

// One connection attempt: asks for a ticket, dials, and reads until the connection ends,
// pinging after `interval` without traffic and giving each ping `pingTimeout` for its pong.
// Returns the error the connection ended with (pushRotation() at a planned renewal).
Error pushConnectionWithHeartbeat(const PushWorker& worker, const Context& ctx,
                                  std::chrono::milliseconds interval,
                                  std::chrono::milliseconds pingTimeout);

// The same attempt with every setting given; tests shorten the times and fix the skew.
struct ConnectionSettings {
  std::chrono::milliseconds interval = kHeartbeatInterval;
  std::chrono::milliseconds pingTimeout = kPingTimeout;
  // The seconds (0 to 59) by which the renewal comes before the last minute of the ticket;
  // drawn at random when unset.
  std::function<std::int64_t()> renewalSkew;
  // Where the dial looks up the push host's name (see NameLookups); the dial keeps its own
  // when null.
  NameLookups* lookups = nullptr;
};
Error pushConnection(const PushWorker& worker, const Context& ctx,
                     const ConnectionSettings& settings);

using ConnectOperation = std::function<Error(const Context&)>;
// Sleeps for the delay; false when the worker must stop instead.
using WaitOperation = std::function<bool(std::chrono::milliseconds)>;

// The reconnect loop around `connect`, with exponential back-off and jitter between failed
// attempts. Ends when `ctx` is cancelled, the bridge drains or enters maintenance, `wait`
// answers false, or (with push_required) a failure that may not be retried blocks push.
void runPushLoop(const PushWorker& worker, const Context& ctx, const ConnectOperation& connect,
                 const WaitOperation& wait, Clock& clock = systemClock());

// The push worker of `run`.
void runPush(const PushWorker& worker, const Context& ctx);

}  // namespace bridge::push
