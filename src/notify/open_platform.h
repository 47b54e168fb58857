#pragma once

// What the Feishu and Lark open platforms have in common for the bridge: where they are, the
// shapes of their identifiers, the error codes their answers map to, and one HTTP exchange
// whose answer is read the same way for every call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace bridge::notify {

// Error codes shared by the delivery, the queries, the Feishu client and the pump.
inline constexpr char kOutcomeUnknown[] = "feishu_delivery_outcome_unknown";
inline constexpr char kNetworkUnavailable[] = "feishu_network_unavailable";
inline constexpr char kResponseInvalid[] = "feishu_response_invalid";
inline constexpr char kPermissionDenied[] = "feishu_permission_denied";
inline constexpr char kNotConfigured[] = "feishu_not_configured";
inline constexpr char kInvalidProvider[] = "invalid_notification_provider";
inline constexpr char kInvalidRecipient[] = "invalid_notification_recipient";
inline constexpr char kInvalidEmail[] = "invalid_notification_email";
inline constexpr char kInvalidApp[] = "invalid_notification_app";
inline constexpr char kInvalidInput[] = "invalid_notification_input";

// The providers of a target: Feishu (also when none is named), and Lark, whose errors read
// "lark" instead of "feishu".
inline constexpr char kFeishuProvider[] = "feishu";
inline constexpr char kLarkProvider[] = "lark";

// Every answer body is read up to this many bytes.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
// Every open-platform client gives up on a request after this long.
inline constexpr std::chrono::seconds kOpenPlatformTimeout{8};

// The open-platform base URL of a provider: "" or "feishu" the Feishu platform, "lark" the Lark
// platform; anything else is "invalid_notification_provider".
Result<std::string> openPlatformBase(std::string_view provider);

// Identifier shapes.
bool validAppId(std::string_view id);   // a bot application ("cli_...")
bool validOpenId(std::string_view id);  // a person ("ou_...")
bool validChatId(std::string_view id);  // a group ("oc_...")

// Codes meaning the application lacks a permission.
bool isPermissionCode(std::int64_t code);

// For a "lark" provider, `error` with every "feishu" in its text read as "lark", still wrapping
// the original (so outcomeUnknown and the like still see it); otherwise `error` unchanged.
Error notificationBrandError(std::string_view provider, Error error);

// True when `error` is, or wraps, "feishu_delivery_outcome_unknown".
bool outcomeUnknown(const Error& error);

// One answer of the platform, read but not yet judged.
struct OpenPlatformAnswer {
  long status = 0;
  std::optional<json::Value> object;  // the body when it decoded as a JSON object
  std::optional<std::int64_t> code;   // its "code" when that is an integer number
};

// An answer with HTTP `status` and `body`: the object when the body is a JSON object, and its
// "code" when that is a number.
OpenPlatformAnswer readOpenPlatformAnswer(long status, std::string_view body);

// Sends one request (body and token optional) and reads at most kMaxAnswerBytes of the answer.
// The error is the HTTP client's own failure (nothing came back); callers map it to their codes.
// `repeatable` says the platform acting on it twice is harmless (tokens, lookups, queries); a
// message is never sent twice by the transport.
Result<OpenPlatformAnswer> exchange(const Context& ctx, HttpClient& http, std::string method,
                                    std::string url, std::string_view contentType,
                                    std::string_view token, const std::string* body,
                                    bool repeatable);

}  // namespace bridge::notify
