#pragma once

// Delivery of one notification message to one target on the Feishu or Lark open platform: the
// input of the `notifications` command and the channel the delivery and the queries share.
// Credentials arrive only in that input and are never stored.

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "notify/open_platform.h"
#include "notify/policy.h"

namespace bridge::notify {

// The secrets of one target, by target id.
struct NotificationCredential {
  std::string secret;   // the bot application's secret
  std::string webhook;  // the webhook URL
  std::string signing;  // the webhook's signing secret; empty for an unsigned webhook

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("secret", self.secret);
    v("webhook", self.webhook);
    v("signing", self.signing);
  }
};

using NotificationCredentials = std::map<std::string, NotificationCredential>;

// The input of the `notifications` command.
struct NotificationCommand {
  std::string dir;      // the journal directory
  std::string event;    // an event key ("resolve")
  std::string outcome;  // "retry", "ack" or "fail" ("resolve")
  NotificationTarget target;
  NotificationCredentials credentials;
  std::string mobile;  // "lookup"
  std::string email;   // "lookup"
  std::string cursor;  // the next page of groups ("groups")

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("dir", self.dir);
    v("event", self.event);
    v("outcome", self.outcome);
    v("target", self.target);
    v("credentials", self.credentials);
    v("mobile", self.mobile);
    v("email", self.email);
    v("cursor", self.cursor);
  }
};

// What the delivery and the queries work with: an HTTP client and the input's credentials.
struct NotificationChannel {
  HttpClient& http;
  const NotificationCredentials& credentials;
};

// Sends `message` to `target`. An outcome that cannot be known is (or, for Lark, wraps)
// "feishu_delivery_outcome_unknown". `idempotencyKey` (32 characters) lets the platform drop a
// repeated app message.
Error sendNotification(const Context& ctx, const NotificationChannel& channel,
                       const NotificationTarget& target, std::string_view message,
                       std::string_view idempotencyKey);

// True when `url` is `base` followed by a custom-bot webhook path.
bool validNotificationWebhook(std::string_view url, std::string_view base);

// The signature of a signed webhook message sent at `timestamp` (Unix seconds in decimal).
std::string webhookSignature(std::string_view timestamp, std::string_view secret);

}  // namespace bridge::notify
