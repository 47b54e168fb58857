#include "push/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <stop_token>

#include "base/base64.h"
#include "base/http.h"
#include "base/name_lookup.h"
#include "base/proxy.h"
#include "base/thread.h"
#include "base/trust_store.h"
#include "base/url.h"
#include "push/close_frame_watch.h"

namespace bridge::push {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Kind = HttpFailure::Kind;

std::string_view dialPhaseName(DialPhase phase) {
  switch (phase) {
    case DialPhase::kDns:
      return "dns";
    case DialPhase::kTcp:
      return "tcp";
    case DialPhase::kTls:
      return "tls";
    case DialPhase::kHandshake:
      return "handshake";
  }
  return "tcp";
}

int closeStatusOf(const Error& error) {
  const CloseStatus* status = error.data<CloseStatus>();
  return status ? status->code : 0;
}

namespace {

// How long the closing handshake that the library runs by itself (after the peer's close frame,
// or after a message over the read limit) may take before the socket is simply closed.
constexpr std::chrono::seconds kClosingLimit{10};

Error failure(Kind kind, std::string text) {
  return Error::withData(std::move(text), std::make_shared<HttpFailure>(kind));
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The host as written in a Host header or a tunnel request: IPv6 literals in brackets.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string authority(const std::string& host, const std::string& port) {
  return bracketed(host) + ":" + port;
}

bool cleanHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What the dial connects to and asks for.
struct DialPlan {
  std::string host;  // the WebSocket server's host (no brackets)
  std::string port;
  std::string target;      // path and query of the upgrade request
  std::string hostHeader;  // Host of the upgrade request
  bool viaProxy = false;
  std::string proxyHost;
  std::string proxyPort;
  std::string proxyAuthorization;  // "Basic ..." when the proxy URL names a user
  std::vector<std::pair<std::string, std::string>> headers;
};

Result<DialPlan> planDial(const DialOptions& options) {
  Result<ParsedURL> parsed = parseURL(options.url);
  if (!parsed || parsed->scheme != "wss" || parsed->host.empty() || parsed->hasUser) {
    return failure(Kind::kOther, "websocket: not a wss URL");
  }
  DialPlan plan;
  plan.host = parsed->host;
  plan.port = parsed->hasPort && !parsed->port.empty() ? parsed->port : "443";
  plan.target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->hasQuery)
    plan.target += "?" + parsed->query;
  plan.hostHeader = plan.port == "443" ? bracketed(plan.host) : authority(plan.host, plan.port);
  for (const auto& [name, value] : options.headers) {
    if (!cleanHeaderValue(name) || !cleanHeaderValue(value))
      return failure(Kind::kOther, "websocket: header " + name + " holds a line break");
  }
  plan.headers = options.headers;

  if (std::optional<std::string> proxy = proxyFor(options.url)) {
    Result<ParsedURL> proxyURL = parseURL(*proxy);
    if (!proxyURL || proxyURL->host.empty())
      return failure(Kind::kProxy, "proxyconnect tcp: invalid proxy URL");
    if (proxyURL->scheme != "http")
      return failure(Kind::kProxy, "proxyconnect tcp: unsupported proxy scheme");
    plan.viaProxy = true;
    plan.proxyHost = proxyURL->host;
    plan.proxyPort = proxyURL->hasPort && !proxyURL->port.empty() ? proxyURL->port : "80";
    if (proxyURL->hasUser) {
      std::string credentials = percentDecode(proxyURL->user);
      if (credentials.find(':') == std::string::npos)
        credentials += ":";
      plan.proxyAuthorization = "Basic " + base64Encode(credentials);
    }
  }
  return plan;
}

// The addresses to connect to: the server's, or the proxy's when one is used. A host name is
// looked up through `lookups`, so that the lookup is given up as soon as `ctx` ends even when
// the system's resolver never answers; an address literal needs no lookup.
Result<std::vector<tcp::endpoint>> dialEndpoints(const Context& ctx, const DialPlan& plan,
                                                 NameLookups& lookups,
                                                 const std::function<void(DialPhase)>& phase) {
  const std::string& host = plan.viaProxy ? plan.proxyHost : plan.host;
  const std::string& port = plan.viaProxy ? plan.proxyPort : plan.port;
  if (isIpLiteral(host)) {
    unsigned short number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size())
      return failure(Kind::kDns, "lookup " + host + ": invalid port " + port);
    return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address(host), number)};
  }
  phase(DialPhase::kDns);
  Result<std::vector<ResolvedAddress>> found = lookups.lookup(ctx, host, port);
  if (ctx.done())
    return contextFailure(ctx);
  if (!found)
    return failure(Kind::kDns, found.error().text());
  std::vector<tcp::endpoint> endpoints;
  for (const ResolvedAddress& address : *found) {
    tcp::endpoint endpoint;
    if (address.length > endpoint.capacity())
      continue;
    std::memcpy(endpoint.data(), &address.address, address.length);
    endpoint.resize(address.length);
    endpoints.push_back(endpoint);
  }
  if (endpoints.empty())
    return failure(Kind::kDns, "lookup " + host + ": no such host");
  return endpoints;
}

using TlsStream = ssl::stream<tcp::socket>;
using Stream = websocket::stream<CloseFrameWatch<TlsStream>>;

// TLS 1.2 or later, the peer's certificate checked against the process's shared trust store
// (the system's roots plus the file or directory named by SSL_CERT_FILE / SSL_CERT_DIR). Everything
// is set before a stream is made from the context: a stream takes its settings from the context
// when it is created.
ssl::context clientContext() {
  ssl::context tls(ssl::context::tls_client);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  useSharedTrustStore(tls.native_handle());
  boost::system::error_code ignored;
  tls.set_verify_mode(ssl::verify_peer, ignored);
  return tls;
}

}  // namespace

// All socket work, the liveness check included, runs on one thread that this object owns; the
// public calls post to it and, but for keepAlive, wait for the answer.
class WebSocket::Impl {
 public:
  Impl() : work_(asio::make_work_guard(ioc)), tls(clientContext()), ws(ioc, tls) {
    thread_ = Thread([this] { ioc.run(); });
  }

  ~Impl() {
    asio::post(ioc, [this] { closeNow(); });
    work_.reset();
    thread_.join();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  asio::awaitable<Error> dialSteps(const Context& ctx, const DialPlan& plan,
                                   const std::vector<tcp::endpoint>& endpoints,
                                   const std::function<void(DialPhase)>& phase, long& status);

  // Ends a dial that is still running: the step in progress fails at once.
  void abortDial() {
    if (!dialing)
      return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  void closeNow() {
    if (closed)
      return;
    closed = true;
    stopCheck();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  // The liveness check. A timer that already fired when it was cancelled still runs its
  // handler, so each handler checks that what it was armed for is still under way.
  void startCheck(KeepAlive plan) {
    stopCheck();
    if (closed)
      return;
    check = std::move(plan);
    checking = true;
    nextBeat = std::chrono::steady_clock::now() + check.interval;
    armBeat();
  }

  void stopCheck() {
    checking = false;
    pingPayload.reset();
    beatTimer.cancel();
    pongTimer.cancel();
    check = {};
  }

  void armBeat() {
    beatTimer.expires_at(nextBeat);
    beatTimer.async_wait([this](const beast::error_code& ec) {
      if (!ec && checking && !pingPayload)
        beat();
    });
  }

  void beat() {
    const auto now = std::chrono::steady_clock::now();
    nextBeat += check.interval;
    if (nextBeat <= now)
      nextBeat = now + check.interval;  // ticks missed while a ping ran are dropped
    // A ping whose write has not ended yet (the peer reads nothing) leaves no room for another.
    if (check.quietFor() < check.interval || pingWriting) {
      armBeat();
      return;
    }
    const std::uint64_t ping = ++pingCount;
    pingPayload = "bridge-" + std::to_string(ping);
    pingStarted = now;
    pongTimer.expires_after(check.pingTimeout);
    pongTimer.async_wait([this, ping](const beast::error_code& ec) {
      if (!ec && pingPayload && ping == pingCount)
        pingFailed(true);
    });
    pingWriting = true;
    ws.async_ping(websocket::ping_data(pingPayload->c_str()), [this, ping](beast::error_code ec) {
      pingWriting = false;
      if (ec && pingPayload && ping == pingCount)
        pingFailed(false);
    });
  }

  // A pong that answers the running ping (the peer may send others of its own) ends its wait.
  void pongArrived(beast::string_view payload) {
    if (!checking || !pingPayload || payload != *pingPayload)
      return;
    pingPayload.reset();
    pongTimer.cancel();
    check.answered();
    armBeat();
  }

  void pingFailed(bool timedOut) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - pingStarted);
    KeepAlive ended = std::move(check);
    stopCheck();
    if (!closed)
      ended.failed(timedOut, took);
  }

  Error readFailure(const beast::error_code& ec) {
    // The peer's close frame decides the status, whatever error the closing handshake ended
    // with afterwards; a frame without a status counts as 1005. A frame whose status the
    // library refuses as reserved ends the read with the library's own error (or with the
    // error of the closing handshake it then starts), but the status is still the peer's: the
    // scanner below the library kept it.
    std::optional<int> code;
    if (closeReceived)
      code = ws.reason().code == 0 ? 1005 : ws.reason().code;
    else
      code = ws.next_layer().scanner().closeStatus();
    if (code) {
      return Error::withData("websocket: closed with status " + std::to_string(*code),
                             std::make_shared<CloseStatus>(*code));
    }
    return Error("websocket: read: " + ec.message());
  }

  asio::io_context ioc{1};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;

 public:
  ssl::context tls;
  Stream ws;
  beast::flat_buffer readBuffer;

  // The fields below belong to the socket thread.
  bool dialing = true;
  bool closed = false;
  bool closeReceived = false;
  bool pingWriting = false;
  KeepAlive check;
  bool checking = false;
  asio::steady_timer beatTimer{ioc};  // when the next ping is due
  asio::steady_timer pongTimer{ioc};  // how long the running ping may wait for its pong
  std::chrono::steady_clock::time_point nextBeat;
  std::optional<std::string> pingPayload;  // of the ping that waits for its pong
  std::chrono::steady_clock::time_point pingStarted;
  std::uint64_t pingCount = 0;

 private:
  Thread thread_;
};

asio::awaitable<Error> WebSocket::Impl::dialSteps(const Context& ctx, const DialPlan& plan,
                                                  const std::vector<tcp::endpoint>& endpoints,
                                                  const std::function<void(DialPhase)>& phase,
                                                  long& status) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto fail = [&](Kind kind, std::string text) -> Error {
    if (ctx.done())
      return contextFailure(ctx);
    return failure(kind, std::move(text));
  };
  const std::string& host = plan.viaProxy ? plan.proxyHost : plan.host;
  const std::string& port = plan.viaProxy ? plan.proxyPort : plan.port;
  tcp::socket& socket = beast::get_lowest_layer(ws);

  co_await asio::async_connect(socket, endpoints, token);
  if (ec || ctx.done()) {
    if (plan.viaProxy)
      co_return fail(Kind::kProxy, "proxyconnect tcp: " + ec.message());
    co_return fail(Kind::kConnection, "dial tcp " + authority(host, port) + ": " + ec.message());
  }
  socket.set_option(tcp::no_delay(true), ec);

  if (plan.viaProxy) {
    std::string tunnel = authority(plan.host, plan.port);
    http::request<http::empty_body> connect{http::verb::connect, tunnel, 11};
    connect.set(http::field::host, tunnel);
    if (!plan.proxyAuthorization.empty())
      connect.set(http::field::proxy_authorization, plan.proxyAuthorization);
    co_await http::async_write(socket, connect, token);
    if (ec || ctx.done())
      co_return fail(Kind::kProxy, "proxyconnect tcp: " + ec.message());
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a tunnel's answer has no body
    co_await http::async_read_header(socket, buffer, answer, token);
    if (ec || ctx.done())
      co_return fail(Kind::kProxy, "proxyconnect tcp: " + ec.message());
    if (answer.get().result_int() != 200) {
      co_return fail(Kind::kProxy,
                     "proxyconnect tcp: " + std::to_string(answer.get().result_int()) + " " +
                         std::string(answer.get().reason()));
    }
    if (buffer.size() != 0)
      co_return fail(Kind::kProxy, "proxyconnect tcp: unexpected bytes after the answer");
  }

  phase(DialPhase::kTls);
  TlsStream& tlsStream = ws.next_layer().next_layer();
  SSL* native = tlsStream.native_handle();
  if (isIpLiteral(plan.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), plan.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, plan.host.c_str());
    SSL_set1_host(native, plan.host.c_str());
  }
  co_await tlsStream.async_handshake(ssl::stream_base::client, token);
  if (ec || ctx.done()) {
    long verified = SSL_get_verify_result(native);
    if (verified != X509_V_OK) {
      co_return fail(Kind::kTls, std::string("tls: ") + X509_verify_cert_error_string(verified));
    }
    co_return fail(Kind::kConnection, "tls: " + ec.message());
  }

  phase(DialPhase::kHandshake);
  std::vector<std::pair<std::string, std::string>> headers = plan.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(http::field::user_agent, "bridge");
    for (const auto& [name, value] : headers)
      req.set(name, value);
  }));
  websocket::response_type answer;
  answer.result(0u);
  co_await ws.async_handshake(answer, plan.hostHeader, plan.target, token);
  status = static_cast<long>(answer.result_int());
  if (ec || ctx.done()) {
    bool transport = ec.category() == asio::error::get_system_category() && ec != asio::error::eof;
    co_return fail(transport ? Kind::kConnection : Kind::kOther, "websocket: " + ec.message());
  }

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kClosingLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close)
      closeReceived = true;
    if (kind == websocket::frame_type::pong)
      pongArrived(payload);
  });
  co_return Error{};
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  close();
}

Result<std::unique_ptr<WebSocket>> WebSocket::dial(const Context& ctx, const DialOptions& options,
                                                   long& answerStatus) {
  answerStatus = 0;
  // Named, because the dial's coroutine keeps a reference to it.
  const std::function<void(DialPhase)> phase = [&options](DialPhase p) {
    if (options.onPhase)
      options.onPhase(p);
  };
  phase(DialPhase::kTcp);
  Result<DialPlan> plan = planDial(options);
  if (!plan)
    return plan.error();
  if (ctx.done())
    return contextFailure(ctx);
  // A dial without an owner for its lookups owns them itself: one it gives up is let go when
  // the dial returns.
  std::optional<NameLookups> ownLookups;
  NameLookups* lookups = options.lookups;
  if (lookups == nullptr)
    lookups = &ownLookups.emplace();
  Result<std::vector<tcp::endpoint>> endpoints = dialEndpoints(ctx, *plan, *lookups, phase);
  if (!endpoints)
    return endpoints.error();
  phase(DialPhase::kTcp);  // the lookup is over and connecting starts

  auto impl = std::make_shared<Impl>();
  std::promise<Error> done;
  std::future<Error> outcome = done.get_future();
  Impl* raw = impl.get();
  asio::co_spawn(impl->ioc, impl->dialSteps(ctx, *plan, *endpoints, phase, answerStatus),
                 [raw, &done](std::exception_ptr thrown, Error err) {
                   raw->dialing = false;
                   if (thrown)
                     err = failure(Kind::kOther, "websocket: dial failed unexpectedly");
                   done.set_value(std::move(err));
                 });
  Error err;
  {
    std::stop_callback onStop(ctx.stopToken(),
                              [raw] { asio::post(raw->ioc, [raw] { raw->abortDial(); }); });
    err = outcome.get();
  }
  if (err)
    return err;
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::setReadLimit(std::size_t bytes) {
  Impl* s = impl_.get();
  std::promise<void> done;
  asio::post(s->ioc, [s, bytes, &done] {
    s->ws.read_message_max(bytes);
    done.set_value();
  });
  done.get_future().wait();
}

Result<Message> WebSocket::read(const Context& ctx) {
  Impl* s = impl_.get();
  std::promise<Result<Message>> done;
  std::future<Result<Message>> outcome = done.get_future();
  asio::post(s->ioc, [s, &done] {
    if (s->closed) {
      done.set_value(Error("websocket: connection closed"));
      return;
    }
    s->readBuffer.clear();
    s->ws.async_read(s->readBuffer, [s, &done](beast::error_code ec, std::size_t) {
      if (ec) {
        Error err = s->readFailure(ec);
        s->closeNow();
        done.set_value(std::move(err));
        return;
      }
      Message message;
      message.text = s->ws.got_text();
      message.data = beast::buffers_to_string(s->readBuffer.data());
      s->readBuffer.clear();
      done.set_value(std::move(message));
    });
  });
  std::stop_callback onStop(ctx.stopToken(), [this] { close(); });
  return outcome.get();
}

void WebSocket::keepAlive(KeepAlive check) {
  Impl* s = impl_.get();
  asio::post(s->ioc, [s, check = std::move(check)]() mutable { s->startCheck(std::move(check)); });
}

void WebSocket::stopKeepAlive() {
  Impl* s = impl_.get();
  std::promise<void> done;
  asio::post(s->ioc, [s, &done] {
    s->stopCheck();
    done.set_value();
  });
  done.get_future().wait();
}

void WebSocket::close() {
  Impl* s = impl_.get();
  asio::post(s->ioc, [s] { s->closeNow(); });
}

}  // namespace bridge::push
