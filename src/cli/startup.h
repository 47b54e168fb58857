#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/signals.h"

namespace bridge::cli {

// The commands that read the configuration (run, resolve, check-session, the retired ones and
// unknown ones): read and validate the configuration, take the lock for `run` and `resolve`,
// load the state file, let SIGINT and SIGTERM cancel the process-wide context, then dispatch.
Error runConfiguredCommand(Invocation& invocation, const std::string& configPath,
                           const std::string& command, const std::vector<std::string>& args);

}  // namespace bridge::cli
