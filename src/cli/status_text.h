#pragma once

// The text form of `bridge status`, in this order: the running state; the outcomes that wait for
// the user with the `bridge resolve` command lines for ack and fail; the held batches by phase
// with their waiting reason and deadline; the notification deliveries to settle with the
// `bridge notifications resolve` input for each choice; counts of everything else; the files
// that could not be read.

#include <cstdint>
#include <string>

#include "cli/status_report.h"

namespace bridge::cli {

std::string renderStatusText(const StatusReport& report);

// "45s", "12m05s", "3h02m", "4d07h".
std::string waitedText(std::int64_t seconds);

// Unix milliseconds as "2026-01-02T03:04:05Z".
std::string utcText(std::int64_t unixMs);

}  // namespace bridge::cli
