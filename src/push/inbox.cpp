/*
 * Builds the inbox status query from the configured feature switches and runs the reconciler loop.
 * reconcileInbox sleeps one interval, then calls reconcileInboxPass. The interval depends on the
 * hub's connected flag. The pass sends the GET and raises the hub's tasks or reviews signal for
 * each true member, or wakes both on failure. The hub's reviewEligible, connected and failed
 * atomics are read afresh on every round; they are the state shared with the push connection.
 */
#include "push/inbox.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/event_log.h"
#include "base/url.h"
#include "base/wake.h"
#include "push/hub.h"
#include "service/request.h"

namespace bridge::push {

namespace {

// The answer of GET /api/v1/inbox/status; missing members read as false.
struct InboxStatus {
  bool openclaw = false;
  bool collaboration = false;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("openclaw", self.openclaw);
    v("collaboration", self.collaboration);
  }
};

std::int64_t googleDocsVersion(const storage::Config& cfg) {
  std::int64_t version = cfg.google_docs_reference_version;
  // Any other configured value falls back to 1: 0, 1, 4 or -3 all send google_docs_feedback=1.
  return version == 2 || version == 3 ? version : 1;
}

}  // namespace

std::string inboxStatusPath(const storage::Config& cfg, bool reviewEligible) {
  std::vector<std::pair<std::string, std::string>> query;
  if (reviewEligible)
    query.emplace_back("collaboration_pending", "1");
  // Ids are joined with commas in configured order, so {"claude-code", "codex"} becomes
  // "claude-code,codex" before encodeQuery percent-encodes the comma.
  if (!cfg.runtime_ids.empty()) {
    std::string joined;
    for (const std::string& id : cfg.runtime_ids) {
      if (!joined.empty())
        joined += ',';
      joined += id;
    }
    query.emplace_back("runtime_contract", "1");
    query.emplace_back("runtimes", joined);
  }
  if (cfg.gitee_references)
    query.emplace_back("gitee_references", "1");
  if (cfg.gitlab_references)
    query.emplace_back("gitlab_references", "1");
  if (cfg.google_docs_feedback)
    query.emplace_back("google_docs_feedback", std::to_string(googleDocsVersion(cfg)));
  if (cfg.workspace_feedback)
    query.emplace_back("collaboration_push", "2");
  if (cfg.batch2_events)
    query.emplace_back("batch2_events", "1");
  if (cfg.notion_references) {
    query.emplace_back("notion_references", "1");
    // Database references are only added inside the Notion branch, so with notion_references off
    // they are dropped.
    if (cfg.notion_database_references)
      query.emplace_back("notion_database_references", "1");
  }
  std::string path = "/api/v1/inbox/status";
  if (!query.empty()) {
    path += '?';
    // Keys come out sorted whatever the order they were added in above, as the expected paths in
    // the tests show.
    path += encodeQuery(std::move(query));
  }
  return path;
}

Error reconcileInboxPass(const PushWorker& worker, const Context& ctx) {
  bool reviewEligible = worker.hub && worker.hub->reviewEligible.load();
  InboxStatus status;
  Error err = service::request(worker.service, worker.run, ctx, "GET",
                               inboxStatusPath(worker.service.cfg, reviewEligible), std::nullopt,
                               service::into(status));
  if (err) {
    emit("push", "degraded", err);
    if (worker.hub)
      worker.hub->wake();
    return err;
  }
  if (worker.hub) {
    if (status.openclaw)
      worker.hub->tasks.raise();
    if (status.collaboration)
      worker.hub->reviews.raise();
  }
  return {};
}

void reconcileInbox(const PushWorker& worker, const Context& ctx, Clock& clock) {
  // Ends with `ctx` or with the drain context, whichever comes first.
  Context waiter = ctx.withCancel();
  // If the drain was already stopped, std::stop_callback runs the cancel during emplace, so the
  // first sleep ends at once.
  std::optional<std::stop_callback<std::function<void()>>> onDrain;
  if (worker.run.drain)
    onDrain.emplace(worker.run.drain->stopToken(),
                    std::function<void()>([waiter] { waiter.cancel(); }));

  while (!ctx.done()) {
    if (worker.run.draining())
      return;
    bool required = worker.service.cfg.push_required;
    // A blocked push under push_required ends the loop for good; runPushLoop sets failed just
    // before it returns.
    if (required && worker.hub && worker.hub->failed.load())
      return;
    bool connected = worker.hub && worker.hub->connected.load();
    std::chrono::seconds interval =
        connected ? std::chrono::seconds(kInboxIntervalConnected) : kInboxIntervalDisconnected;
    // The loop sleeps before each query, so nothing is sent at start. A false return ends the
    // loop; the waiter ends with ctx or the drain.
    if (!sleepUntil(waiter, clock, clock.now() + interval))
      return;
    // An unhealthy hub under push_required skips only this round's query; the loop keeps going, so
    // queries resume once push connects.
    if (required && !pushHealthy(worker.hub))
      continue;
    (void)reconcileInboxPass(worker, ctx);
  }
}

}  // namespace bridge::push
