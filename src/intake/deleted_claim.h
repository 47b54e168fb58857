#pragma once

// Handoffs of a deleted relationship. Once the user has deleted an artifact binding, feedback
// on it is never delivered: every task of it, queued or newly claimed, is closed with the same
// record-only "relationship_deleted" outcome.

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "protocol/records.h"
#include "storage/state_file.h"
#include "worker/bridge.h"

namespace bridge::intake {

// The outcome stored for every task closed by a deletion, at `now` (Unix seconds).
storage::ResultRecord relationshipDeletedOutcome(const std::string& taskID, std::int64_t now);

// Records a claimed handoff of a deleted relationship: stored as received, its deleted outcome
// saved into the received history, and its receipt acknowledged.
Error recordDeletedClaim(Bridge& bridge, const Context& ctx, const protocol::Task& task);

}  // namespace bridge::intake
