#pragma once

// One request to the open platform and how its answer is judged: which answers are an outcome
// that cannot be known, and which name the refused message parameter.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "notify/open_platform.h"

namespace bridge::notify {

// How the answer of a delivery request is judged. `sending` marks a message send (open outcomes
// become "feishu_delivery_outcome_unknown"), `withToken` one made with an access token.
Result<json::Value> deliveryAnswer(const OpenPlatformAnswer& answer, bool sending, bool withToken);

// One request: `body` (may be null) as JSON to `url`, with the token when not empty.
Result<json::Value> deliveryRequest(const Context& ctx, HttpClient& http, std::string method,
                                    std::string url, std::string_view token,
                                    const json::Value* body, bool sending);

// The error for answer code 230001 (a message parameter refused), naming the field when the
// answer says which.
Error notificationParameterError(const json::Value& answer);

}  // namespace bridge::notify
