#pragma once

// The notification pump: sends the journal's pending deliveries, a few per run, and keeps every
// step in the journal so that a run that ends anywhere leaves a true record.

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "notify/policy.h"
#include "storage/skipped_entries.h"

namespace bridge::notify {

// Sends one message to a target; the key (32 characters) makes a repeated send recognisable. An
// error that is or wraps "feishu_delivery_outcome_unknown" means it may have been delivered.
using SendOperation = std::function<Error(const Context& ctx, const NotificationTarget& target,
                                          std::string_view text, std::string_view key)>;

// At most this many sends per run; the desktop client runs the pump again for the rest.
inline constexpr int kSendsPerRun = 3;

// The idempotency key of an event's delivery to a target key.
std::string deliveryKey(std::string_view eventKey, std::string_view targetKey);

// One run over the journal in `dir` (the caller holds its lock): deliveries left "running" by an
// earlier run become "uncertain"; then due deliveries ("pending", and no "uncertain" delivery to
// the same target key anywhere) are sent in journal order until kSendsPerRun were sent or `ctx`
// or `drain` ends. The policy is read before each send: an unreadable or invalid one stops the
// run with its error, a disabled one stops it quietly, a target no longer in it cancels the
// delivery, a disabled target leaves it pending.
//
// An event file that does not read because of its own fault is left as it is (never recovered,
// sent or marked) and recorded in `skipped` (module "notifications", pass "journal"), which
// names it in a "needs_attention" line; the other events are delivered as usual.
Error pumpNotifications(const Context& ctx, const Context& drain, const std::string& dir,
                        const SendOperation& send, Clock& clock, storage::SkippedEntries& skipped);

}  // namespace bridge::notify
