#pragma once

// The configuration queries of the desktop client: the bot's groups, a person, the bot itself.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "notify/delivery.h"

namespace bridge::notify {

// A query of the desktop client ("lookup", "verify", anything else lists groups) for the
// input's target; the result is the object the command prints.
Result<json::Value> queryNotifications(const Context& ctx, const NotificationChannel& channel,
                                       std::string_view action, const NotificationCommand& input);

}  // namespace bridge::notify
