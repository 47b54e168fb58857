/*
 * Sends one text message to a notification target on the open platform, either by posting to a
 * custom-bot webhook or as a bot application through the messages API. sendNotification first
 * resolves the platform base from the provider. It then finds the target's credential by target id
 * and picks the webhook or app path by the target's kind, so every refusal happens before any
 * request. Both paths pass their body to deliveryRequest with sending set, and the error that
 * comes back is re-branded for the target's provider.
 */
#include "notify/delivery.h"

#include <re2/re2.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "notify/delivery_answer.h"
#include "notify/feishu_client.h"
#include "protocol/keys.h"

namespace bridge::notify {

namespace {

// The prefix, when set, goes on its own line above the message, e.g. prefix "CI" and message
// "done" give "CI\ndone". A timestamp and sign are added only when the credential has a signing
// secret, and both come from the same second.
json::Value webhookBody(const NotificationTarget& target, const NotificationCredential& credential,
                        std::string_view message) {
  std::string text =
      target.prefix.empty() ? std::string(message) : target.prefix + "\n" + std::string(message);
  json::Value content = json::Value::record();
  content.set("text", json::Value::string(std::move(text)));
  json::Value body = json::Value::record();
  body.set("msg_type", json::Value::string("text"));
  body.set("content", std::move(content));
  if (!credential.signing.empty()) {
    std::string timestamp = std::to_string(systemClock().unixSeconds());
    std::string sign = webhookSignature(timestamp, credential.signing);
    body.set("timestamp", json::Value::string(std::move(timestamp)));
    body.set("sign", json::Value::string(std::move(sign)));
  }
  return body;
}

Error sendToWebhook(const Context& ctx, HttpClient& http, const std::string& base,
                    const NotificationTarget& target, const NotificationCredential& credential,
                    std::string_view message) {
  // The URL carries the hook's own secret: it goes nowhere but to the platform of the target,
  // and only for the hook that the target's key names.
  if (!validNotificationWebhook(credential.webhook, base) ||
      protocol::Hash(credential.webhook) != target.key) {
    return Error("invalid_notification_webhook");
  }
  json::Value body = webhookBody(target, credential, message);
  // No token is passed, so deliveryAnswer judges this as a tokenless send: a permission code gives
  // the generic permission error and a refused parameter gives a plain feishu_api_ code.
  return deliveryRequest(ctx, http, "POST", credential.webhook, "", &body, true).error();
}

// An e-mail receiver has its own error. A chat or open id that fails its format check, and any
// other receiver type, give the generic recipient error. This keeps receiver to three values,
// which sendAsApp appends to the URL as receive_id_type.
Error checkReceiver(const NotificationTarget& target) {
  if (target.receiver == kReceiverEmail)
    return validFeishuEmail(target.address) ? Error{} : Error(kInvalidEmail);
  if (target.receiver == kReceiverChatId && validChatId(target.address))
    return {};
  if (target.receiver == kReceiverOpenId && validOpenId(target.address))
    return {};
  return Error(kInvalidRecipient);
}

Error sendAsApp(const Context& ctx, HttpClient& http, const std::string& base,
                const NotificationTarget& target, const NotificationCredential& credential,
                std::string_view message, std::string_view idempotencyKey) {
  // Existing targets take the same path as app targets; any other kind, unknown ones included, is
  // refused as an invalid app.
  if ((target.kind != kTargetApp && target.kind != kTargetExisting) || !validAppId(target.appId))
    return Error(kInvalidApp);
  if (Error err = checkReceiver(target))
    return err;
  FeishuClient client{http, target.appId, credential.secret, target.provider};
  // The tenant token is fetched before the body is built, so a bad secret or app id fails without
  // a send.
  Result<std::string> token = feishuToken(ctx, client);
  if (!token)
    return token.error();
  json::Value content = json::Value::record();
  content.set("text", json::Value::string(std::string(message)));
  // The platform takes content as a JSON string inside the body, so the text record is serialized
  // first and set as a string value.
  Result<std::string> contentText = json::write(content);
  if (!contentText)
    return Error(kInvalidInput);
  json::Value body = json::Value::record();
  body.set("msg_type", json::Value::string("text"));
  body.set("receive_id", json::Value::string(target.address));
  body.set("content", json::Value::string(std::move(*contentText)));
  // The idempotency key goes in uuid so the platform can drop a repeat of the same message.
  body.set("uuid", json::Value::string(std::string(idempotencyKey)));
  return deliveryRequest(ctx, http, "POST",
                         base + "/open-apis/im/v1/messages?receive_id_type=" + target.receiver,
                         *token, &body, true)
      .error();
}

Error sendUnbranded(const Context& ctx, const NotificationChannel& channel,
                    const NotificationTarget& target, std::string_view message,
                    std::string_view idempotencyKey) {
  Result<std::string> base = openPlatformBase(target.provider);
  if (!base)
    return base.error();
  // Credentials are matched by target id alone; a target with no entry fails here, before its kind
  // is checked.
  auto credential = channel.credentials.find(target.id);
  if (credential == channel.credentials.end())
    return Error("notification_credentials_missing");
  if (target.kind == kTargetWebhook)
    return sendToWebhook(ctx, channel.http, *base, target, credential->second, message);
  return sendAsApp(ctx, channel.http, *base, target, credential->second, message, idempotencyKey);
}

}  // namespace

Error sendNotification(const Context& ctx, const NotificationChannel& channel,
                       const NotificationTarget& target, std::string_view message,
                       std::string_view idempotencyKey) {
  // Branding the final error covers every path, early refusals included; a success stays empty.
  return notificationBrandError(target.provider,
                                sendUnbranded(ctx, channel, target, message, idempotencyKey));
}

bool validNotificationWebhook(std::string_view url, std::string_view base) {
  // After the base, the rest must be exactly the hook path with a 16 to 160 character token. The
  // anchors refuse a query, a trailing slash or a trailing newline. A host that merely starts like
  // the base leaves text before the path, so it fails too.
  static const RE2 path("^/open-apis/bot/v2/hook/[a-zA-Z0-9_-]{16,160}$");
  return url.starts_with(base) && RE2::PartialMatch(url.substr(base.size()), path);
}

std::string webhookSignature(std::string_view timestamp, std::string_view secret) {
  // The HMAC key is the timestamp and secret joined by a newline, and the message is empty.
  std::string key = std::string(timestamp) + "\n" + std::string(secret);
  return base64Encode(hmacSha256(key, ""));
}

}  // namespace bridge::notify
