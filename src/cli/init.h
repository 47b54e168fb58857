#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/signals.h"

namespace bridge::cli {

// `init`: asks for what the flags did not give, finds the OpenClaw executable, and writes a new
// validated configuration file (replacing an existing one).
Error runInit(SignalWatcher& signals, const std::string& configPath,
              const std::vector<std::string>& args);

}  // namespace bridge::cli
