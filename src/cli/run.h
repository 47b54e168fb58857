#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "cli/signals.h"
#include "worker/bridge.h"

namespace bridge::cli {

// The long-running bridge: checks that the configuration was upgraded, makes the drain context
// (SIGUSR1), starts the push worker, the inbox reconciler and (with `--desktop-control`) the
// resolution server on descriptor 3, then runs the review loop on the calling thread. Returns
// the loop's result: success after a drain or in maintenance, "context canceled" after SIGINT or
// SIGTERM. The workers are stopped and joined before it returns.
Error runBridge(Bridge& bridge, const Context& root, const Context& drain,
                const std::vector<std::string>& args, bool desktopChannelInherited);

}  // namespace bridge::cli
