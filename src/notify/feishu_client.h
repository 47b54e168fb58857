#pragma once

// The bridge's client of a bot application on the Feishu or Lark open platform: the tenant
// access token, API calls with their answers mapped to error codes, finding a person's open id,
// and sending an interactive card.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "notify/open_platform.h"

namespace bridge::notify {

struct FeishuClient {
  HttpClient& http;
  std::string appId;
  std::string secret;
  std::string provider;  // "" or "feishu": Feishu; "lark": Lark
};

// A card message to one person.
struct FeishuMessage {
  std::string eventId;    // makes the send idempotent
  std::string recipient;  // an open id
  std::string title;
  std::string text;
};

// How an answer of the client's API calls is judged: the decoded object on code 0, else the
// error code. `sending` turns answers that leave the outcome open into
// "feishu_delivery_outcome_unknown".
Result<json::Value> feishuAnswer(const OpenPlatformAnswer& answer, bool sending);

// POSTs `body` to <base>/open-apis/<path> and judges the answer with feishuAnswer; a transport
// failure is "feishu_delivery_outcome_unknown" when sending, else "feishu_network_unavailable".
Result<json::Value> feishuRequest(const Context& ctx, const FeishuClient& client,
                                  std::string_view path, std::string_view token,
                                  const json::Value& body, bool sending);

// A new tenant access token (never cached): "feishu_not_configured" without an application id
// or secret, "feishu_auth_failed" when the answer holds none or one that no request can carry
// (CR, LF or NUL in it).
Result<std::string> feishuToken(const Context& ctx, const FeishuClient& client);

// The open id of the person with this e-mail address (when given) or else mobile number.
Result<std::string> lookupContact(const Context& ctx, const FeishuClient& client,
                                  std::string_view mobile, std::string_view email);

// Sends the card for the message's title and text to its recipient.
Error feishuSend(const Context& ctx, const FeishuClient& client, const FeishuMessage& message);

// The card: a blue header with the title (one clean line of at most 240 characters) and one
// block with the text as given.
json::Value notificationCard(std::string_view title, std::string_view text);

// True for one plain mail address (local part and domain as dot-atoms) of at most 254 bytes,
// with no display name, angle brackets, comments or surrounding text.
bool validFeishuEmail(std::string_view address);

// A mobile number in the form the contact lookup takes: spaces, "-", "(" and ")" removed, "+86"
// put before an eleven-digit number beginning with 1; "invalid_mobile" unless it then is an
// international number of 7 to 15 digits.
Result<std::string> normalizeMobile(std::string_view mobile);

}  // namespace bridge::notify
