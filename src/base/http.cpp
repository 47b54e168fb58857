#include "base/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/proxy.h"
#include "base/text.h"
#include "base/trust_store.h"

namespace bridge {

namespace {

// Idle slots kept beyond this number are closed with their connections.
constexpr std::size_t kMaxIdleSlots = 16;
// Longest single wait for socket activity; cancellation wakes the wait earlier.
constexpr int kPollMillis = 1000;

// RFC 9110 token characters, for methods and header names.
bool isToken(std::string_view text) {
  if (text.empty())
    return false;
  for (unsigned char c : text) {
    if (std::isalnum(c))
      continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Error failure(HttpFailure::Kind kind, std::string text, long status = 0) {
  return Error::withData(std::move(text), std::make_shared<HttpFailure>(kind, status));
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Hands the connection's TLS context the process's one parsed trust store (which also honours
// SSL_CERT_FILE and SSL_CERT_DIR, so that an extra trusted root can be named in the environment)
// instead of a bundle parsed again for every connection.
CURLcode useTrustStore(CURL*, void* sslContext, void*) {
  return useSharedTrustStore(static_cast<SSL_CTX*>(sslContext)) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

struct Transfer {
  HttpResponse response;
  std::size_t maxBody = 0;
  // The body of a request that must not be sent twice, handed out as libcurl asks for it.
  std::string_view upload;
  std::size_t uploaded = 0;
};

// Hands libcurl the next piece of the body. With no seek function besides it, libcurl cannot
// rewind such a body: when a reused connection dies after some of it was written, the transfer
// fails (CURLE_SEND_FAIL_REWIND) instead of sending the request again on a new connection.
std::size_t onUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = std::min(size * count, transfer->upload.size() - transfer->uploaded);
  transfer->upload.copy(buffer, length, transfer->uploaded);
  transfer->uploaded += length;
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::size_t room = transfer->maxBody - transfer->response.body.size();
  if (length > room) {
    transfer->response.body.append(data, room);
    transfer->response.truncated = true;
    return 0;  // stops the transfer: the caller asked for no more
  }
  transfer->response.body.append(data, length);
  return length;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: what came before belonged to an interim (1xx) answer.
    transfer->response.headers.clear();
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  transfer->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return length;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next)
      return false;
    list = next;
    return true;
  }
};

HttpFailure::Kind kindOf(CURLcode code) {
  using Kind = HttpFailure::Kind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Kind::kDns;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return Kind::kProxy;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return Kind::kTls;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:
      return Kind::kConnection;
    default:
      return Kind::kOther;
  }
}

const char* codeText(HttpFailure::Kind kind) {
  using Kind = HttpFailure::Kind;
  switch (kind) {
    case Kind::kDns:
      return "http_dns_failed";
    case Kind::kTls:
      return "http_tls_failed";
    case Kind::kProxy:
      return "http_proxy_failed: proxyconnect";
    case Kind::kTimeout:
      return "http_timeout";
    case Kind::kConnection:
      return "http_connection_failed";
    default:
      return "http_request_failed";
  }
}

}  // namespace

Error contextFailure(const Context& ctx) {
  Error err = ctx.err();
  if (err.wraps(contextDeadlineExceeded())) {
    return Error::withData(contextDeadlineExceeded().text(),
                           std::make_shared<HttpFailure>(HttpFailure::Kind::kDeadline),
                           contextDeadlineExceeded());
  }
  return Error::withData(contextCanceled().text(),
                         std::make_shared<HttpFailure>(HttpFailure::Kind::kCanceled),
                         contextCanceled());
}

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldASCII(key, name))
      return value;
  }
  return {};
}

struct HttpClient::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy)
      curl_easy_cleanup(easy);
    if (multi)
      curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds totalTimeout) : totalTimeout_(totalTimeout) {
  initCurlOnce();
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Slot> HttpClient::takeSlot() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Slot> slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  auto slot = std::make_unique<Slot>();
  slot->multi = curl_multi_init();
  slot->easy = curl_easy_init();
  if (!slot->multi || !slot->easy)
    return nullptr;
  return slot;
}

void HttpClient::returnSlot(std::unique_ptr<Slot> slot) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleSlots)
    idle_.push_back(std::move(slot));
}

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) {
  using Kind = HttpFailure::Kind;
  if (ctx.done())
    return contextFailure(ctx);

  // Check everything that goes on the wire before touching the network: a value with a line
  // break would let it add headers or requests of its own.
  if (!isToken(req.method))
    return failure(Kind::kOther, "http_request_failed: invalid method");
  HeaderList headers;
  bool hasContentType = false, hasExpect = false;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name))
      return failure(Kind::kOther, "http_request_failed: invalid header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return failure(Kind::kOther, "http_request_failed: invalid value for header " + name);
    }
    hasContentType = hasContentType || equalFoldASCII(name, "Content-Type");
    hasExpect = hasExpect || equalFoldASCII(name, "Expect");
    // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
    if (!headers.add(value.empty() ? name + ";" : name + ": " + value)) {
      return failure(Kind::kOther, "http_request_failed: out of memory");
    }
  }
  const bool sendsBody = !(req.method == "GET" && req.body.empty()) && req.method != "HEAD";
  // libcurl would otherwise add a form Content-Type to bodies and "Expect: 100-continue" to
  // large ones; the request carries exactly the headers the caller chose.
  if (sendsBody && !hasContentType && !headers.add("Content-Type:")) {
    return failure(Kind::kOther, "http_request_failed: out of memory");
  }
  if (!hasExpect && !headers.add("Expect:")) {
    return failure(Kind::kOther, "http_request_failed: out of memory");
  }

  std::unique_ptr<Slot> slot = takeSlot();
  if (!slot)
    return failure(Kind::kOther, "http_request_failed: cannot create a transfer");
  CURL* easy = slot->easy;
  curl_easy_reset(easy);

  std::string proxy;
  if (req.unixSocketPath.empty())
    proxy = proxyFor(req.url).value_or("");
  Transfer transfer;
  transfer.maxBody = req.maxBody;
  char errorText[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeout_.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // The proxy decision is ours alone: an empty proxy means a direct connection whatever the
  // environment says, and an empty exception list keeps libcurl from applying no_proxy again.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots come from the shared store alone: libcurl parses no bundle of its own.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, useTrustStore);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  if (!req.unixSocketPath.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, req.unixSocketPath.c_str());
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!sendsBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.repeatable) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    } else {
      transfer.upload = req.body;
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, onUpload);
      curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    }
    if (req.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // libcurl sends a request again on a new connection when a reused one died before any answer
  // byte, rewinding its body first. With no body there is nothing to refuse the rewind, so a
  // request that must not repeat starts on a connection of its own: one that cannot have died
  // while idle.
  if (!req.repeatable && req.body.empty())
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);

  CURLM* multi = slot->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return failure(Kind::kOther, "http_request_failed: cannot start the transfer");
  }
  std::optional<CURLcode> result;
  std::string multiError;
  {
    // Cancelling the context interrupts the wait below at once.
    std::stop_callback wake(ctx.stopToken(), [multi] { curl_multi_wakeup(multi); });
    while (!ctx.done()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy)
          result = msg->data.result;
      }
      if (result)
        break;
      if (running == 0) {
        multiError = "transfer ended without a result";
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
    }
  }

  long status = 0, connectCode = 0;
  curl_off_t connectTime = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
  // Removing an unfinished transfer aborts it and closes its connection; a finished one leaves
  // its connection in the slot's cache for the next request.
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  returnSlot(std::move(slot));

  if (!result) {
    if (ctx.done())
      return contextFailure(ctx);
    return failure(Kind::kOther, "http_request_failed: " + multiError);
  }
  CURLcode code = *result;
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.response.truncated)) {
    transfer.response.status = status;
    return std::move(transfer.response);
  }

  Kind kind = kindOf(code);
  if (!proxy.empty() && kind != Kind::kDns && kind != Kind::kTls) {
    // Through a proxy: a refused tunnel, or a failure before any connection was made (the only
    // connection made directly is the one to the proxy), is the proxy's failure.
    bool tunnelRefused = connectCode != 0 && (connectCode < 200 || connectCode > 299);
    bool neverConnected = connectTime == 0 && connectCode == 0 &&
                          (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT);
    if (tunnelRefused || neverConnected)
      kind = Kind::kProxy;
  }
  std::string detail = errorText[0] ? errorText : curl_easy_strerror(code);
  if (code == CURLE_SEND_FAIL_REWIND)
    detail = "the connection closed after the request was sent; it is not sent again";
  return failure(kind, std::string(codeText(kind)) + ": " + detail,
                 kind == Kind::kProxy ? 0 : status);
}

}  // namespace bridge
