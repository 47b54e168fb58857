#include "batches/batch_history.h"

#include "base/private_files.h"
#include "service/received_history.h"

namespace bridge::batches {

namespace {

struct HistoryPayload {
  protocol::Task payload;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("payload", self.payload);
  }
};

// Whether a history entry names its batch: the batch store's side of it is then written.
bool namesBatch(const json::Value& entry) {
  const json::Value* batch = entry.find("batch_id");
  return batch && !batch->isNull();
}

// Where a bound task of handoff version 2 is to be delivered.
json::Value resolvedTarget(const protocol::Task& task) {
  json::Value target = json::Value::map();
  target.set("agent_id", json::Value::string(task.targetAgentId));
  target.set("binding_id", json::Value::string(task.bindingId));
  target.set("object_id", json::Value::string(task.object->externalId));
  target.set("session_id", json::Value::string(task.targetSessionId));
  target.set("task_id", json::Value::string(task.id));
  target.set("version", json::Value::integer(1));
  target.set("work_context", json::toValue(task.workContext));
  return target;
}

bool hasResolvedTarget(bool resolvedTargets, const protocol::Task& task) {
  return resolvedTargets && task.bindingVersion == 1 && task.object &&
         !task.targetSessionId.empty() && !task.targetAgentId.empty();
}

}  // namespace

Result<protocol::Task> loadReceivedTask(const storage::StorageLayout& layout, protocol::Task task) {
  if (!task.message.empty())
    return task;
  HistoryPayload entry;
  if (Error err = readPrivate(layout.historyPath(task.id), entry))
    return err;
  if (entry.payload.message.empty())
    return Error("received_payload_missing_locally");
  task.message = std::move(entry.payload.message);
  return task;
}

bool historyNamesBatch(const storage::StorageLayout& layout, std::string_view taskID) {
  std::string text;
  if (readPrivateText(layout.historyPath(taskID), text))
    return false;
  // The payload need not be kept as written (readHistoryEntry's second parse): it is not
  // written back from here.
  Result<json::Value> entry = json::parse(text);
  return entry && entry->isObject() && namesBatch(*entry);
}

Error attachBatchHistory(const LocalBatches* batches, const storage::StorageLayout& layout,
                         bool resolvedTargets, std::string_view taskID) {
  // Looked up before the history lock is taken: the store's lock is never taken inside it, so
  // that a store mutation may write history without the two locks ever being taken in turn.
  // A held task's batch never changes, so the early look is as good as a later one.
  std::optional<ReceivedTask> held =
      batches ? batches->heldTask(std::string(taskID)) : std::nullopt;

  std::lock_guard lock(service::historyMutex());
  const std::string path = layout.historyPath(taskID);
  Result<json::Value> entry = service::readHistoryEntry(path);
  if (!entry)
    return entry.error();
  if (namesBatch(*entry))
    return {};
  if (!held)
    return Error(kLocalBatchSourceMissing);
  entry->set("batch_id", json::Value::string(held->batchId));
  if (hasResolvedTarget(resolvedTargets, held->task))
    entry->set("resolved_target", resolvedTarget(held->task));

  Error err = publishPrivateJSON(path, *entry, Publish::kRename);
  // A file renamed into place is announced even if flushing its directory failed: it is the
  // entry from now on, and a later call finds its batch and would not announce it again.
  if (publishLanded(err))
    service::publishDomainRecord(layout, path);
  return err;
}

}  // namespace bridge::batches
