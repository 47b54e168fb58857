#pragma once

#include "base/error.h"
#include "base/json.h"

namespace bridge::cli {

// Writes `value` as one compact JSON line to standard output.
Error printJSONLine(const json::Value& value);

// {"ok":true}, the answer of a command that has nothing else to say.
json::Value okObject();

}  // namespace bridge::cli
