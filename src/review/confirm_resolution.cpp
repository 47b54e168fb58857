/*
 * Answers a desktop resolution request. delete-relationship goes to desktop::deleteRelationship
 * and every other action to resolveQueuedBatch, and the outcome is sent back through the request's
 * answer.
 */
#include "review/confirm_resolution.h"

#include "desktop/relationship_deletion.h"
#include "review/completion.h"

namespace bridge::review {

void confirmResolution(Bridge& bridge, const Context& ctx,
                       const desktop::ResolutionRequest& request) {
  Error result;
  if (request.action == "delete-relationship") {
    result = desktop::deleteRelationship(bridge, request.task);
  } else {
    Resolution resolved = resolveQueuedBatch(bridge, ctx, request.task, request.action);
    result = resolved.error;
    // Unhandled with no error becomes an error, so the requester does not see success.
    if (!resolved.handled && !result)
      result = Error("no_uncertain_task_or_invalid_resolution");
  }
  request.answer->send(std::move(result));
}

}  // namespace bridge::review
