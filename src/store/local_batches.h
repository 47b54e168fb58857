#pragma once

// The local batch store: the durable queue between handoff intake and delivery to the agent.
//
// Every accepted handoff is held as a ReceivedTask, and every held task belongs to exactly one
// LocalBatch, a group of tasks for one target delivered to the agent in one turn. For review
// events the store also keeps the newest occurrence of each feedback item (`latest`), so that a
// repeated or stale event never reaches the agent twice, and it holds a batch open for 10
// seconds after its last substantive item so that a burst of comments is delivered at once.
//
// The store is one private JSON file per storage partition,
// <state path>.batches/<partition>/state.json, rewritten whole by every change. Content changes
// only through `update` (mutation, publish, roll back on failure); readers take deep copies
// with `snapshot`.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/wake.h"
#include "notify/policy.h"
#include "protocol/records.h"
#include "storage/layout.h"
#include "store/batch_records.h"

namespace bridge::store {

// The store's error codes.
inline constexpr char kLocalBatchSourceMissing[] = "local_batch_source_missing";
inline constexpr char kInvalidLocalBatchState[] = "invalid_local_batch_state";
inline constexpr char kUnsupportedLocalBatchVersion[] = "unsupported_local_batch_version";
// A step that needs the batch store found none open.
inline constexpr char kLocalBatchStoreUnavailable[] = "local_batch_store_unavailable";

// How a finished file reaches the disk: publishPrivateBytes with rename unless a test says
// otherwise. Its error says, through publishLanded, whether the new file is nevertheless in
// place (only the directory flush failed).
using Publisher = std::function<Error(const std::string& path, std::string_view bytes)>;

// A mutation of the store's content; an error rolls the content back.
using Mutation = std::function<Error(BatchDisk&)>;

class LocalBatches {
 public:
  // Set by the executor while it waits for the user to settle an uncertain outcome; the
  // collector claims nothing new while it is set. Never stored.
  std::atomic<bool> blocked{false};
  // Tells the executor that something changed (see signalWake).
  WakeSignal wake;

  const std::string& file() const { return file_; }

  // Runs `mutation` on the content under the store's lock and publishes the result. When the
  // mutation fails, or the file cannot be written, the content is put back exactly as it was
  // and the error returned: memory and file change together or not at all. When the new file is
  // already in place and only flushing its directory failed, the new content is kept (it is what
  // the file holds), the error is returned, and the next publish flushes the directory again.
  // The mutation must not call back into the store.
  Error update(const Mutation& mutation);

  // A deep copy of the content, sharing nothing with the store.
  BatchDisk snapshot() const;
  // A copy of one held task, as a snapshot would show it, without copying the rest.
  std::optional<ReceivedTask> heldTask(const std::string& id) const;

  // Adds one accepted task received at `at`: its review events (if any) become the batch's
  // items, duplicate and stale items are dropped, the task joins a waiting batch of its scope or
  // opens a new one, and with a policy its notification is built (one per source event). Fails
  // with "invalid_review_events" without changing anything when the message names a
  // review-event type but is malformed, or when a "review" task carries no review events.
  // Raises `wake` after a successful change.
  Error enqueue(protocol::Task task, std::chrono::system_clock::time_point at,
                const notify::NotificationPolicy* policy, bool received);
  // enqueue with `received` false.
  Error addWithNotifications(protocol::Task task, std::chrono::system_clock::time_point at,
                             const notify::NotificationPolicy* policy) {
    return enqueue(std::move(task), at, policy, false);
  }

  LocalBatches(std::string file, BatchDisk state, std::string image, Publisher publisher);
  LocalBatches(const LocalBatches&) = delete;
  LocalBatches& operator=(const LocalBatches&) = delete;

 private:
  Error publishLocked(std::string bytes);
  Error rollbackLocked();

  const std::string file_;
  const Publisher publisher_;
  mutable std::mutex mu_;
  BatchDisk state_;
  // What the file holds (or would hold, for a store that was never written): its content
  // decodes to `state_`. A failed change is undone by decoding it.
  std::string image_;
};

// Opens the store at `file`. A missing file gives an empty store (version 1; the first update
// creates it); other read and decoding errors are returned. A version other than 1, or a null
// `batches`, `tasks` or `latest`, fails with "unsupported_local_batch_version"; a broken
// invariant (batch id not its key or not 64 lower-case hexadecimal characters, no members, an
// unknown phase, a member or item whose task is missing or names another batch, a negative
// index, a task whose batch is missing, a null entry) fails with "invalid_local_batch_state".
Result<std::shared_ptr<LocalBatches>> openLocalBatches(const std::string& file,
                                                       Publisher publisher = {});

// The content of the store at `file` under the rules of openLocalBatches, for a reader that
// changes nothing: no store object is made and the file's text is not kept.
Result<BatchDisk> readLocalBatches(const std::string& file);

// Raises `signal` without waiting; a pending signal absorbs the new one.
void signalWake(WakeSignal& signal);

// The review events of a message.
struct SourceEvents {
  std::vector<json::Value> events;
  bool reviewEvents = false;  // the message is a review-events message
};
// A message that is not a JSON object, or whose "type" is not "github_pr_event",
// "github_issue_event" or "github_feedback_batch", is no review-events message. Otherwise its
// "events" member must be an array of objects ("invalid_review_events"), and without one the
// message itself is the single event. Numbers keep their literal text.
Result<SourceEvents> sourceEvents(std::string_view message);

// True for a created, edited or submitted comment, review comment or review with a non-blank
// body.
bool substantive(const json::Value& event);
// A string's text; any other value's compact JSON.
std::string scalarID(const json::Value& value);
// The identity of a feedback item: "<event_type>:<comment_id>", "review:<review_id>", or
// "<task id>:<index>".
std::string opinionIdentity(const json::Value& event, std::string_view taskID, std::size_t index);
// Hash of the compact JSON of the event's [body, path, line, side].
std::string opinionFingerprint(const json::Value& event);
// The compact JSON list [ObjectTargetKey, target_session_id, target_agent_id, origin_id].
std::string batchScope(const protocol::Task& task);
// 64 lower-case hexadecimal characters from the cryptographic random source.
Result<std::string> newBatchID();

// The task with its full message: unchanged when it has one, else the message of the payload
// in its received-history entry (read error, or "received_payload_missing_locally" when that is
// empty too).
Result<protocol::Task> loadReceivedTask(const storage::StorageLayout& layout, protocol::Task task);

// Writes `batch_id` (and, with `resolvedTargets` (handoff version 2), `resolved_target` for a
// bound task) into the task's received-history entry and announces the entry in the data-domain
// feed. An entry that already names its batch is left alone. Fails with
// "local_batch_source_missing" when `batches` is absent or does not hold the task.
Error attachBatchHistory(const LocalBatches* batches, const storage::StorageLayout& layout,
                         bool resolvedTargets, std::string_view taskID);

}  // namespace bridge::store
