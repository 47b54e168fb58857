#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/signals.h"

namespace bridge::cli {

// `bridge notifications <action>`: delivers the notification journal ("pump"), settles a
// delivery ("resolve"), sends a test message ("test") or answers a configuration query
// ("groups", "lookup", "verify"). The input is the JSON record in PIVREX_NOTIFICATION_INPUT.
// Failures are returned as their journal codes.
Error runNotifications(SignalWatcher& signals, const std::vector<std::string>& args);

}  // namespace bridge::cli
