#include "service/request.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/event_log.h"
#include "base/http.h"
#include "base/url.h"
#include "service/network_reason.h"
#include "service/received_history.h"
#include "service/request_error.h"

namespace bridge::service {

namespace {

// The error body of a failed answer. `error` may hold any JSON value; only a string is used.
struct ErrorBody {
  struct Data {
    std::string error;
    template <class V, class Self>
    static void fields(V& v, Self& self) {
      v("error", self.error);
    }
  };
  json::Value error;
  std::string statusMessage;
  std::optional<Data> data;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("error", self.error);
    v("statusMessage", self.statusMessage);
    v("data", self.data);
  }
};

// The answer of the receiving call, read a second time: every element is kept as it came.
struct ReceivedEnvelope {
  std::vector<json::Value> items;
  std::vector<json::Value> tasks;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("items", self.items);
    v("tasks", self.tasks);
  }
};

// The same two lists from the answer read one level deep: each is the exact text the service
// sent (a raw value), so that every element can be stored as it came.
struct RawEnvelope {
  json::Value items;
  json::Value tasks;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("items", self.items);
    v("tasks", self.tasks);
  }
};

// The elements of a list of RawEnvelope, each as its exact text; none when the list is absent
// or null.
Result<std::vector<json::Value>> rawElements(const json::Value& list) {
  if (list.kind() != json::Value::Kind::kRaw)
    return std::vector<json::Value>{};
  Result<json::Value> elements = json::parseShallow(list.text());
  if (!elements)
    return elements.error();
  return elements->isArray() ? elements->items() : std::vector<json::Value>{};
}

// How the call ended, beside its error.
struct Outcome {
  Error error;
  bool localFailure = false;  // the service answered; storing what it sent failed
};

// The code of a failed answer.
Error errorFromAnswer(RunControl& run, const HttpResponse& answer) {
  std::string_view head(answer.body);
  head = head.substr(0, kMaxErrorBodyBytes);
  ErrorBody body;
  if (!json::decode(head, body)) {
    std::string candidate;
    if (body.error.isString())
      candidate = body.error.text();
    if (candidate.empty() && body.data)
      candidate = body.data->error;
    if (candidate.empty())
      candidate = body.statusMessage;
    if (wellFormedCode(candidate)) {
      if (answer.status == 503 && candidate == kServiceMaintenance)
        run.enterMaintenance();
      return Error(candidate);
    }
  }
  return Error("server_http_" + std::to_string(answer.status));
}

// A failure while the body of a 2xx answer was read or decoded.
Error unreadableAnswer(const Error& cause) {
  std::string code = serviceNetworkReason(cause);
  if (code == kNetworkUnavailable)
    code = "service_response_invalid";
  return Error::wrap(code, cause);
}

// Stores every received element before anyone acts on the answer, each exactly as the service
// sent it in `body` (member order, duplicate keys and number literals kept): the element is
// read for its id only.
Outcome storeReceived(const KeepReceived& keep, bool requireContent, std::string_view body,
                      const json::Value& answer) {
  ReceivedEnvelope envelope;
  if (Error err = json::fromValue(answer, envelope))
    return {unreadableAnswer(err)};
  RawEnvelope raw;
  Result<json::Value> shallow = json::parseShallow(body);
  if (!shallow)
    return {unreadableAnswer(shallow.error())};
  if (Error err = json::fromValue(*shallow, raw))
    return {unreadableAnswer(err)};
  const std::pair<const std::vector<json::Value>*, const json::Value*> lists[] = {
      {&envelope.items, &raw.items}, {&envelope.tasks, &raw.tasks}};
  for (const auto& [list, rawList] : lists) {
    Result<std::vector<json::Value>> sent = rawElements(*rawList);
    if (!sent)
      return {unreadableAnswer(sent.error())};
    if (sent->size() != list->size())
      return {unreadableAnswer(Error("json: the answer's lists could not be read as sent"))};
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json::Value& element = (*list)[i];
      const json::Value* id = element.isObject() ? element.find("id") : nullptr;
      if (!id || !id->isString() || id->text().empty())
        return {Error("invalid_received_payload")};
      const std::string& key = id->text();
      Error err = saveReceived(keep.layout, requireContent, key, (*sent)[i]);
      if (!err) {
        keep.skipped.clear(kHistoryPass, key);
        continue;
      }
      if (!historyEntryFault(err))
        return {Error::wrap(kLocalHistoryWriteFailed, err), true};
      skipHistoryEntry(keep.skipped, keep.layout, "review-inbox", key, err);
    }
  }
  return {};
}

// Checks that `path` only adds a path and query to the configured origin: a path that does not
// start with "/" could otherwise change the host ("@other.example/..." after the origin).
Result<std::string> requestURL(const std::string& origin, std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//"))
    return Error("invalid_request_path");
  std::string url = origin + std::string(path);
  Result<ParsedURL> parsed = parseURL(url);
  if (!parsed)
    return parsed.error();
  Result<ParsedURL> base = parseURL(origin);
  if (!base || base->host != parsed->host || base->port != parsed->port ||
      base->scheme != parsed->scheme || parsed->hasUser || parsed->hasFragment) {
    return Error("invalid_request_path");
  }
  return url;
}

Outcome call(const ServiceClient& client, RunControl& run, const Context& ctx,
             std::string_view method, std::string_view path,
             const std::optional<json::Value>& input, const Output& output,
             const KeepReceived* keepReceived) {
  const storage::Config& cfg = client.cfg;
  HttpRequest req;
  if (input) {
    Result<std::string> body = json::write(*input);
    if (!body)
      return {body.error()};
    req.body = std::move(*body);
  }
  if (method != "GET" && method != "POST")
    return {Error("invalid_request_method")};
  req.method = std::string(method);
  // The service's GETs only read (the inbox status); each of its POSTs acts (it leases tasks,
  // records receipts and results, issues tickets), so the transport never sends one twice.
  req.repeatable = method == "GET";
  Result<std::string> url = requestURL(cfg.url, path);
  if (!url)
    return {url.error()};
  req.url = std::move(*url);

  req.headers.emplace_back("Authorization", "Bearer " + cfg.token);
  if (cfg.received_ack)
    req.headers.emplace_back("X-Pivrex-Received-Version", cfg.handoff_version == 2 ? "2" : "1");
  req.headers.emplace_back("Content-Type", "application/json");
  if (!cfg.device_id.empty())
    req.headers.emplace_back("X-Pivrex-Device", cfg.device_id);
  req.maxBody = kMaxAnswerBytes + 1;

  if (!client.http)
    return {Error(kNetworkUnavailable)};
  Result<HttpResponse> sent = client.http->send(ctx, req);
  if (!sent) {
    const HttpFailure* failure = sent.error().data<HttpFailure>();
    if (failure && failure->status != 0) {
      // The answer's head arrived; its body did not.
      if (failure->status < 200 || failure->status > 299)
        return {Error::wrap("server_http_" + std::to_string(failure->status), sent.error())};
      return {unreadableAnswer(sent.error())};
    }
    return {Error::wrap(serviceNetworkReason(sent.error()), sent.error())};
  }
  const HttpResponse& answer = *sent;
  if (answer.status < 200 || answer.status > 299)
    return {errorFromAnswer(run, answer)};
  if (!output)
    return {};  // the caller wants no answer: the body is dropped unread
  if (answer.truncated || answer.body.size() > kMaxAnswerBytes)
    return {Error("response_too_large")};

  Result<json::Value> parsed = json::parse(answer.body);
  if (!parsed)
    return {unreadableAnswer(parsed.error())};
  if (Error err = output(*parsed, answer.body))
    return {unreadableAnswer(err)};
  if (!keepReceived)
    return {};
  return storeReceived(*keepReceived, cfg.received_ack, answer.body, *parsed);
}

}  // namespace

Error request(const ServiceClient& client, RunControl& run, const Context& ctx,
              std::string_view method, std::string_view path,
              const std::optional<json::Value>& input, const Output& output,
              const KeepReceived* keepReceived) {
  auto started = std::chrono::steady_clock::now();
  Outcome outcome = call(client, run, ctx, method, path, input, output, keepReceived);
  Error& result = outcome.error;

  // A call cut short because the bridge is stopping is not a service problem. The answer that
  // put the bridge into maintenance is not cut short, though the workers stopping because of it
  // may already have cancelled `ctx`: it is reported, so that the user learns why `run` ended.
  if (run.draining() && ctx.done() && !result.is(kServiceMaintenance))
    return result;
  // Under /api/openclaw/ a missing or conflicting task is an answer the caller expects.
  if (result && path.starts_with("/api/openclaw/") &&
      (result.is("server_http_404") || result.is("server_http_409"))) {
    return result;
  }
  std::string stage = serviceStage(path);
  std::vector<std::string> taskIDs{serviceTaskID(path)};
  if (outcome.localFailure) {
    eventLog().emitService(stage, started, {}, taskIDs);
    return result;
  }
  if (result)
    result = serviceRequestError(result);
  eventLog().emitService(stage, started, result, taskIDs);
  return result;
}

}  // namespace bridge::service
