#pragma once

// The inbox reconciler: the safety net of the push channel. Every 15 minutes while push is
// connected, every 60 seconds otherwise, it asks the service which kinds of work are waiting and
// wakes only the workers that have some.

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "push/worker.h"
#include "storage/config.h"

namespace bridge::push {

inline constexpr std::chrono::minutes kInboxIntervalConnected{15};
inline constexpr std::chrono::seconds kInboxIntervalDisconnected{60};

// The status query's path: "/api/v1/inbox/status", followed by the feature switches that apply
// to `cfg` (and "collaboration_pending" when the review worker has rounds to watch) as a query
// in form encoding with sorted keys.
std::string inboxStatusPath(const storage::Config& cfg, bool reviewEligible);

// One status query. On success wakes the collector when agent tasks are waiting and the review
// worker when review work is waiting; on failure logs push/"degraded" and wakes both, so that
// every worker fetches on its own. The error is returned for the caller's information.
Error reconcileInboxPass(const PushWorker& worker, const Context& ctx);

// The reconciler of `run`: runs until `ctx` is cancelled, the bridge drains or enters
// maintenance, or push is blocked while push_required is set. With push_required, no query is
// sent while push is not healthy.
void reconcileInbox(const PushWorker& worker, const Context& ctx, Clock& clock = systemClock());

}  // namespace bridge::push
