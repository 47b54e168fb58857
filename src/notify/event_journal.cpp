/*
 * Keeps the notification journal, a directory of event files each named by a 64-character
 * lowercase hex key plus ".json" and holding one event with its deliveries. notificationFiles
 * reads them all, ordered by first delivery time, and can hand a file that fails on its own to a
 * callback instead of failing the listing. withNotificationLock creates the directory and holds
 * the lock file while an operation runs. publishEvent writes an event back by rename, and
 * changeDelivery applies retry, ack or fail to one delivery.
 */
#include "notify/event_journal.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/private_files.h"
#include "base/text.h"
#include "notify/open_platform.h"
#include "storage/lock.h"

namespace bridge::notify {

namespace {

constexpr char kInvalidJournal[] = "invalid_notification_journal";
constexpr char kInvalidDelivery[] = "invalid_notification_delivery";
constexpr std::string_view kEventSuffix = ".json";
constexpr std::size_t kKeyLength = 64;

bool isEventKey(std::string_view text) {
  return hexDigits(text, kKeyLength, HexCase::kLower);
}

// The names of the journal's event files, sorted.
Result<std::vector<std::string>> eventNames(const std::string& dir) {
  // closedir is the deleter, so the directory handle closes on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle)
    return Error::fromErrno("open " + dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared first and checked after
  // the loop to tell them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(handle.get())) {
    std::string_view name = entry->d_name;
    if (name.size() == kKeyLength + kEventSuffix.size() && name.ends_with(kEventSuffix) &&
        isEventKey(name.substr(0, kKeyLength))) {
      names.emplace_back(name);
    }
  }
  if (errno != 0)
    return Error::fromErrno("read " + dir, errno);
  // Name order gives events with equal first update times a fixed order, which the later stable
  // sort keeps.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads one event file; its key must be `key` and its version 1.
Result<NotificationEvent> readEvent(const std::string& path, std::string_view key) {
  NotificationEvent event;
  event.version = 0;  // a file without a version is not one of ours
  if (Error err = readPrivate(path, event))
    return err;
  // The key stored inside must match the file name, so a file copied under another name is
  // refused.
  if (event.key != key || event.version != 1)
    return Error(kInvalidJournal);
  return event;
}

// The error an event file that fails on its own is told with: a refused mode keeps its code, any
// other fault is the journal's, with the reader's words after it.
Error journalFault(const Error& readError) {
  if (readError.code() == kFileRequiresMode0600 || readError.code() == kInvalidJournal)
    return readError;
  return Error::wrap(std::string(kInvalidJournal) + ": " + readError.text(), readError);
}

std::int64_t firstUpdated(const NotificationEvent& event) {
  // An event with no deliveries sorts as time 0, ahead of the rest.
  return event.deliveries.empty() ? 0 : event.deliveries.front().updated;
}

// Retry works only from failed, and only while the policy still lists a target with the same id
// and key; it returns the delivery to pending with its error cleared. Ack and fail work only from
// uncertain or running, giving sent or a failed delivery marked as confirmed not sent. Any other
// pair, including an unknown action, is refused and leaves the delivery unchanged.
Error settle(NotificationDelivery& delivery, std::string_view action, const std::string& dir) {
  bool open = delivery.status == kUncertain || delivery.status == kRunning;
  if (action == "retry" && delivery.status == kFailed) {
    NotificationPolicy policy;
    if (Error err = readNotificationPolicy(dir, policy))
      return err;
    bool kept = std::any_of(policy.targets.begin(), policy.targets.end(), [&](const auto& t) {
      return t.id == delivery.target.id && t.key == delivery.target.key;
    });
    if (!kept)
      return Error(kTargetRemoved);
    delivery.status = kPending;
    delivery.error.clear();
    return {};
  }
  if (action == "ack" && open) {
    delivery.status = kSent;
    delivery.error.clear();
    return {};
  }
  if (action == "fail" && open) {
    delivery.status = kFailed;
    delivery.error = "notification_confirmed_not_sent";
    return {};
  }
  return Error("invalid_notification_delivery_state");
}

}  // namespace

Result<std::vector<JournalEntry>> notificationFiles(const std::string& dir,
                                                    const UnreadableEvent& unreadable) {
  Result<std::vector<std::string>> names = eventNames(dir);
  if (!names)
    return names.error();
  std::vector<JournalEntry> entries;
  entries.reserve(names->size());
  for (const std::string& name : *names) {
    std::string path = dir + "/" + name;
    Result<NotificationEvent> event = readEvent(path, std::string_view(name).substr(0, kKeyLength));
    if (!event) {
      // Without a callback, or for an error that concerns more than this one file, the whole
      // listing fails. Otherwise the file is reported with its journal error and skipped.
      if (!unreadable || !concernsFileAlone(event.error()))
        return event.error();
      unreadable(path, journalFault(event.error()));
      continue;
    }
    entries.push_back(JournalEntry{std::move(path), std::move(*event)});
  }
  // stable_sort keeps the name order among events with the same first update time.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return firstUpdated(a.event) < firstUpdated(b.event);
  });
  return entries;
}

Error withNotificationLock(const std::string& dir, const std::function<Error()>& operation) {
  if (Error err = makePrivateDirectories(dir))
    return err;
  // The LockFile stays in scope until operation returns, so the lock is held for the whole
  // operation; a link at the lock path is refused.
  Result<storage::LockFile> lock = storage::LockFile::acquire(dir + "/" + kLockFile, kSenderBusy,
                                                              storage::LockFile::Links::kRefuse);
  if (!lock)
    return lock.error();
  return operation();
}

Error publishEvent(const JournalEntry& entry) {
  return publishPrivateJSON(entry.path, entry.event, Publish::kRename);
}

std::string outcomeUnknownCode(std::string_view provider) {
  return notificationBrandError(provider, Error(kOutcomeUnknown)).text();
}

Error changeDelivery(const std::string& dir, std::string_view eventKey, std::string_view targetId,
                     std::string_view action, std::int64_t now) {
  // Both keys must be 64 lowercase hex characters, so the file path built from the event key stays
  // a plain name inside dir.
  if (!isEventKey(eventKey) || !isEventKey(targetId))
    return Error(kInvalidDelivery);
  JournalEntry entry{dir + "/" + std::string(eventKey) + std::string(kEventSuffix), {}};
  Result<NotificationEvent> event = readEvent(entry.path, eventKey);
  // Any read failure, including a missing file, becomes the single invalid-delivery error.
  if (!event)
    return Error(kInvalidDelivery);
  entry.event = std::move(*event);
  auto delivery = std::find_if(entry.event.deliveries.begin(), entry.event.deliveries.end(),
                               [&](const auto& d) { return d.target.id == targetId; });
  if (delivery == entry.event.deliveries.end())
    return Error(kInvalidDelivery);
  if (Error err = settle(*delivery, action, dir))
    return err;
  // The update time is set only after settle succeeds, so a refused action leaves the file as it
  // was.
  delivery->updated = now;
  return publishEvent(entry);
}

}  // namespace bridge::notify
