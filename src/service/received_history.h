#pragma once

// The received history and the data-domain feed.
//
// Everything received from the collaboration service is stored in a private history file, one
// per task, before anything acts on it; outcomes are later added to the same file. Every change
// of a history file is also published as a record in the data-domain feed, a directory of small
// files that an outside reader captures and then consumes. Both live under the storage
// partition, a directory name derived from the service, the space and the device.
//
//   <state path>.history/<partition>/<Hash(task id)>.json        history file
//   <state path>.domain-feed/<partition>/<%020d ns>-<Hash>.json  feed record
//
// History files are shared: the batch store adds `batch_id` and `resolved_target`, result
// recovery adds `result`. Every writer reads the whole object, changes only its own keys and
// writes the whole object back, holding historyMutex() for the read, the write and the feed
// record of that change, so that two workers writing the same file never lose an update.

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "storage/layout.h"
#include "storage/skipped_entries.h"
#include "storage/state_file.h"

namespace bridge::service {

// A received payload with nothing to deliver, or a history entry without the message.
inline constexpr char kReceivedPayloadMissingLocally[] = "received_payload_missing_locally";
// A received payload that could not be stored in its history entry.
inline constexpr char kLocalHistoryWriteFailed[] = "local_history_write_failed";

// The process-wide lock over every read-modify-write of a history file together with the feed
// record that announces it. Any module that rewrites a history file (for example to attach its
// batch) takes it around read, publish and publishDomainRecord. It is re-entrant, so a holder
// may call saveReceived and saveHistoryResult.
std::recursive_mutex& historyMutex();

// Reads a history file as a JSON object (a map) whose `payload` is a raw value holding the exact
// text stored, so that a writer that changes its own keys carries the payload along unchanged.
// A missing file comes back as the read error, for which isNotFound holds.
Result<json::Value> readHistoryEntry(const std::string& file);

// Stores `payload` (the element exactly as the service sent it, best as a raw value) as the
// received payload of `id`. When the task's history file already exists and reads, nothing is
// written: the first stored copy stays. Any read failure other than a missing file is returned.
// With `requireContent` (the configuration's `received_ack`), a payload whose `message` and `text`
// are both empty and whose `notification` is missing or null is refused with
// "received_payload_missing_locally" (and a payload that is not an object at all likewise).
// Otherwise publishes {id, payload, received_at, version: 1}, publishes its feed record and writes
// the history line
// {"module":"history","status":"changed","history_key":"<Hash(id)>"} to standard error.
Error saveReceived(const storage::StorageLayout& layout, bool requireContent, std::string_view id,
                   const json::Value& payload);

// The same for a typed record (for example a protocol::Task).
template <class T>
Error saveReceived(const storage::StorageLayout& layout, bool requireContent, std::string_view id,
                   const T& payload) {
  return saveReceived(layout, requireContent, id, json::toValue(payload));
}

// Sets the `result` of the history file of `record.id` to `record` and publishes the file and
// its feed record; other keys of the file are kept. A task without a history file keeps none:
// nothing is written and the call succeeds. Read and publish failures are returned.
Error saveHistoryResult(const storage::StorageLayout& layout, const storage::ResultRecord& record);

// Captures the current bytes of `file` (a history file) into the data-domain feed as
// {consume_after_capture: true, observed_at: <Unix ms>, record: <the bytes>, version: 1} under
// the name "%020d-%s.json" (Unix nanoseconds, Hash of the bytes). Names are strictly
// increasing within the process, so two captures never share a name. Failures are not
// returned: they are logged as module "data-domains", status "needs_attention", error
// "domain_capture_pending".
void publishDomainRecord(const storage::StorageLayout& layout, const std::string& file);

// The pass under which history entries that are gone around are registered as skipped.
inline constexpr char kHistoryPass[] = "history";

// True when a failure to store, read or add to one task's history entry comes from that entry
// alone (its file is missing, refused or does not parse, or the held task has nothing to store):
// it fails the same way on every pass, and everything else goes on around it. A failure of the
// disk or the system is not.
bool historyEntryFault(const Error& err);

// saveHistoryResult for a worker that goes around a history entry that fails for its own data:
// true when the result was written, false when the entry was registered as skipped (said on
// module "review-journal") and is left as it is; a failure of the disk is returned. A written
// entry leaves the register.
Result<bool> saveHistoryResultAround(const storage::StorageLayout& layout,
                                     storage::SkippedEntries& skipped,
                                     const storage::ResultRecord& record);

// Registers the history entry of `taskID` as gone around for `err` (see historyEntryFault), said
// on `module` at most once a minute.
void skipHistoryEntry(storage::SkippedEntries& skipped, const storage::StorageLayout& layout,
                      std::string_view module, std::string_view taskID, const Error& err);

}  // namespace bridge::service
