/*
 * Holds what the Feishu and Lark platforms share: base URLs, id patterns, permission codes and the
 * brand rewrite of error text. exchange builds one HTTP request, sends it through the given
 * HttpClient and hands the status and body to readOpenPlatformAnswer. That function only records
 * the answer; judging it is left to callers such as feishuAnswer.
 */
#include "notify/open_platform.h"

#include <re2/re2.h>

#include <utility>

namespace bridge::notify {

namespace {

constexpr char kFeishuBase[] = "https://open.feishu.cn";
constexpr char kLarkBase[] = "https://open.larksuite.com";

bool matches(std::string_view text, const RE2& pattern) {
  // The patterns used here are anchored with ^ and $, so a partial match has to cover the whole
  // text.
  return RE2::PartialMatch(text, pattern);
}

}  // namespace

Result<std::string> openPlatformBase(std::string_view provider) {
  if (provider.empty() || provider == kFeishuProvider)
    return std::string(kFeishuBase);
  if (provider == kLarkProvider)
    return std::string(kLarkBase);
  return Error(kInvalidProvider);
}

bool validAppId(std::string_view id) {
  static const RE2 pattern("^cli_[a-zA-Z0-9_-]{4,120}$");
  return matches(id, pattern);
}

bool validOpenId(std::string_view id) {
  static const RE2 pattern("^ou_[a-zA-Z0-9_-]{1,128}$");
  return matches(id, pattern);
}

bool validChatId(std::string_view id) {
  static const RE2 pattern("^oc_[a-zA-Z0-9_-]{1,128}$");
  return matches(id, pattern);
}

bool isPermissionCode(std::int64_t code) {
  switch (code) {
    case 20003:
    case 99991663:
    case 99991668:
    case 99991672:
    case 99991676:
    case 99991679:
      return true;
    default:
      return false;
  }
}

Error notificationBrandError(std::string_view provider, Error error) {
  if (!error || provider != kLarkProvider)
    return error;
  std::string text = error.text();
  // The search goes on from at + 4, just past the inserted "lark". For example, "feishu_http_500"
  // becomes "lark_http_500".
  for (std::size_t at = text.find("feishu"); at != std::string::npos;
       at = text.find("feishu", at + 4)) {
    text.replace(at, 6, "lark");
  }
  // The rewritten text wraps the original error, so outcomeUnknown still finds kOutcomeUnknown in
  // it.
  return Error::wrap(std::move(text), std::move(error));
}

bool outcomeUnknown(const Error& error) {
  return error.find([](const Error& e) { return e.is(kOutcomeUnknown); }) != nullptr;
}

Result<OpenPlatformAnswer> exchange(const Context& ctx, HttpClient& http, std::string method,
                                    std::string url, std::string_view contentType,
                                    std::string_view token, const std::string* body,
                                    bool repeatable) {
  HttpRequest request;
  request.method = std::move(method);
  request.repeatable = repeatable;
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", std::string(contentType));
  // An empty token adds no Authorization header, as needed for the token request itself.
  if (!token.empty())
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (body)
    request.body = *body;
  // This caps how much of the answer body is read.
  request.maxBody = kMaxAnswerBytes;
  Result<HttpResponse> response = http.send(ctx, request);
  if (!response)
    return response.error();
  return readOpenPlatformAnswer(response->status, response->body);
}

OpenPlatformAnswer readOpenPlatformAnswer(long status, std::string_view body) {
  OpenPlatformAnswer answer;
  answer.status = status;
  Result<json::Value> parsed = json::parse(body);
  // A body that is not a JSON object leaves both object and code empty. A non-numeric "code"
  // leaves only code empty.
  if (parsed && parsed->isObject()) {
    if (const json::Value* code = parsed->find("code"); code && code->isNumber())
      answer.code = code->asInt64();
    answer.object = std::move(*parsed);
  }
  return answer;
}

}  // namespace bridge::notify
