/*
 * Judges the platform's answer to one request and turns it into the answer object or a named
 * error. deliveryRequest serializes the body and checks the URL. It then makes the exchange and
 * maps transport failures, and retryable statuses during sends, before handing off to
 * deliveryAnswer. deliveryAnswer reads the HTTP status and then the answer's code. For a refused
 * message parameter, notificationParameterError looks for the field first in the msg text and then
 * in the field violations list.
 */
#include "notify/delivery_answer.h"

#include <re2/re2.h>

#include "base/text.h"
#include "base/url.h"

namespace bridge::notify {

namespace {

constexpr char kContentType[] = "application/json; charset=utf-8";
constexpr std::int64_t kParameterCode = 230001;

bool isWebhookCode(std::int64_t code) {
  return code == 19021 || code == 19022 || code == 19024;
}

std::string codeText(std::string_view format, std::int64_t number) {
  return std::string(format) + std::to_string(number);
}

// The fields a refused message may name, as the answer's field violations list them.
struct FieldViolation {
  std::string field;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("field", self.field);
  }
};
struct ParameterDetail {
  std::vector<FieldViolation> violations;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("field_violations", self.violations);
  }
};

// Only these names can become part of an error code; any other name a violation gives is skipped.
bool knownField(std::string_view field) {
  constexpr std::string_view kFields[] = {"auth",     "uuid",      "app_id",     "content",
                                          "msg_type", "auth_type", "receive_id", "receive_id_type"};
  for (std::string_view known : kFields) {
    if (field == known)
      return true;
  }
  return false;
}

std::string fieldFromMessage(const json::Value& answer) {
  // The field must follow "ext=invalid" in any case and be followed by punctuation, whitespace or
  // the end, so "invalid authority" does not yield "auth". Longer names come first in the
  // alternation, so "receive_id_type" is not cut to "receive_id".
  static const RE2 pattern(
      R"((?i)\bext\s*=\s*invalid (receive_id_type|receive_id|msg_type|message content|auth_type|auth|app_id|uuid)(?:[.,;:\s]|$))");
  const json::Value* msg = answer.find("msg");
  std::string field;
  if (!msg || !msg->isString() || !RE2::PartialMatch(sanitizeUTF8(msg->text()), pattern, &field)) {
    return "";
  }
  field = toLowerASCII(field);
  return field == "message content" ? "content" : field;
}

std::string fieldFromViolations(const json::Value& answer) {
  const json::Value* error = answer.find("error");
  ParameterDetail detail;
  // A missing error member, or one that does not read as a violations list, names no field.
  if (!error || json::fromValue(*error, detail))
    return "";
  for (const FieldViolation& violation : detail.violations) {
    if (knownField(violation.field))
      return violation.field;
  }
  return "";
}

}  // namespace

// The msg text wins over the violations list. When neither names a known field, the result is the
// plain "feishu_api_230001".
Error notificationParameterError(const json::Value& answer) {
  std::string field = fieldFromMessage(answer);
  if (field.empty())
    field = fieldFromViolations(answer);
  if (field.empty())
    return Error(codeText("feishu_api_", kParameterCode));
  return Error("feishu_message_parameter_230001_" + field);
}

Result<json::Value> deliveryAnswer(const OpenPlatformAnswer& answer, bool sending, bool withToken) {
  bool success = answer.status >= 200 && answer.status < 300;
  // A 4xx counts as the platform's answer only with a positive code. A 4xx with code 0, a negative
  // code or no body is reported by status, e.g. "feishu_http_400".
  bool refused = answer.status >= 400 && answer.status < 500 && answer.code && *answer.code > 0;
  if (!success && !refused)
    return Error(codeText("feishu_http_", answer.status));
  // A good status whose body is not an object with a code cannot be read. For a send, this means
  // the message may or may not have gone out.
  if (!answer.object || !answer.code)
    return Error(sending ? kOutcomeUnknown : kResponseInvalid);
  std::int64_t code = *answer.code;
  // Only a send made with an app token gets the message-specific permission and parameter errors;
  // webhook sends and queries get the general ones.
  bool messageSend = sending && withToken;
  if (code == 0)
    return *answer.object;
  if (isWebhookCode(code))
    return Error(codeText("feishu_webhook_", code));
  if (isPermissionCode(code))
    return Error(messageSend ? codeText("feishu_message_permission_", code) : kPermissionDenied);
  if (code == kParameterCode && messageSend)
    return notificationParameterError(*answer.object);
  return Error(codeText("feishu_api_", code));
}

Result<json::Value> deliveryRequest(const Context& ctx, HttpClient& http, std::string method,
                                    std::string url, std::string_view token,
                                    const json::Value* body, bool sending) {
  std::string encoded;
  if (body) {
    Result<std::string> written = json::write(*body);
    if (!written)
      return Error(kInvalidInput);
    encoded = std::move(*written);
  }
  if (!parseURL(url))
    return Error("invalid_notification_endpoint");
  // A message send acts on the platform; everything else only asks.
  Result<OpenPlatformAnswer> answer =
      exchange(ctx, http, std::move(method), std::move(url), kContentType, token,
               body ? &encoded : nullptr, !sending);
  if (!answer)
    return Error(sending ? kOutcomeUnknown : kNetworkUnavailable);
  // While sending, a 5xx or 408 is not judged further: the platform may have acted, so the outcome
  // is unknown rather than an HTTP error.
  if (sending && (answer->status >= 500 || answer->status == 408))
    return Error(kOutcomeUnknown);
  return deliveryAnswer(*answer, sending, !token.empty());
}

}  // namespace bridge::notify
