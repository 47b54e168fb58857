#pragma once

// Relationship deletion. When the user deletes an artifact binding, the desktop client records
// the revocation in its binding store and tells the bridge, which then closes every queued,
// not yet started batch of that binding as done with a "relationship_deleted" outcome, so that
// its feedback is never delivered. A handoff claimed for a revoked binding is recorded the same
// way and acknowledged instead of being delivered.

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "protocol/records.h"
#include "storage/state_file.h"
#include "worker/bridge.h"

namespace bridge::desktop {

// Closes the queued batches of `binding`. Fails with "relationship_delete_not_fenced" unless the
// binding store lists the binding as revoked for this device (store errors pass through). Opens
// the batch store when the record has none (no store file: nothing to close). Every waiting or
// ready batch with a member of the binding and no started member is closed: its members that
// have no confirmed result get the deleted outcome in the state file, every member's result goes
// into the received history, and the batch becomes "done" with its tasks finished. When any such
// batch also holds a task of another binding, nothing is changed and the error is
// "relationship_batch_mismatch".
Error deleteRelationship(Bridge& bridge, const std::string& binding);

// `bridge delete-relationship <binding> <device> <partition>` while no bridge runs: binding of
// 32 and partition of 64 hexadecimal digits (either case; the partition is used in lower case),
// device ^[A-Za-z0-9_-]{1,128}$, else "invalid_relationship_request"; the configuration lock
// ("bridge_already_running" when held); the state file beside the configuration (version 1 only,
// "unsupported_data_version"). The configuration itself is not read.
Error deleteRelationshipOffline(const std::string& configPath, const std::string& binding,
                                const std::string& device, const std::string& partition);

}  // namespace bridge::desktop
