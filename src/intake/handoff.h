#pragma once

// Handoff collection: every pass of the review collector finishes the acknowledgement of the
// handoffs already held in the local batch store, routes the GitHub signals the desktop client
// received, then claims up to 50 new ones from the
// collaboration service, checks each against its artifact binding and signed route proof,
// prepares its message by kind, enqueues it, projects it into the received history and the
// notification journal, and only then acknowledges its receipt, one id at a time.
//
// A claimed handoff that cannot be accepted now (a task validation error) is neither enqueued
// nor acknowledged: it stays claimed at the service and a "waiting" diagnostic says why.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "batches/batch_records.h"
#include "intake/github_signals.h"
#include "protocol/records.h"
#include "worker/bridge.h"

namespace bridge::intake {

inline constexpr std::string_view kClaimPath = "/api/v1/inbox/claim";
inline constexpr std::string_view kReceivedPath = "/api/v1/inbox/received";
// Handoffs asked for with one claim.
inline constexpr int kClaimLimit = 50;

// The answer of a claim: the leased handoffs.
struct ClaimAnswer {
  std::vector<protocol::Task> items;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("items", self.items);
  }
};

// One collection pass. Returns success when the pass ran to its end or left at an early exit
// (maintenance, draining, a blocked store, claims not allowed); any error ends the pass and the
// review loop retries later from the durable store. True (more work waits) when every item of a
// non-empty claim answer was accepted. Needs `bridge.batches`; routes the desktop client's GitHub
// signals while `signals` holds their store.
Result<bool> collectHandoffPass(Bridge& bridge, SignalStoreHold& signals, const Context& ctx);

// Applies the artifact binding (session, agent, work context), verifies the route proof, and
// runs the preparer of the task's kind: a task the store already holds keeps the message
// prepared the first time. On failure the error is returned; the task may then carry the
// binding's target but never a prepared message.
Error prepareClaimedTask(const Bridge& bridge, protocol::Task& task);

// Writes the held task into the received history and attaches its batch to that entry.
Error projectHandoff(const Bridge& bridge, const batches::ReceivedTask& held);

// Writes the held task's notification event into the journal. True when it was written before,
// is written now, or there is none; false (logged) when the journal write failed.
bool projectNotification(const storage::StorageLayout& layout, const batches::ReceivedTask& held);

// Acknowledges to the service that task `id` is stored locally: {"ids":[id]}.
Error acknowledgeReceived(const service::ServiceClient& client, service::RunControl& run,
                          const Context& ctx, const std::string& id);

// The body of the claim request for this bridge's configuration.
json::Value claimRequestBody(const storage::Config& cfg);

// The Google Docs feedback version the bridge asks for: 0 when the feedback is off, else 2 or
// 3 when `google_docs_reference_version` says so, else 1.
std::int64_t googleDocsFeedbackVersion(const storage::Config& cfg);

// The codes that mean "this handoff cannot be accepted now; go on with the next one".
bool taskValidationError(std::string_view code);

// False only when push is required and the push hub is absent, disconnected or failed.
bool claimsAllowed(const storage::Config& cfg, const std::shared_ptr<push::PushHub>& hub);

}  // namespace bridge::intake
