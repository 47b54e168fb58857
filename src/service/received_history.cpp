#include "service/received_history.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "base/clock.h"
#include "base/event_log.h"
#include "base/private_files.h"
#include "protocol/keys.h"

namespace bridge::service {

namespace {

// The members of a received payload that say it carries something to deliver.
struct PayloadContent {
  std::string message;
  std::string text;
  json::Value notification;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("message", self.message);
    v("text", self.text);
    v("notification", self.notification);
  }
};

bool carriesContent(const json::Value& payload) {
  Result<std::string> encoded = json::write(payload);
  if (!encoded)
    return false;
  PayloadContent content;
  if (json::decode(*encoded, content))
    return false;
  return !content.message.empty() || !content.text.empty() || !content.notification.isNull();
}

// Sets `key` to `value`, dropping every earlier member of that name (a file written by hand may
// hold duplicates, and the reader takes the last).
void replaceMember(json::Value& object, const std::string& key, json::Value value) {
  auto& members = object.members();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const json::Member& m) { return m.key == key; }),
                members.end());
  members.push_back(json::Member{key, std::move(value)});
}

// The nanosecond stamp of the next feed record: the wall clock, but always above the previous
// stamp of this process. Two captures of the same bytes within one clock tick (macOS clocks
// tick in microseconds) would otherwise get the same name and the second would replace the
// first before the reader took it.
std::int64_t nextFeedStamp() {
  static std::mutex mutex;
  static std::int64_t last = 0;
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(systemClock().now().time_since_epoch())
          .count();
  std::lock_guard lock(mutex);
  last = std::max(now, last + 1);
  return last;
}

void writeHistoryLine(std::string_view id) {
  json::Value line = json::Value::record();
  line.set("module", json::Value::string("history"));
  line.set("status", json::Value::string("changed"));
  line.set("history_key", json::Value::string(protocol::Hash(id)));
  eventLog().writeLine(line);
}

}  // namespace

Result<json::Value> readHistoryEntry(const std::string& file) {
  std::string text;
  if (Error err = readPrivateText(file, text))
    return err;
  Result<json::Value> parsed = json::parse(text);
  // Named with its path: the parser's words alone ("json: ...") would not say which file.
  if (!parsed)
    return Error::wrap(file + ": " + parsed.error().text(), parsed.error());
  if (!parsed->isObject())
    return Error("json: history file " + file + " is not an object");
  // The payload as stored, byte for byte: parsing would sort its keys and merge duplicates.
  Result<json::Value> shallow = json::parseShallow(text);
  if (!shallow)
    return shallow.error();
  if (const json::Value* payload = shallow->find("payload"))
    parsed->set("payload", *payload);
  return parsed;
}

std::recursive_mutex& historyMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

Error saveReceived(const storage::StorageLayout& layout, bool requireContent, std::string_view id,
                   const json::Value& payload) {
  std::string file = layout.historyPath(id);
  std::lock_guard lock(historyMutex());

  Result<json::Value> existing = readHistoryEntry(file);
  if (existing)
    return {};  // the first stored copy stays
  if (!isNotFound(existing.error()))
    return existing.error();

  if (requireContent && !carriesContent(payload))
    return Error(kReceivedPayloadMissingLocally);

  json::Value entry = json::Value::map();
  entry.set("id", json::Value::string(std::string(id)));
  entry.set("payload", payload);
  entry.set("received_at", json::Value::integer(systemClock().unixSeconds()));
  entry.set("version", json::Value::integer(1));
  if (Error err = publishPrivateJSON(file, entry, Publish::kRename))
    return err;

  publishDomainRecord(layout, file);
  writeHistoryLine(id);
  return {};
}

Error saveHistoryResult(const storage::StorageLayout& layout, const storage::ResultRecord& record) {
  std::string file = layout.historyPath(record.id);
  std::lock_guard lock(historyMutex());

  Result<json::Value> existing = readHistoryEntry(file);
  if (!existing)
    return isNotFound(existing.error()) ? Error() : existing.error();

  json::Value entry = std::move(*existing);
  replaceMember(entry, "result", json::toValue(record));
  if (Error err = publishPrivateJSON(file, entry, Publish::kRename))
    return err;

  publishDomainRecord(layout, file);
  return {};
}

void publishDomainRecord(const storage::StorageLayout& layout, const std::string& file) {
  std::lock_guard lock(historyMutex());

  std::string bytes;
  Error err = readPrivateText(file, bytes);
  if (!err) {
    char stamp[24];
    std::snprintf(stamp, sizeof stamp, "%020" PRId64, nextFeedStamp());
    std::string path =
        layout.domainFeedDirectory() + "/" + stamp + "-" + protocol::Hash(bytes) + ".json";

    json::Value record = json::Value::map();
    record.set("consume_after_capture", json::Value::boolean(true));
    record.set("observed_at", json::Value::integer(systemClock().unixMillis()));
    record.set("record", json::Value::raw(std::move(bytes)));
    record.set("version", json::Value::integer(1));
    err = publishPrivateJSON(path, record, Publish::kRename);
  }
  if (err)
    emit("data-domains", "needs_attention", Error("domain_capture_pending"));
}

bool historyEntryFault(const Error& err) {
  return err.is(kReceivedPayloadMissingLocally) || concernsFileAlone(err);
}

void skipHistoryEntry(storage::SkippedEntries& skipped, const storage::StorageLayout& layout,
                      std::string_view module, std::string_view taskID, const Error& err) {
  // A parse failure's text starts with the file's path: the line gets the system's code for a
  // history entry that cannot be written.
  const Error coded =
      wellFormedCode(err.code())
          ? err
          : Error::wrap(std::string(kLocalHistoryWriteFailed) + ": " + err.text(), err);
  const char* advice =
      err.is(kReceivedPayloadMissingLocally)
          ? "The handoff holds no message to store: it waits until the service sends it with one."
          : "Restore the file from a backup, or delete it: the bridge then writes it again from "
            "what it still holds.";
  skipped.skip(
      module, kHistoryPass,
      storage::EntryProblem{std::string(taskID), layout.historyPath(taskID), coded, advice, false});
}

Result<bool> saveHistoryResultAround(const storage::StorageLayout& layout,
                                     storage::SkippedEntries& skipped,
                                     const storage::ResultRecord& record) {
  Error err = saveHistoryResult(layout, record);
  if (err && !historyEntryFault(err))
    return err;
  if (err) {
    skipHistoryEntry(skipped, layout, "review-journal", record.id, err);
    return false;
  }
  skipped.clear(kHistoryPass, record.id);
  return true;
}

}  // namespace bridge::service
