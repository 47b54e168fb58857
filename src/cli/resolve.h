#pragma once

// `bridge resolve -task <id> -action ack|fail`: settles an uncertain outcome after the user
// inspected the original conversation, while no bridge runs (the caller holds the lock and has
// loaded the state file). A task held in the local batch store is resolved with its whole batch;
// otherwise the result of the older notification-dispatch flow in `<config>.notifications` is
// resolved and reported to the service.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "worker/bridge.h"

namespace bridge::cli {

Error runResolve(Bridge& bridge, const Context& ctx, const std::string& configPath,
                 const std::vector<std::string>& args);

}  // namespace bridge::cli
