#pragma once

// The website review worker. Reviewers leave feedback items on web pages while a review round is
// open; the desktop client keeps the rounds, their jobs and the jobs' reports in a private
// SQLite database beside the configuration. The worker asks the collaboration service which
// rounds are still active and which items are new, records each new item as a job, delivers
// every job into the agent's original conversation and sends the jobs' reports back.

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "worker/bridge.h"

namespace bridge::website {

// Whether a failed pass is tried again on a timer.
bool retryBrowserReview(const Error& err);

// The first back-off delay and its cap.
inline constexpr std::chrono::seconds kFirstRetryDelay{3};
inline constexpr std::chrono::seconds kLongestRetryDelay{120};

// Runs passes until the bridge drains, the worker's maintenance flag is set or `ctx` ends.
void runBrowserReviews(Bridge& worker, const Context& ctx, Clock& clock = systemClock());

}  // namespace bridge::website
