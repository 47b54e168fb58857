/*
 * Closes a claimed handoff of a deleted relationship without delivering it. The task is saved as
 * received, a record-only "relationship_deleted" outcome goes into the history, and only then is
 * the receipt acknowledged.
 */
#include "intake/deleted_claim.h"

#include "base/clock.h"
#include "intake/artifact_bindings.h"
#include "intake/handoff.h"
#include "service/received_history.h"

namespace bridge::intake {

storage::ResultRecord relationshipDeletedOutcome(const std::string& taskID, std::int64_t now) {
  // The same code fills both the skip reason and the error. The record is marked confirmed with an
  // acknowledge action.
  storage::ResultRecord r;
  r.skipReason = kRelationshipDeleted;
  r.recordOnly = true;
  r.error = kRelationshipDeleted;
  r.id = taskID;
  r.action = storage::kActionAck;
  r.updated = now;
  r.confirmed = true;
  return r;
}

Error recordDeletedClaim(Bridge& bridge, const Context& ctx, const protocol::Task& task) {
  // Each step returns on its first error. A failed save therefore leaves the receipt
  // unacknowledged.
  if (Error err = service::saveReceived(bridge.layout, bridge.cfg.received_ack, task.id, task))
    return err;
  if (Error err = service::saveHistoryResult(
          bridge.layout, relationshipDeletedOutcome(task.id, systemClock().unixSeconds())))
    return err;
  return acknowledgeReceived(bridge.service, bridge.run, ctx, task.id);
}

}  // namespace bridge::intake
