#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace bridge::cli {

// `bridge desktop-register -repo R -pr N -session S -service O -space P [-agent A]
// [-head-sha H] [-socket path]`: registers a delivered pull request with the desktop client
// (the socket defaults to <configDir>/Pivrex/agent.sock) and prints one line when it accepted.
// The configuration is not read.
Error runDesktopRegister(const std::string& configDir, const std::vector<std::string>& args);

}  // namespace bridge::cli
