#include "website/review_worker.h"

#include <algorithm>
#include <array>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/event_log.h"
#include "base/wake.h"
#include "push/hub.h"
#include "website/review_pass.h"

namespace bridge::website {

namespace {

// Codes that a timer cannot mend: they wait for a push wake-up instead.
constexpr std::array<std::string_view, 9> kNotRetried{"unauthorized",
                                                      "invalid_device",
                                                      "login_required",
                                                      "device_disabled",
                                                      "receiver_forbidden",
                                                      "result_sequence_conflict",
                                                      "collaboration_unavailable",
                                                      "server_http_401",
                                                      "server_http_403"};

bool draining(const service::RunControl& run, const Context& ctx) {
  return run.draining() || ctx.done();
}

void countFailures(const Error& err, std::vector<std::pair<std::string, int>>& counts) {
  if (!err.members().empty()) {
    for (const Error& member : err.members())
      countFailures(member, counts);
    return;
  }
  auto seen = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& count) { return count.first == err.text(); });
  if (seen == counts.end())
    counts.emplace_back(err.text(), 1);
  else
    ++seen->second;
}

// The pass's error as logged: each failure once, in the order first met, with how many times it
// came (fifty deferred jobs make one "runtime_busy (50 times)", not fifty lines in one).
Error attentionError(const Error& err) {
  if (err.members().empty())
    return err;  // kept whole, with whatever it carries for the log line
  std::vector<std::pair<std::string, int>> counts;
  countFailures(err, counts);
  std::string text;
  for (const auto& [failure, count] : counts) {
    if (!text.empty())
      text += "\n";
    text += failure;
    if (count > 1)
      text += " (" + std::to_string(count) + " times)";
  }
  return Error(text);
}

}  // namespace

bool retryBrowserReview(const Error& err) {
  if (!err.members().empty()) {
    return std::any_of(err.members().begin(), err.members().end(),
                       [](const Error& member) { return retryBrowserReview(member); });
  }
  return std::find(kNotRetried.begin(), kNotRetried.end(), err.text()) == kNotRetried.end();
}

void runBrowserReviews(Bridge& worker, const Context& ctx, Clock& clock) {
  DrainWake drained(worker.run.drain);

  std::chrono::seconds delay = kFirstRetryDelay;
  // The OpenClaw gateway passed its preflight in this worker; kept from pass to pass.
  bool gatewayReady = false;
  for (;;) {
    if (draining(worker.run, ctx))
      return;
    std::optional<SystemTime> retryAt;
    const bool skip = worker.cfg.push_required && !push::pushHealthy(worker.push);
    if (!skip) {
      PassResult pass = browserReviewPass(worker, gatewayReady, ctx);
      if (pass.error) {
        emit("browser-review", "needs_attention", attentionError(pass.error));
        if (retryBrowserReview(pass.error)) {
          retryAt = clock.now() + delay;
          delay = std::min(delay * 2, std::chrono::seconds(kLongestRetryDelay));
        }
      } else {
        delay = kFirstRetryDelay;
        if (pass.more)
          continue;
      }
    }
    WakeSignal* pushed = worker.push ? &worker.push->reviews : nullptr;
    WaitOutcome woke = waitFor(ctx, clock, retryAt.value_or(SystemTime::max()),
                               {pushed, &drained.signal(), &worker.run.maintenanceEntered});
    if (woke.reason == WakeReason::kDone || woke.signal == &drained.signal() ||
        woke.signal == &worker.run.maintenanceEntered)
      return;
  }
}

}  // namespace bridge::website
