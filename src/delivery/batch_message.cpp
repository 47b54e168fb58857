/*
 * Builds the task delivered for one local batch, starting from the held task of the batch's first
 * member. A pass-through batch reloads that task's full received message and completes it with
 * reply instructions and the batch id, or, for a Google Docs comment, with the fixed instruction.
 * Any other batch becomes a digest: the events its opinions point to are gathered in opinion order
 * into a new github_feedback_batch message. Each failure returns an error code instead of a
 * partial task.
 */
#include "delivery/batch_message.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "batches/batch_history.h"
#include "batches/enqueue.h"
#include "batches/local_batches.h"
#include "intake/original_sender.h"
#include "protocol/codes.h"
#include "replies/reply_receipts.h"

namespace bridge::delivery {

namespace {

void removeMember(json::Value& object, std::string_view key) {
  auto& members = object.members();
  // Erases every member with that key, duplicates included.
  std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
}

Result<protocol::Task> passThrough(const storage::StorageLayout& layout,
                                   const batches::LocalBatch& batch, const protocol::Task& held) {
  // The held task is reloaded because its message may be absent; a failed read passes its error
  // through.
  Result<protocol::Task> task = batches::loadReceivedTask(layout, held);
  if (!task)
    return task.error();
  Result<json::Value> message = json::parse(task->message);
  // Both a JSON array and plain text end here with the same code.
  if (!message || !message->isObject())
    return Error("invalid_reply_source");
  // Google Docs takes the fixed instruction and drops any stale reply_instruction and batch_id;
  // every other kind gets both set from this batch.
  if (task->executionKind == protocol::kKindGoogleDocsComment) {
    message->set("instruction", json::Value::string(kGoogleDocsInstruction));
    removeMember(*message, "reply_instruction");
    removeMember(*message, "batch_id");
  } else {
    message->set("reply_instruction",
                 json::Value::string(replies::replyReceiptInstructions(batch.id, *task)));
    message->set("batch_id", json::Value::string(batch.id));
  }
  Result<std::string> text = json::write(*message);
  if (!text)
    return text.error();
  task->message = std::move(*text);
  return task;
}

Result<protocol::Task> digest(const storage::Config& cfg, const storage::StorageLayout& layout,
                              const batches::LocalBatch& batch, const batches::BatchDisk& snapshot,
                              protocol::Task task) {
  json::Value events = json::Value::array();
  // Caches each task's events, so a task cited by several opinions is loaded and parsed only once.
  std::map<std::string, std::vector<json::Value>> eventsOf;  // each task's message read once
  for (const batches::OpinionRef& opinion : batch.opinions) {
    auto known = eventsOf.find(opinion.taskId);
    if (known == eventsOf.end()) {
      auto held = snapshot.tasks.find(opinion.taskId);
      if (held == snapshot.tasks.end())
        return Error(batches::kLocalBatchSourceMissing);
      Result<protocol::Task> full = batches::loadReceivedTask(layout, held->second.task);
      if (!full)
        return full.error();
      Result<batches::SourceEvents> source = batches::sourceEvents(full->message);
      // A source that cannot be parsed is reported as missing, not with its own error.
      if (!source)
        return Error(batches::kLocalBatchSourceMissing);
      known = eventsOf.emplace(opinion.taskId, std::move(source->events)).first;
    }
    // Rejects negative or out-of-range indexes: a task with one event and index 1 fails here.
    if (opinion.index < 0 || static_cast<std::size_t>(opinion.index) >= known->second.size())
      return Error(batches::kLocalBatchSourceMissing);
    events.push(known->second[static_cast<std::size_t>(opinion.index)]);
  }

  // The id changes before the sender lookup and the receipt instructions, so both see the batch
  // id.
  task.id = "batch-" + batch.id;
  std::optional<intake::OriginalSender> sender = intake::originalTaskSender(cfg, layout, task);

  // Only an object whose kind is issue gets the issue instruction; no object or a pull request
  // gets the pull request one.
  std::string instruction = task.object && task.object->kind == protocol::kObjectIssue
                                ? kIssueInstruction
                                : kPullRequestInstruction;
  instruction += replies::replyReceiptInstructions(batch.id, task);
  instruction += ' ';
  instruction += intake::senderReplyInstruction(sender);

  json::Value message = json::Value::map();
  message.set("batch_id", json::Value::string(batch.id));
  message.set("events", std::move(events));
  message.set("instruction", json::Value::string(std::move(instruction)));
  // With no known sender the field is written as JSON null.
  message.set("original_sender", sender ? json::toValue(*sender) : json::Value());
  message.set("type", json::Value::string("github_feedback_batch"));
  Result<std::string> text = json::write(message);
  if (!text)
    return text.error();
  task.message = std::move(*text);
  return task;
}

}  // namespace

Result<protocol::Task> batchMessage(const storage::Config& cfg,
                                    const storage::StorageLayout& layout,
                                    const batches::LocalBatch& batch,
                                    const batches::BatchDisk& snapshot) {
  // Checked first because front() needs at least one member.
  if (batch.members.empty())
    return Error("empty_local_batch");
  auto first = snapshot.tasks.find(batch.members.front());
  if (first == snapshot.tasks.end())
    return Error(batches::kLocalBatchSourceMissing);
  // A pass-through batch uses only its first member's task.
  if (batch.passthrough)
    return passThrough(layout, batch, first->second.task);
  return digest(cfg, layout, batch, snapshot, first->second.task);
}

}  // namespace bridge::delivery
