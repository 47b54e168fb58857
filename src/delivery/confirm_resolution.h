#pragma once

// The executor's side of the desktop resolution channel: the requests the channel's server
// queues are performed here, on the executor's thread, because only that thread changes the
// batch store and the state file.

#include "delivery/result_recovery.h"
#include "desktop/resolution.h"
#include "worker/bridge.h"

namespace bridge::delivery {

// Performs one request and sends the result on its answer channel: "delete-relationship"
// deletes the relationship of the binding `task`; "ack" and "fail" resolve the uncertain batch
// of task `task` with the executor's `recovery` ("no_uncertain_task_or_invalid_resolution" when no
// held batch has that task).
void confirmResolution(Bridge& bridge, RecoveryMemo& recovery,
                       const desktop::ResolutionRequest& request);

}  // namespace bridge::delivery
