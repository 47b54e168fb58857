#pragma once

// One review job: its item and message, its acknowledgement, checks and delivery into the
// agent's conversation, and its finishing report.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "website/review_records.h"
#include "worker/bridge.h"

namespace bridge::website {

// The text is safe to show in a summary: 1 to 100 of "_" and a-z; otherwise
// "execution_status_unavailable".
std::string safeCode(std::string_view text);
// The service no longer wants this job or report.
bool supersedingError(const Error& err);
// The message delivered to the agent for a job.
std::string reviewMessage(const ReviewItem& item, std::string_view body, std::string_view ref);

// Finishes a "running" or "ready" job in `phase` and stores its report as sequence 2, in one
// transaction; a job in any other phase is left alone.
Error finishReview(SqliteDatabase& db, std::string_view ref, std::string_view phase,
                   std::string_view status, std::string_view summary);

// The job's item, if its ids can be service path segments ("invalid_review_path"), its ref is a
// job reference and its body decodes ("invalid_review_job"). A job that fails this fails the same
// way on every pass.
Result<ReviewItem> reviewJobItem(const ReviewJob& job);

// Acknowledges, checks and delivers one job. No error: nothing more is needed from this pass.
// A job without an item (reviewJobItem) is returned its error before anything is sent or
// written. `gatewayReady` says the OpenClaw gateway passed its preflight in this worker.
Error executeReviewJob(Bridge& worker, bool& gatewayReady, const Context& ctx, SqliteDatabase& db,
                       const ReviewJob& job);

}  // namespace bridge::website
