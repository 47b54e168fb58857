#pragma once

// Sending the jobs' reports back to the collaboration service.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "website/review_pass.h"
#include "worker/bridge.h"

namespace bridge::website {

// Sends the unsent reports of the job `ref` (every job when empty) in order. A report that
// cannot be sent as it stands is told to `skips` and stays unsent with the job's later reports;
// the other jobs' reports are sent.
Error flushReviewReports(Bridge& worker, const Context& ctx, SqliteDatabase& db,
                         std::string_view ref, ReviewSkips& skips);

}  // namespace bridge::website
