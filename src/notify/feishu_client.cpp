/*
 * Talks to the Feishu or Lark open platform for one bot application. Every call goes the same way:
 * feishuToken fetches a fresh tenant token, feishuRequest POSTs a JSON body through exchange, and
 * feishuAnswer turns the HTTP status and the answer's "code" into a value or an error code. The
 * `sending` flag is set only by feishuSend; it makes an answer that leaves delivery open read
 * "feishu_delivery_outcome_unknown" rather than an ordinary failure. lookupContact checks and
 * normalizes the e-mail or mobile before any network call. The mail check uses dotAtom.
 */
#include "notify/feishu_client.h"

#include <re2/re2.h>

#include <string>

#include "base/text.h"
#include "notify/events.h"
#include "protocol/keys.h"

namespace bridge::notify {

namespace {

constexpr char kContentType[] = "application/json";

// Every byte of 0x80 and above counts as atom text, so any UTF-8 letter is accepted.
bool isAtomText(std::int32_t c) {
  if (c >= 0x80)
    return true;  // UTF-8 in addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Atoms of atom text joined by single dots.
bool dotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.')
    return false;
  // Only whether the last rune was a dot matters, so any non-dot is stored as 'a'. For example,
  // "a..b" fails at its second dot.
  char previous = 0;
  for (std::size_t at = 0; at < text.size();) {
    DecodedRune rune = decodeRune(text, at);
    // A negative code point means invalid UTF-8, and that rejects the whole text.
    if (rune.codePoint < 0)
      return false;
    if (rune.codePoint == '.') {
      if (previous == '.')
        return false;
    } else if (!isAtomText(rune.codePoint)) {
      return false;
    }
    previous = static_cast<char>(rune.codePoint == '.' ? '.' : 'a');
    at += rune.size;
  }
  return true;
}

}  // namespace

Result<json::Value> feishuAnswer(const OpenPlatformAnswer& answer, bool sending) {
  // A 4xx with a nonzero code is a refusal the platform explains, so it goes on to the code
  // mapping. For example, 403 with a permission code gives "feishu_permission_denied", while 400
  // with code 0 gives "feishu_http_400".
  bool success = answer.status >= 200 && answer.status < 300;
  bool refused = answer.status >= 400 && answer.status < 500 && answer.code && *answer.code != 0;
  if (!success && !refused)
    return Error("feishu_http_" + std::to_string(answer.status));
  // When sending, a 2xx without a readable object or code can't show whether the message went out.
  if (!answer.object || !answer.code)
    return Error(sending ? kOutcomeUnknown : kResponseInvalid);
  if (isPermissionCode(*answer.code))
    return Error(kPermissionDenied);
  if (*answer.code != 0)
    return Error("feishu_api_" + std::to_string(*answer.code));
  return *answer.object;
}

Result<json::Value> feishuRequest(const Context& ctx, const FeishuClient& client,
                                  std::string_view path, std::string_view token,
                                  const json::Value& body, bool sending) {
  Result<std::string> base = openPlatformBase(client.provider);
  if (!base)
    return base.error();
  Result<std::string> encoded = json::write(body);
  if (!encoded)
    return encoded.error();
  Result<OpenPlatformAnswer> answer =
      exchange(ctx, client.http, "POST", *base + "/open-apis/" + std::string(path), kContentType,
               token, &*encoded, !sending);
  if (!answer)
    return Error(sending ? kOutcomeUnknown : kNetworkUnavailable);
  // When sending, a 5xx may have come after the platform acted, so it is treated as unknown before
  // feishuAnswer would call it "feishu_http_5xx".
  if (sending && answer->status >= 500)
    return Error(kOutcomeUnknown);
  return feishuAnswer(*answer, sending);
}

Result<std::string> feishuToken(const Context& ctx, const FeishuClient& client) {
  if (client.appId.empty() || client.secret.empty())
    return Error(kNotConfigured);
  json::Value body = json::Value::record();
  body.set("app_id", json::Value::string(client.appId));
  body.set("app_secret", json::Value::string(client.secret));
  Result<json::Value> answer =
      feishuRequest(ctx, client, "auth/v3/tenant_access_token/internal", "", body, false);
  if (!answer)
    return answer.error();
  const json::Value* token = answer->find("tenant_access_token");
  // A token that cannot stand in a header would fail the message request before it is sent,
  // where a failure reads as "may have been delivered": it is a refused token here instead.
  if (!token || !token->isString() || token->text().empty() ||
      token->text().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Error("feishu_auth_failed");
  }
  return token->text();
}

Result<std::string> normalizeMobile(std::string_view mobile) {
  static const RE2 domestic(R"(^1\d{10}$)");
  static const RE2 international(R"(^\+?[1-9]\d{6,14}$)");
  std::string number;
  // For example, "123-4567-8901" becomes "12345678901", and the domestic rule then turns it into
  // "+8612345678901".
  for (char c : mobile) {
    if (c != ' ' && c != '-' && c != '(' && c != ')')
      number += c;
  }
  if (RE2::PartialMatch(number, domestic))
    number = "+86" + number;
  if (!RE2::PartialMatch(number, international))
    return Error("invalid_mobile");
  return number;
}

Result<std::string> lookupContact(const Context& ctx, const FeishuClient& client,
                                  std::string_view mobile, std::string_view email) {
  json::Value body = json::Value::record();
  body.set("include_resigned", json::Value::boolean(false));
  if (!email.empty()) {
    // Giving both an address and a mobile is rejected as an invalid e-mail. This input check runs
    // before any token is fetched.
    if (!mobile.empty() || !validFeishuEmail(email))
      return Error(kInvalidEmail);
    body.set("emails", json::Value::array({json::Value::string(std::string(email))}));
  } else {
    Result<std::string> number = normalizeMobile(mobile);
    if (!number)
      return number.error();
    body.set("mobiles", json::Value::array({json::Value::string(*number)}));
  }
  Result<std::string> token = feishuToken(ctx, client);
  if (!token)
    return token.error();
  Result<json::Value> answer = feishuRequest(
      ctx, client, "contact/v3/users/batch_get_id?user_id_type=open_id", *token, body, false);
  if (!answer)
    return answer.error();
  const json::Value* data = answer->find("data");
  const json::Value* users = data && data->isObject() ? data->find("user_list") : nullptr;
  if (users && users->isArray()) {
    // The first user with a non-empty "user_id" is taken. A missing, malformed or empty list gives
    // "feishu_user_not_found".
    for (const json::Value& user : users->items()) {
      const json::Value* id = user.isObject() ? user.find("user_id") : nullptr;
      if (id && id->isString() && !id->text().empty())
        return id->text();
    }
  }
  return Error("feishu_user_not_found");
}

json::Value notificationCard(std::string_view title, std::string_view text) {
  auto plainText = [](std::string_view content) {
    json::Value value = json::Value::record();
    value.set("tag", json::Value::string("plain_text"));
    value.set("content", json::Value::string(std::string(content)));
    return value;
  };
  json::Value config = json::Value::record();
  config.set("wide_screen_mode", json::Value::boolean(true));
  json::Value header = json::Value::record();
  header.set("template", json::Value::string("blue"));
  // Only the title goes through line with a limit of 240; the body text is kept as given.
  header.set("title", plainText(line(title, 240)));
  json::Value block = json::Value::record();
  block.set("tag", json::Value::string("div"));
  block.set("text", plainText(text));
  json::Value card = json::Value::record();
  card.set("config", std::move(config));
  card.set("header", std::move(header));
  card.set("elements", json::Value::array({std::move(block)}));
  return card;
}

Error feishuSend(const Context& ctx, const FeishuClient& client, const FeishuMessage& message) {
  static const RE2 recipient("^ou_[A-Za-z0-9_-]+$");
  Result<std::string> token = feishuToken(ctx, client);
  if (!token)
    return token.error();
  if (!RE2::PartialMatch(message.recipient, recipient))
    return Error(kInvalidRecipient);
  Result<std::string> card = json::write(notificationCard(message.title, message.text));
  if (!card)
    return card.error();
  json::Value body = json::Value::record();
  body.set("msg_type", json::Value::string("interactive"));
  body.set("receive_id", json::Value::string(message.recipient));
  // The card is written to a string and put in "content", so it is JSON encoded inside the JSON
  // body.
  body.set("content", json::Value::string(*card));
  // The uuid comes from the event id, so sending the same event again carries the same uuid.
  body.set("uuid", json::Value::string(protocol::Hash(message.eventId).substr(0, 32)));
  // Only the error of the request is kept; the answer object is dropped.
  return feishuRequest(ctx, client, "im/v1/messages?receive_id_type=open_id", *token, body, true)
      .error();
}

bool validFeishuEmail(std::string_view address) {
  if (address.size() > 254)
    return false;
  // The last '@' splits the address. An '@' left in the local part is not atom text, so "a@b@c"
  // fails.
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos)
    return false;
  return dotAtom(address.substr(0, at)) && dotAtom(address.substr(at + 1));
}

}  // namespace bridge::notify
