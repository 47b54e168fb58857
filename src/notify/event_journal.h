#pragma once

// The notification journal as the delivering process sees it: its events in the order they are
// delivered, the lock that keeps one delivering process at a time, and the user's settling of a
// delivery.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "notify/events.h"

namespace bridge::notify {

inline constexpr char kLockFile[] = "send.lock";
inline constexpr char kSenderBusy[] = "notification_sender_busy";
inline constexpr char kTargetRemoved[] = "notification_target_removed";

// Delivery states.
inline constexpr char kPending[] = "pending";
inline constexpr char kRunning[] = "running";
inline constexpr char kSent[] = "sent";
inline constexpr char kFailed[] = "failed";
inline constexpr char kUncertain[] = "uncertain";
inline constexpr char kCancelled[] = "cancelled";

struct JournalEntry {
  std::string path;
  NotificationEvent event;
};

// Told of an event file that is left out of the journal because of its own fault, with its path
// and the error ("invalid_notification_journal: ..." or "file_requires_mode_0600").
using UnreadableEvent = std::function<void(const std::string& path, const Error& error)>;

// The journal's events, oldest first by the updated time of their first delivery (none counts
// as 0), in name order among equals. A file whose key is not its name or whose version is not 1
// gives "invalid_notification_journal"; a missing directory or unreadable file, that error.
// With `unreadable`, a file that fails for a reason of its own (it does not decode, is not ours,
// or is refused: concernsFileAlone) is told to it and left out instead; a failure of the disk or
// the system is still returned.
Result<std::vector<JournalEntry>> notificationFiles(const std::string& dir,
                                                    const UnreadableEvent& unreadable = {});

// Runs `operation` while holding the exclusive lock of the journal in `dir` (created with mode
// 0700 when missing); "notification_sender_busy" when another process holds it.
Error withNotificationLock(const std::string& dir, const std::function<Error()>& operation);

// Writes an event back to its file.
Error publishEvent(const JournalEntry& entry);

// The journal error code of a failed delivery's outcome for a target of `provider`:
// "feishu_delivery_outcome_unknown", or its "lark" form.
std::string outcomeUnknownCode(std::string_view provider);

// The user's decision on one delivery of an event: "retry" a failed one (while the policy still
// has its target), "ack" (it was sent) or "fail" (it was not) an uncertain or running one.
Error changeDelivery(const std::string& dir, std::string_view eventKey, std::string_view targetId,
                     std::string_view action, std::int64_t now);

}  // namespace bridge::notify
