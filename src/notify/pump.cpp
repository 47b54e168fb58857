/*
 * Sends the journal's pending notification deliveries and writes every state change back with
 * publishEvent. Each run first reads the readable event files; recoverRunning then turns any
 * "running" delivery into "uncertain" and collects the target keys that have an uncertain
 * delivery. Next, PumpRun::deliver handles due deliveries one at a time. It re-reads the policy,
 * marks the delivery running, calls the SendOperation and records the outcome. Once a target key
 * turns uncertain, no more deliveries to it are made during the run.
 */
#include "notify/pump.h"

#include <set>
#include <string>

#include "notify/event_journal.h"
#include "notify/open_platform.h"
#include "protocol/keys.h"

namespace bridge::notify {

namespace {

using TargetKeys = std::set<std::string, std::less<>>;

// Marks deliveries of a run that ended during the send as uncertain and returns the target keys
// that have an uncertain delivery.
Result<TargetKeys> recoverRunning(std::vector<JournalEntry>& entries) {
  TargetKeys uncertain;
  for (JournalEntry& entry : entries) {
    bool changed = false;
    for (NotificationDelivery& delivery : entry.event.deliveries) {
      if (delivery.status == kRunning) {
        delivery.status = kUncertain;
        // A "running" status found at start means a run ended mid-send, so the message may or may
        // not have gone out.
        delivery.error = outcomeUnknownCode(delivery.target.provider);
        changed = true;
      }
      if (delivery.status == kUncertain)
        uncertain.insert(delivery.target.key);
    }
    // Only entries that changed are written back. A target key that was already uncertain still
    // goes into the set.
    if (changed) {
      if (Error err = publishEvent(entry))
        return err;
    }
  }
  return uncertain;
}

const NotificationTarget* policyTarget(const NotificationPolicy& policy,
                                       const NotificationTarget& target) {
  for (const NotificationTarget& candidate : policy.targets) {
    if (candidate.id == target.id && candidate.key == target.key)
      return &candidate;
  }
  return nullptr;
}

void recordOutcome(NotificationDelivery& delivery, const Error& outcome, TargetKeys& uncertain) {
  if (outcomeUnknown(outcome)) {
    delivery.status = kUncertain;
    delivery.error = outcomeUnknownCode(delivery.target.provider);
    uncertain.insert(delivery.target.key);
  } else if (outcome) {
    delivery.status = kFailed;
    delivery.error = notificationError(outcome);
  } else {
    delivery.status = kSent;
    delivery.error.clear();
  }
}

constexpr char kJournalPass[] = "journal";

// The journal without its unreadable files, each of them recorded in `skipped`.
Result<std::vector<JournalEntry>> readableEvents(const std::string& dir,
                                                 storage::SkippedEntries& skipped) {
  std::vector<std::string> unreadable;
  Result<std::vector<JournalEntry>> entries = notificationFiles(dir, [&](const std::string& path,
                                                                         const Error& error) {
    skipped.skip("notifications", kJournalPass,
                 {path, path, error,
                  "Mend or delete the event file; the other notifications are still sent.", false});
    unreadable.push_back(path);
  });
  // keepOnly runs only when the journal as a whole was read, and it is given the paths found
  // unreadable in this pass.
  if (entries)
    skipped.keepOnly(kJournalPass, unreadable);
  return entries;
}

// What a run does with one due delivery.
enum class Step { kSent, kSkipped, kStop };

struct PumpRun {
  const Context& ctx;
  const std::string& dir;
  const SendOperation& send;
  Clock& clock;
  TargetKeys uncertain;
  // Holds the error that stopped the run. It stays empty when a disabled policy stops the run
  // quietly.
  Error error;

  Step deliver(JournalEntry& entry, std::size_t index) {
    NotificationPolicy policy;
    // The policy is re-read before every delivery, so a change made during a run takes effect at
    // the next send.
    if ((error = readNotificationPolicy(dir, policy)) || !policy.enabled)
      return Step::kStop;
    NotificationDelivery& delivery = entry.event.deliveries[index];
    const NotificationTarget* current = policyTarget(policy, delivery.target);
    // A disabled target keeps the delivery pending, and kSkipped does not count toward
    // kSendsPerRun.
    if (current && !current->enabled)
      return Step::kSkipped;
    delivery.updated = clock.unixSeconds();
    if (!current) {
      delivery.status = kCancelled;
      delivery.error = kTargetRemoved;
      error = publishEvent(entry);
      return error ? Step::kStop : Step::kSkipped;
    }
    // "running" is published before the send. If the process ends during the send, the next run
    // marks this delivery uncertain rather than sending it again.
    delivery.status = kRunning;
    delivery.error.clear();
    if ((error = publishEvent(entry)))
      return Step::kStop;
    Error outcome = send(ctx, delivery.target, entry.event.text,
                         deliveryKey(entry.event.key, delivery.target.key));
    delivery.updated = clock.unixSeconds();
    // An unknown outcome adds the key to `uncertain`, which blocks later deliveries to that key in
    // the same loop.
    recordOutcome(delivery, outcome, uncertain);
    error = publishEvent(entry);
    return error ? Step::kStop : Step::kSent;
  }
};

}  // namespace

std::string deliveryKey(std::string_view eventKey, std::string_view targetKey) {
  std::string text(eventKey);
  // The NUL separator keeps key pairs apart. For example, ("ab", "c") and ("a", "bc") hash
  // different texts.
  text += '\0';
  text += targetKey;
  return protocol::Hash(text).substr(0, 32);
}

Error pumpNotifications(const Context& ctx, const Context& drain, const std::string& dir,
                        const SendOperation& send, Clock& clock, storage::SkippedEntries& skipped) {
  Result<std::vector<JournalEntry>> entries = readableEvents(dir, skipped);
  if (!entries)
    return entries.error();
  Result<TargetKeys> uncertain = recoverRunning(*entries);
  if (!uncertain)
    return uncertain.error();
  PumpRun run{ctx, dir, send, clock, std::move(*uncertain), {}};
  int sent = 0;
  for (JournalEntry& entry : *entries) {
    for (std::size_t i = 0; i < entry.event.deliveries.size(); ++i) {
      const NotificationDelivery& delivery = entry.event.deliveries[i];
      // Only pending deliveries are due. Any target key with an uncertain delivery is held back
      // throughout the journal.
      if (delivery.status != kPending || run.uncertain.contains(delivery.target.key))
        continue;
      // The limit and cancellation are checked only once a due delivery is found, and they end the
      // run without error.
      if (sent >= kSendsPerRun || ctx.done() || drain.done())
        return {};
      Step step = run.deliver(entry, i);
      if (step == Step::kStop)
        return run.error;
      if (step == Step::kSent)
        ++sent;
    }
  }
  return {};
}

}  // namespace bridge::notify
