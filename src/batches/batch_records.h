#pragma once

// The records of the local batch store's file, in the order their keys are written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "notify/events.h"
#include "protocol/records.h"
#include "storage/tracked_map.h"

namespace bridge::batches {

// The phases of a batch.
inline constexpr char kPhaseWaiting[] = "waiting";
inline constexpr char kPhaseReady[] = "ready";
inline constexpr char kPhaseRunning[] = "running";
inline constexpr char kPhaseDone[] = "done";

// One feedback item ("opinion") of a review-events message.
struct OpinionRef {
  std::string taskId;       // the held task whose message carries the item
  std::int64_t index = 0;   // position in that message's event list, never negative
  std::string key;          // scope + "|" + the item's identity
  std::string fingerprint;  // Hash of the item's content
  std::string version;      // the item's own version text, when it has one

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("task_id", self.taskId);
    v("index", self.index);
    v("key", self.key);
    v("fingerprint", self.fingerprint);
    v("version", self.version, json::kOmitEmpty);
  }
  friend bool operator==(const OpinionRef&, const OpinionRef&) = default;
};

// A group of tasks for one target, delivered to the agent in one turn.
struct LocalBatch {
  std::string waitReason;       // why the executor holds the batch back; empty when it does not
  std::string id;               // 64 lower-case hexadecimal characters, equal to its key
  std::string scope;            // batches merge only within one scope
  std::int64_t deadlineMs = 0;  // the batch may start at or after this instant
  std::int64_t createdMs = 0;   // orders batches for delivery
  std::string phase;            // "waiting", "ready", "running" or "done"
  std::vector<std::string> members;  // task ids in the order they joined; never empty
  std::vector<OpinionRef> opinions;  // at most one per key, in the order first added
  bool passthrough = false;          // delivers its task's message unchanged instead of a digest

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("wait_reason", self.waitReason, json::kOmitEmpty);
    v("id", self.id);
    v("scope", self.scope);
    v("deadline_ms", self.deadlineMs);
    v("created_ms", self.createdMs);
    v("phase", self.phase);
    v("members", self.members);
    v("opinions", self.opinions);
    v("passthrough", self.passthrough, json::kOmitEmpty);
  }
  friend bool operator==(const LocalBatch&, const LocalBatch&) = default;
};

// One held task.
struct ReceivedTask {
  // The handoff as accepted. Its message is held only when the task has a route proof;
  // otherwise it is empty here and loadReceivedTask reads it back from the received history.
  protocol::Task task;
  std::string batchId;
  bool received = false;                            // the receipt was acknowledged to the service
  bool finished = false;                            // the result was settled
  std::optional<notify::NotificationEvent> notice;  // built at enqueue time
  bool confirmedSelfReply = false;  // the task turned out to be the agent's own reply
  bool noticeProjected = false;     // `notice` was written into the notification journal

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("task", self.task);
    v("batch_id", self.batchId);
    v("received", self.received);
    v("finished", self.finished);
    v("notice", self.notice, json::kOmitEmpty);
    v("confirmed_self_reply", self.confirmedSelfReply, json::kOmitEmpty);
    v("notice_projected", self.noticeProjected, json::kOmitEmpty);
  }
  friend bool operator==(const ReceivedTask&, const ReceivedTask&) = default;
};

// The whole content of the store's file. Nothing is ever removed from it.
struct BatchDisk {
  std::int64_t version = 1;
  storage::TrackedMap<LocalBatch> batches;  // batch id → batch
  storage::TrackedMap<ReceivedTask> tasks;  // task id → held task
  storage::TrackedMap<OpinionRef> latest;   // opinion key → last accepted occurrence

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("version", self.version);
    v("batches", self.batches);
    v("tasks", self.tasks);
    v("latest", self.latest);
  }
  friend bool operator==(const BatchDisk&, const BatchDisk&) = default;
};

}  // namespace bridge::batches
