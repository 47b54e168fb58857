#pragma once

// Every preparer ends the same way: the record it prepared becomes the task's message, in
// compact JSON, so that the agent reads the reference, its instruction and the rule together.

#include "base/error.h"
#include "base/json.h"
#include "protocol/records.h"

namespace bridge::intake {

// Replaces the task's message with the compact JSON of `prepared`; on a write error the task is
// left as it was and the error returned.
Error setPreparedMessage(protocol::Task& task, const json::Value& prepared);

}  // namespace bridge::intake
