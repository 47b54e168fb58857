// Performing a resolution request on the executor's thread (confirmResolution).

#include "desktop/resolution.h"
#include "desktop/relationship_deletion.h"
#include "review/completion.h"

namespace bridge::desktop {

// For "delete-relationship" the task field carries the binding id. Every other action goes to
// resolveQueuedBatch.
void confirmResolution(Bridge& bridge, const Context& ctx, const ResolutionRequest& request) {
  Error result;
  if (request.action == "delete-relationship") {
    result = deleteRelationship(bridge, request.task);
  } else {
    review::Resolution resolved =
        review::resolveQueuedBatch(bridge, ctx, request.task, request.action);
    result = resolved.error;
    // A request that nothing handled and that raised no error becomes a named error, so the reply
    // always says why nothing was done.
    if (!resolved.handled && !result)
      result = Error("no_uncertain_task_or_invalid_resolution");
  }
  request.answer->send(std::move(result));
}

}  // namespace bridge::desktop
