#pragma once

// `bridge [-config path] status [-json]`: reports what the bridge holds and what waits for the
// user (see status_report.h), as text or, with -json, as one JSON object. It reads the validated
// configuration and the files beside it, never takes the configuration lock and never writes,
// so that a `run` active or starting at the same moment is neither delayed nor refused.

#include <string>
#include <vector>

#include "base/error.h"

namespace bridge::cli {

// The exit status of a report with nothing waiting for the user, and with something waiting.
inline constexpr int kStatusNothingWaits = 0;
inline constexpr int kStatusUserWaited = 3;

// Prints the report and returns its exit status; an error prevents any report.
Result<int> runStatus(const std::string& configPath, const std::vector<std::string>& args);

}  // namespace bridge::cli
