#pragma once

// The notification policy: whether and where the bridge notifies about received work. The
// desktop client writes it as "policy.json" in the notification directory.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace bridge::notify {

// One destination of notifications.
struct NotificationTarget {
  std::string locale;    // "en" or "zh-CN"
  std::string provider;  // "feishu" (also when empty) or "lark"
  std::string id;        // the target id, the key of its credential
  std::string key;       // deliveries to one key are held together
  std::string name;      // display name
  std::string kind;      // "webhook", "app" or "existing"
  bool enabled = false;
  std::string appId;     // the bot application's id
  std::string receiver;  // "open_id", "chat_id" or "email"
  std::string address;   // the receiver's id or e-mail address
  std::string prefix;    // a first line for webhook messages

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    using json::kOmitEmpty;
    v("locale", self.locale, kOmitEmpty);
    v("provider", self.provider, kOmitEmpty);
    v("id", self.id);
    v("key", self.key);
    v("name", self.name);
    v("kind", self.kind);
    v("enabled", self.enabled);
    v("appId", self.appId, kOmitEmpty);
    v("receiver", self.receiver, kOmitEmpty);
    v("address", self.address, kOmitEmpty);
    v("prefix", self.prefix, kOmitEmpty);
  }
  friend bool operator==(const NotificationTarget&, const NotificationTarget&) = default;
};

struct NotificationPolicy {
  std::string accountLocale;  // "en" or "zh-CN" are used
  std::int64_t version = 0;   // must be 1
  bool enabled = false;
  std::string scope;  // "record" or "all"
  std::string templ;  // "compact" shortens the text
  std::vector<NotificationTarget> targets;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    using json::kOmitEmpty;
    v("accountLocale", self.accountLocale, kOmitEmpty);
    v("version", self.version);
    v("enabled", self.enabled);
    v("scope", self.scope);
    v("template", self.templ, kOmitEmpty);
    v("targets", self.targets);
  }
  friend bool operator==(const NotificationPolicy&, const NotificationPolicy&) = default;
};

// The words of the policy and its targets that decide what is sent, and how.
inline constexpr char kLocaleEnglish[] = "en";
inline constexpr char kLocaleChinese[] = "zh-CN";
inline constexpr char kScopeRecord[] = "record";  // only tasks that are merely recorded
inline constexpr char kScopeAll[] = "all";
inline constexpr char kTemplateCompact[] = "compact";
inline constexpr char kTargetWebhook[] = "webhook";
inline constexpr char kTargetApp[] = "app";
inline constexpr char kTargetExisting[] = "existing";
inline constexpr char kReceiverOpenId[] = "open_id";
inline constexpr char kReceiverChatId[] = "chat_id";
inline constexpr char kReceiverEmail[] = "email";

// The policy file's name inside the notification directory.
inline constexpr char kPolicyFile[] = "policy.json";

// Reads "policy.json" in `dir` into `out`. A missing file gives an empty policy (disabled, no
// targets) and success. A file that cannot be read or decoded gives that error. A version other
// than 1 or a scope other than "record" or "all" gives "invalid_notification_policy", with the
// policy as read left in `out`. Whenever the file exists, the policy counts as disabled unless
// it has exactly one target and that target is enabled: `enabled` is cleared otherwise.
Error readNotificationPolicy(const std::string& dir, NotificationPolicy& out);

}  // namespace bridge::notify
