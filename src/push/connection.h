#pragma once

// The WebSocket client of the push channel. Everything that touches Boost.Beast lives behind
// this header in connection.cpp, so that no other file pays for compiling it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/name_lookup.h"

namespace bridge::push {

// Where a dial is: the step that is running right now. A failure is reported in the step it
// happened in.
enum class DialPhase { kDns, kTcp, kTls, kHandshake };
std::string_view dialPhaseName(DialPhase phase);

struct DialOptions {
  // "wss://host[:port]/path". The proxy for it comes from the environment (proxyFor); a proxy
  // is reached with plain HTTP and asked for a tunnel with CONNECT.
  std::string url;
  // Sent with the upgrade request, in this order. Values must not hold CR, LF or NUL.
  std::vector<std::pair<std::string, std::string>> headers;
  // Called on the dialing thread or the connection's own thread as the dial moves from one step
  // to the next: kDns when a name lookup starts, kTcp when it ended well and when connecting
  // starts, kTls when the TLS handshake starts, kHandshake once the secure connection stands
  // and the upgrade is sent.
  std::function<void(DialPhase)> onPhase;
  // Where the host's name is looked up; a lookup the dial gives up stays with this owner until
  // it finishes. When null the dial keeps its own and lets an unfinished lookup go on return.
  NameLookups* lookups = nullptr;
};

// The WebSocket close status a failed read carries when the peer ended the connection with a
// close frame (1005 when the frame held no status). A connection that ended any other way
// (dropped, reset, too long a message, closed by us) carries none.
struct CloseStatus : ErrorData {
  explicit CloseStatus(int c) : code(c) {}
  int code;
};
// The close status carried by `error`, or 0.
int closeStatusOf(const Error& error);

struct Message {
  bool text = false;
  std::string data;
};

// The liveness check of a connection, run by the connection's own thread: every `interval`,
// unless a message arrived within the last interval, a ping whose pong must come within
// `pingTimeout`. The functions are called on that thread.
struct KeepAlive {
  std::chrono::milliseconds interval{};
  std::chrono::milliseconds pingTimeout{};
  // How long ago the last message arrived.
  std::function<std::chrono::milliseconds()> quietFor;
  // A ping was answered.
  std::function<void()> answered;
  // A ping could not be sent (`timedOut` false) or its pong did not come in time (true); `took`
  // is how long it ran. Called at most once: the check then stops. Never called once the
  // connection is closed.
  std::function<void(bool timedOut, std::chrono::milliseconds took)> failed;
};

// One client connection. One thread reads; every other call is safe from any thread. The
// destructor closes the connection.
class WebSocket {
 public:
  class Impl;

  // Opens a connection: resolves, connects (directly or through the environment's proxy),
  // performs the TLS handshake with SNI and host-name verification against the system's trust
  // (SSL_CERT_FILE / SSL_CERT_DIR honoured), and upgrades. No subprotocol, no compression,
  // redirects never followed. `ctx` bounds the whole dial, the name lookup included: the dial
  // returns as soon as `ctx` ends, whatever the system's resolver does.
  //
  // On failure the error carries HttpFailure (kDns, kTls, kProxy, kConnection, kDeadline,
  // kCanceled or kOther) so that serviceNetworkReason classifies it, and `answerStatus` holds
  // the HTTP status of the answer to the upgrade when one arrived (else 0).
  static Result<std::unique_ptr<WebSocket>> dial(const Context& ctx, const DialOptions& options,
                                                 long& answerStatus);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Messages longer than this many bytes end the connection with a read failure.
  void setReadLimit(std::size_t bytes);

  // Waits for the next text or binary message. Fails when the connection ends; ending `ctx`
  // closes the connection. Pings of the peer are answered while a read runs, and pongs are
  // only noticed then.
  Result<Message> read(const Context& ctx);

  // Starts the liveness check (replacing one that runs); its first ping is due `interval` from
  // now. It runs until the connection closes, a ping fails, or stopKeepAlive.
  void keepAlive(KeepAlive check);
  // Stops the liveness check: once this returns, none of its functions is called again.
  void stopKeepAlive();

  // Closes the connection at once, without a closing handshake. A running read fails and the
  // liveness check stops.
  void close();

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace bridge::push
