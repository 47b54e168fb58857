// Adding accepted tasks to the batch store: review events, their identities and fingerprints,
// the choice of batch, and the notification of each task.

#include "batches/enqueue.h"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "batches/batch_codec.h"
#include "batches/local_batches.h"
#include "notify/events.h"
#include "protocol/codes.h"
#include "protocol/keys.h"

namespace bridge::batches {

namespace {

// How long a substantive item holds its batch open for more.
constexpr std::int64_t kHoldMs = 10'000;

std::string_view stringMember(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member && member->isString() ? std::string_view(member->text()) : std::string_view();
}

json::Value memberOrNull(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member ? *member : json::Value();
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
  for (std::string_view choice : choices) {
    if (text == choice)
      return true;
  }
  return false;
}

struct Arrival {
  const protocol::Task& task;
  const SourceEvents& events;
  const std::string& scope;
  std::chrono::system_clock::time_point at;
  std::int64_t atMs;
  const notify::NotificationPolicy* policy;
  bool received;
};

// The new items of the task's events: substantive ones whose content or version is new.
// Items whose content is known only raise the stored version.
std::vector<OpinionRef> newItems(BatchDisk& disk, const Arrival& in) {
  std::vector<OpinionRef> refs;
  if (in.task.executionKind == protocol::kKindRecord)
    return refs;
  for (std::size_t i = 0; i < in.events.events.size(); ++i) {
    const json::Value& event = in.events.events[i];
    if (!substantive(event))
      continue;
    OpinionRef ref;
    ref.taskId = in.task.id;
    ref.index = static_cast<std::int64_t>(i);
    ref.key = in.scope + "|" + opinionIdentity(event, in.task.id, i);
    ref.fingerprint = opinionFingerprint(event);
    ref.version = std::string(stringMember(event, "version"));
    const auto& latest = std::as_const(disk.latest);
    auto previous = latest.find(ref.key);
    if (previous != latest.end()) {
      const OpinionRef& known = previous->second;
      if (known.fingerprint == ref.fingerprint) {
        if (ref.version > known.version)
          disk.latest.at(ref.key).version = ref.version;
        continue;
      }
      if (!ref.version.empty() && !known.version.empty() && ref.version < known.version)
        continue;  // stale
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

Result<LocalBatch*> chooseBatch(BatchDisk& disk, const std::set<std::string>& openBatches,
                                const Arrival& in, bool hasItems) {
  if (hasItems) {
    // The first waiting batch of the scope in key order, so that the choice is reproducible.
    // Waiting batches are open: only those are looked at, read-only; only the chosen batch is
    // changed.
    for (const std::string& id : openBatches) {
      const LocalBatch& batch = std::as_const(disk.batches).at(id);
      if (batch.scope == in.scope && batch.phase == kPhaseWaiting && batch.deadlineMs > in.atMs)
        return &disk.batches.at(id);
    }
  }
  for (;;) {
    Result<std::string> id = newBatchID();
    if (!id)
      return id.error();
    LocalBatch batch;
    batch.id = *id;
    batch.scope = in.scope;
    batch.createdMs = in.atMs;
    batch.deadlineMs = in.atMs;
    batch.phase = kPhaseWaiting;
    batch.passthrough = !in.events.reviewEvents && in.task.executionKind != protocol::kKindRecord;
    auto [it, inserted] = disk.batches.emplace(*id, std::move(batch));
    if (inserted)
      return &it->second;
  }
}

// One notification per source event: a task whose key is already held shares the notice of the
// held task that has one; otherwise its own notice delivers nothing more. `sameKey` names, in
// key order, the held tasks that may share its key (from the store's index of notice keys).
void settleNotice(const BatchDisk& disk, const std::vector<std::string>& sameKey,
                  ReceivedTask& arriving) {
  const std::string wanted = notify::notificationKeyText(arriving.task);
  for (const std::string& id : sameKey) {
    const ReceivedTask& held = disk.tasks.at(id);
    if (notify::notificationKeyText(held.task) != wanted)
      continue;
    if (held.notice) {
      arriving.notice = held.notice;
      arriving.noticeProjected = held.noticeProjected;
      return;
    }
    arriving.notice->deliveries.clear();
    arriving.notice->text.clear();
    arriving.notice->taskId = held.task.id;
  }
}

Error enqueueInto(BatchDisk& disk, const std::set<std::string>& openBatches,
                  const std::vector<std::string>& sameNoticeKey, const Arrival& in) {
  auto held = disk.tasks.find(in.task.id);
  if (held != disk.tasks.end()) {
    held->second.task.leaseToken = in.task.leaseToken;
    held->second.task.leaseUntil = in.task.leaseUntil;
    return {};
  }

  std::vector<OpinionRef> refs = newItems(disk, in);
  Result<LocalBatch*> chosen = chooseBatch(disk, openBatches, in, !refs.empty());
  if (!chosen)
    return chosen.error();
  LocalBatch& batch = **chosen;
  batch.members.push_back(in.task.id);
  for (const OpinionRef& ref : refs) {
    auto same = std::find_if(batch.opinions.begin(), batch.opinions.end(),
                             [&](const OpinionRef& o) { return o.key == ref.key; });
    if (same != batch.opinions.end()) {
      *same = ref;
    } else {
      batch.opinions.push_back(ref);
    }
    disk.latest[ref.key] = ref;
  }
  if (!refs.empty())
    batch.deadlineMs = in.atMs + kHoldMs;

  ReceivedTask arriving;
  arriving.task = in.task;
  if (arriving.task.routeProof.empty())
    arriving.task.message.clear();  // read back from the received history when needed
  arriving.batchId = batch.id;
  arriving.received = in.received;
  if (in.policy) {
    std::string_view handling = batch.passthrough || !refs.empty() ? "agent" : "record";
    arriving.notice = notify::noticeFromTask(arriving.task, handling, *in.policy, in.at);
    settleNotice(disk, sameNoticeKey, arriving);
  }
  disk.tasks.emplace(in.task.id, std::move(arriving));
  return {};
}

}  // namespace

Result<SourceEvents> sourceEvents(std::string_view message) {
  // Messages come from outside; the linear parser keeps an object with many keys cheap.
  Result<json::Value> parsed = parseLargeJSON(message);
  if (!parsed || !parsed->isObject())
    return SourceEvents{};
  if (!oneOf(stringMember(*parsed, "type"),
             {"github_pr_event", "github_issue_event", "github_feedback_batch"})) {
    return SourceEvents{};
  }
  SourceEvents out;
  out.reviewEvents = true;
  if (const json::Value* events = parsed->find("events")) {
    if (!events->isArray())
      return Error(kInvalidReviewEvents);
    for (const json::Value& event : events->items()) {
      if (!event.isObject())
        return Error(kInvalidReviewEvents);
    }
    out.events = events->items();
  } else {
    out.events.push_back(std::move(*parsed));
  }
  return out;
}

bool substantive(const json::Value& event) {
  return oneOf(stringMember(event, "event_type"),
               {"issue_comment", "pull_request_review_comment", "pull_request_review"}) &&
         oneOf(stringMember(event, "action"), {"created", "edited", "submitted"}) &&
         !trimSpace(stringMember(event, "body")).empty();
}

std::string scalarID(const json::Value& value) {
  if (value.isString())
    return value.text();
  Result<std::string> encoded = json::write(value);
  return encoded ? *encoded : std::string();
}

std::string opinionIdentity(const json::Value& event, std::string_view taskID, std::size_t index) {
  if (const json::Value* comment = event.find("comment_id"); comment && !comment->isNull())
    return scalarID(memberOrNull(event, "event_type")) + ":" + scalarID(*comment);
  if (const json::Value* review = event.find("review_id"); review && !review->isNull())
    return "review:" + scalarID(*review);
  return std::string(taskID) + ":" + std::to_string(index);
}

std::string opinionFingerprint(const json::Value& event) {
  json::Value content =
      json::Value::array({memberOrNull(event, "body"), memberOrNull(event, "path"),
                          memberOrNull(event, "line"), memberOrNull(event, "side")});
  Result<std::string> encoded = json::write(content);
  return protocol::Hash(encoded ? *encoded : std::string());
}

std::string batchScope(const protocol::Task& task) {
  json::Value scope = json::Value::array(
      {json::Value::string(
           protocol::ObjectTargetKey(task.object, task.repo, task.repositoryId, task.prNumber)),
       json::Value::string(task.targetSessionId), json::Value::string(task.targetAgentId),
       json::Value::string(task.originId)});
  Result<std::string> encoded = json::write(scope);
  return encoded ? *encoded : std::string();
}

Result<std::string> newBatchID() {
  return randomHex(32);
}

Error LocalBatches::enqueue(protocol::Task task, std::chrono::system_clock::time_point at,
                            const notify::NotificationPolicy* policy, bool received) {
  Result<SourceEvents> events = sourceEvents(task.message);
  if (!events)
    return events.error();
  if (task.executionKind == protocol::kKindReview && !events->reviewEvents)
    return Error(kInvalidReviewEvents);
  std::string scope = batchScope(task);
  Arrival arrival{
      task,
      *events,
      scope,
      at,
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(),
      policy,
      received};
  // The mutation runs under the store's lock, and the indexes change only once it has returned.
  Error err = update([&](BatchDisk& disk) {
    return enqueueInto(disk, open_.batches, heldWithNoticeKeyOf(task), arrival);
  });
  if (!err)
    signalWake(wake);
  return err;
}

}  // namespace bridge::batches
