#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bridge {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A value holding CR, LF or NUL makes the request fail before anything is
  // sent. No Content-Type is sent unless one is given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // At most this many body bytes are read; a longer body is cut there and marked truncated.
  std::size_t maxBody = 8 * 1024 * 1024 + 1;
  // When set, the connection goes to this unix stream socket; the URL's host is only a name.
  std::string unixSocketPath;
  // Whether the peer acting on this request twice is harmless (a read, a token, a lookup). A
  // kept-alive connection can die after the request went out and before any answer came back;
  // only a repeatable request is then sent again on a new connection. Any other request fails
  // with HttpFailure::Kind::kConnection as soon as some of its bytes may have reached the peer:
  // its body cannot be rewound, and one without a body goes out on a new connection.
  bool repeatable = false;
};

struct HttpResponse {
  long status = 0;
  // The headers of the final answer as received (names in their received case).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // True when the body was longer than the request's maxBody and was cut.
  bool truncated = false;

  // The first header of that name (compared without regard to case), or empty.
  std::string_view header(std::string_view name) const;
};

// What went wrong in a request that got no (complete) answer. Attached to the Error a failed
// send returns; the error's text says the same in words.
struct HttpFailure : ErrorData {
  enum class Kind {
    kDns,         // the host name did not resolve
    kTls,         // the peer's certificate was not accepted
    kProxy,       // the proxy could not be reached or refused to open the tunnel
    kTimeout,     // the client's own total time-out ran out
    kDeadline,    // the caller's context reached its deadline (wraps contextDeadlineExceeded())
    kCanceled,    // the caller's context was cancelled (wraps contextCanceled())
    kConnection,  // connecting, sending or receiving on the socket failed; the peer may
                  // have received the request (see HttpRequest::repeatable)
    kOther,       // anything else, including requests refused before sending
  };
  explicit HttpFailure(Kind k, long answerStatus = 0) : kind(k), status(answerStatus) {}
  Kind kind;
  // The answer's status when the failure happened while its body was being read, else 0.
  long status;
};

// The failure of a request that the caller's context ended: "context deadline exceeded" with
// kDeadline or "context canceled" with kCanceled, wrapping that sentinel of the context.
Error contextFailure(const Context& ctx);

// An HTTP client for http and https URLs. One request at a time per call, any number of calls
// at once from different threads. Redirects are never followed (a 3xx answer is returned as
// is), the proxy comes from the environment (see proxyFor), certificates are checked against
// the system roots and the file or directory named by SSL_CERT_FILE / SSL_CERT_DIR, and
// connections are kept for later requests of the same client.
class HttpClient {
 public:
  // `totalTimeout` bounds every request as a whole: connecting, sending and reading the answer.
  explicit HttpClient(std::chrono::milliseconds totalTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer. Ends at once when `ctx` ends (its deadline bounds
  // the request too). Failures carry HttpFailure.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req);

  struct Slot;

 private:
  std::unique_ptr<Slot> takeSlot();
  void returnSlot(std::unique_ptr<Slot> slot);

  std::chrono::milliseconds totalTimeout_;
  std::mutex mutex_;
  // Idle transfer slots, each with the connections it keeps open; the last returned is reused
  // first so that a sequence of requests stays on one connection.
  std::vector<std::unique_ptr<Slot>> idle_;
};

}  // namespace bridge
