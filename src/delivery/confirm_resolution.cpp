/*
 * Performs one desktop resolution request: either deletes a binding's relationship or resolves a
 * held uncertain batch, then sends the resulting error back on the request's answer channel.
 */
#include "delivery/confirm_resolution.h"

#include "delivery/completion.h"
#include "desktop/relationship_deletion.h"

namespace bridge::delivery {

void confirmResolution(Bridge& bridge, RecoveryMemo& recovery,
                       const desktop::ResolutionRequest& request) {
  Error result;
  if (request.action == "delete-relationship") {
    result = desktop::deleteRelationship(bridge, request.task);
  } else {
    Resolution resolved = resolveQueuedBatch(bridge, recovery, request.task, request.action);
    result = resolved.error;
    // An unhandled resolution without its own error still answers with an error, so the requester
    // learns that nothing was resolved.
    if (!resolved.handled && !result)
      result = Error("no_uncertain_task_or_invalid_resolution");
  }
  request.answer->send(std::move(result));
}

}  // namespace bridge::delivery
