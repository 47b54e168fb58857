#pragma once

// Completion of a delivered batch, and the user's resolution of an outcome the bridge cannot
// know.
//
// After a delivery every member of the batch gets a result record in the state file and the
// outcome goes into the received history; result recovery then settles the results and the
// batch is closed. An "uncertain" outcome is never settled automatically: the user inspects the
// agent's conversation and answers "ack" or "fail" for the whole batch, through the desktop
// resolution channel of a running bridge or the `resolve` command while none runs.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "batches/batch_records.h"
#include "delivery/result_recovery.h"
#include "runtime/runtime_call.h"
#include "storage/state_file.h"
#include "worker/bridge.h"

namespace bridge::delivery {

// The refusal of every resolution that cannot be applied.
using storage::kNoUncertainTask;

// The result record of one member for a batch finished with `action` ("ack", "fail" or
// "uncertain") and `outcome`, at `now` (Unix seconds).
storage::ResultRecord completionRecord(const batches::LocalBatch& batch,
                                       const batches::BatchDisk& snapshot,
                                       const std::string& member, std::string_view action,
                                       const runtime::GatewayExecution& outcome, std::int64_t now);

// Records the outcome of `batch` for every member (state file, then received history), writes
// the "uncertain"/"fail" task diagnostics, and for a known outcome runs result recovery and marks
// the batch "done" (recovery goes on from `recovery`). An "uncertain" outcome returns
// "execution_outcome_unknown" and leaves the batch "running" until the user resolves it. Records
// are stamped with `clock`'s time.
Error finishLocalBatch(Bridge& bridge, RecoveryMemo& recovery, const batches::LocalBatch& batch,
                       const batches::BatchDisk& snapshot, std::string_view action,
                       const runtime::GatewayExecution& outcome, Clock& clock = systemClock());

struct Resolution {
  bool handled = false;  // the task is held in the batch store
  Error error;
};

// Resolves every member of the batch that holds `taskID` with `action` ("ack" or "fail"), all
// or nothing: refused with kNoUncertainTask when a member has no result, a result that is
// neither "uncertain" nor already confirmed with the same action, or a different pending
// resolution. Publishes the state file (the results in memory follow the file), then runs result
// recovery. A task the store does not hold is not handled.
Resolution resolveQueuedBatch(Bridge& bridge, RecoveryMemo& recovery, const std::string& taskID,
                              const std::string& action);

// resolveQueuedBatch on the batch store of the bridge's storage partition, opened on demand
// (not handled when the store file does not exist), with recovery starting from nothing. The
// journals of the store and the state are folded into their files afterwards, unless the request
// was refused or not handled: then no file is written.
Resolution resolveLocalBatch(Bridge& bridge, const std::string& taskID, const std::string& action);

}  // namespace bridge::delivery
