#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "storage/config.h"

namespace bridge::runtime {

// `bridge check-session <session> <agent>`: the OpenClaw gateway preflight for that session and
// agent. Prints nothing; an error is the code the command fails with.
Error checkSession(const storage::Config& cfg, const Context& ctx, std::string_view session,
                   std::string_view agent);

}  // namespace bridge::runtime
