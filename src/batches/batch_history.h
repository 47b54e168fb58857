#pragma once

// The batch store's side of the received history: reading back a held task's full message, and
// recording in a task's history entry which batch it went into.

#include <string_view>

#include "base/error.h"
#include "batches/local_batches.h"
#include "protocol/records.h"
#include "storage/layout.h"

namespace bridge::batches {

// The task with its full message: unchanged when it has one, else the message of the payload
// in its received-history entry (read error, or "received_payload_missing_locally" when that is
// empty too).
Result<protocol::Task> loadReceivedTask(const storage::StorageLayout& layout, protocol::Task task);

// Whether the task's received-history entry reads and names its batch: its payload is stored and
// attachBatchHistory would leave it alone. No lock is needed: every writer of the entry keeps the
// keys it does not own, so a batch once named stays named. Any other answer (no entry, one that
// does not read) is false, for the writers to handle or report.
bool historyNamesBatch(const storage::StorageLayout& layout, std::string_view taskID);

// Writes `batch_id` (and, with `resolvedTargets` (handoff version 2), `resolved_target` for a
// bound task) into the task's received-history entry and announces the entry in the data-domain
// feed. An entry that already names its batch is left alone. Fails with
// "local_batch_source_missing" when `batches` is absent or does not hold the task.
Error attachBatchHistory(const LocalBatches* batches, const storage::StorageLayout& layout,
                         bool resolvedTargets, std::string_view taskID);

}  // namespace bridge::batches
