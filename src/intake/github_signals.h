#pragma once

// GitHub signals: GitHub events on a bound pull request or issue that reach this device through
// the desktop client. The client stores each delivery as a signal in its own SQLite store beside
// the configuration and queues it for the bridge as the consumer "github_conversation". Every
// collection pass reads up to 20 pending signals, oldest first, turns each into a handoff,
// checks it exactly like a claimed one (artifact binding and route proof), enqueues it as
// already acknowledged (the service never handed it over), and marks the signal "sent", or
// "failed" when it can never be accepted. Any other failure leaves the signal pending for the
// next pass.
//
// Two configurations in one folder share the storage partition and so the signal store; a lock
// file beside the store ("<store>.lock") lets one process at a time route its signals. The
// others leave them pending and try again on later passes, taking over when the holder ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "protocol/records.h"
#include "storage/lock.h"
#include "worker/bridge.h"

namespace bridge::intake {

inline constexpr char kSignalStorageUnavailable[] = "signal_storage_unavailable";
// Another process routes the signals of this store.
inline constexpr char kSignalStorageInUse[] = "signal_storage_in_use";
inline constexpr char kInvalidGithubSignalResponse[] = "invalid_github_signal_response";
// The bridge's consumer id in the signal store.
inline constexpr char kGithubSignalConsumer[] = "github_conversation";
// Signals read by one pass.
inline constexpr int kGithubSignalLimit = 20;

// The oldest pending GitHub signals of the bridge's consumer, all read before any is processed.
inline constexpr std::string_view kPendingSignalsQuery =
    "SELECT s.id,s.payload FROM consumer_delivery d JOIN signal s ON s.id=d.signal_id\n"
    "\t\tWHERE d.consumer_id=? AND d.status='pending' AND s.source_id='github'\n"
    "\t\tORDER BY s.received_at,s.id LIMIT 20";
// Settles one delivery, unless someone else settled it first.
inline constexpr std::string_view kMarkSignalStatement =
    "UPDATE consumer_delivery SET status=? WHERE signal_id=? AND consumer_id=? AND "
    "status='pending'";

// The lock beside the desktop client's signal store that makes this process the one routing its
// signals. Whoever runs the collection passes keeps one from pass to pass: once taken, the lock
// is kept until that owner ends.
struct SignalStoreHold {
  std::optional<storage::LockFile> lock;
  // Another process held the lock when last tried, and that has been said.
  bool inUseTold = false;
};

// The payload of a signal row.
struct GithubSignal {
  std::string id;  // the first 32 characters of Hash("github:" + source_event_id)
  std::string sourceEventId;
  std::string localBindingId;
  std::optional<protocol::ObjectRef> object;
  std::string repository;    // "owner/name"
  std::string repositoryId;  // decimal
  std::int64_t number = 0;
  std::int64_t receivedAt = 0;
  std::string githubMessage;  // a review-events message with one event
  bool closed = false;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("id", self.id);
    v("source_event_id", self.sourceEventId);
    v("local_binding_id", self.localBindingId);
    v("object", self.object);
    v("repository", self.repository);
    v("repository_id", self.repositoryId);
    v("number", self.number);
    v("received_at", self.receivedAt);
    v("github_message", self.githubMessage);
    v("closed", self.closed);
  }
};

// One round over the signal store: no store file is no signals; a store that is a link, not a
// regular file, or open to group or others is "signal_storage_unavailable"; database errors are
// returned. Stops quietly before the next signal once the bridge is in maintenance or draining.
// Needs `bridge.batches`. A signal whose received-history entry exists but does not read for a
// reason of its own (it does not decode, or is refused) is left pending and recorded in
// `bridge.skipped` (pass "history", keyed by the signal's id); the round goes on with the next.
//
// Only the process holding the store's lock routes its signals: the first pass that finds the
// store takes the lock (an unsafe lock file is "private_path_unsafe") and the worker keeps it in
// `hold`. While another process holds it the round leaves the store alone without an error,
// saying so once ("review-inbox", "needs_attention", "signal_storage_in_use: ..."), and
// "healthy" once it takes the lock over.
Error collectGithubSignals(Bridge& bridge, SignalStoreHold& hold);

// Turns one signal into an enqueued handoff: identity checks, the binding the desktop client
// matched, the one review event, then the same preparation as a claimed handoff, the received
// history and the batch store (acknowledged), and the batch attached to the history. A signal
// already held (seen again after a crash) only gets its batch attached again.
Error routeGithubSignal(const Bridge& bridge, const GithubSignal& signal);

}  // namespace bridge::intake
