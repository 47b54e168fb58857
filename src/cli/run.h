#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "bridge.h"
#include "cli/signals.h"

namespace bridge::cli {

// The long-running bridge: checks that the configuration was upgraded, makes the drain context
// (SIGUSR1), starts the workers and runs until the process is cancelled or drained.
Error runBridge(Invocation& invocation, Bridge& bridge, const Context& root,
                const std::vector<std::string>& args);

}  // namespace bridge::cli
