#pragma once

// Notification events: the journal of notifications the bridge owes the user about received
// work. The running bridge only creates events (one file per event, named by its key, never
// rewritten); the short-lived `notifications` command delivers them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "notify/policy.h"
#include "protocol/records.h"

namespace bridge::notify {

// One delivery of an event to the policy's target.
struct NotificationDelivery {
  NotificationTarget target;  // a copy of the policy's target, with the event's locale
  std::string status;         // "pending", "running", "sent", "failed", "uncertain", "cancelled"
  std::string error;          // an error code
  std::int64_t updated = 0;   // Unix seconds of the last change

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("target", self.target);
    v("status", self.status);
    v("error", self.error, json::kOmitEmpty);
    v("updated", self.updated);
  }
  friend bool operator==(const NotificationDelivery&, const NotificationDelivery&) = default;
};

// One journal file.
struct NotificationEvent {
  std::int64_t version = 1;
  std::string key;       // the notification key; also the file name
  std::string taskId;    // the task it was made for
  std::string handling;  // "agent" or "record"
  std::string title;     // one line
  std::string text;      // lines joined by "\n"; empty when nothing is to be delivered
  std::vector<NotificationDelivery> deliveries;  // written as [] when empty

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("version", self.version);
    v("key", self.key);
    v("taskId", self.taskId);
    v("handling", self.handling);
    v("title", self.title);
    v("text", self.text);
    v("deliveries", self.deliveries);
  }
  friend bool operator==(const NotificationEvent&, const NotificationEvent&) = default;
};

// The text whose Hash is the notification key: "task", NUL, the task id for a task without a
// source event id; otherwise the provider (the object's provider when set, "feishu" for a repo
// beginning with "feishu/", else "github"), NUL, the source event id. Two tasks share a key
// exactly when their key texts are equal.
std::string notificationKeyText(const protocol::Task& task);
// The key under which a task's notification is unique: Hash(notificationKeyText(task)).
std::string notificationKey(const protocol::Task& task);

// The provider a task's notification names (see notificationKeyText).
std::string notificationProvider(const protocol::Task& task);

// Control characters (U+0000 to U+001F, U+007F) become spaces, white space is trimmed at both
// ends, and at most `limit` code points are kept. Invalid UTF-8 becomes U+FFFD.
std::string line(std::string_view text, std::size_t limit);
// `line` after removing the internal pivrex-origin/pivrex-review markers and then markup tags.
std::string noticeLine(std::string_view text, std::size_t limit);
// The URL in its normalised form when it parses, its scheme is "https", it has a non-empty host
// and no user information; otherwise "". It is parsed leniently (parseLenientURL): spaces, text
// outside ASCII and characters such as "|" in the path, query or fragment are accepted and
// written escaped, as the chats that show the link do.
std::string noticeLink(std::string_view text);

// Builds the event for a task received at `receivedAt`, with `handling` "agent" or "record".
NotificationEvent noticeFromTask(const protocol::Task& task, std::string_view handling,
                                 const NotificationPolicy& policy,
                                 std::chrono::system_clock::time_point receivedAt);

// Writes `event` (nothing for none) as <dir>/<key>.json unless that file exists already: an
// existing event is never overwritten, and that is success. A key that is not 64 lower-case
// hexadecimal characters is refused with "invalid_notification_key".
Error saveNotificationEvent(const std::string& dir, const NotificationEvent* event);

// The code an error is recorded under in the journal: its own text when that is a plain code
// ("^[a-z][a-z0-9_]{1,100}$"), else "notification_operation_failed"; "" for success.
std::string notificationError(const Error& error);

}  // namespace bridge::notify
