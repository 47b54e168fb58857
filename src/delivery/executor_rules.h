#pragma once

// The executor's small decisions about a batch: which module reports it, whether its agent is
// paused, and how it is delivered.

#include <string>
#include <string_view>

#include "batches/batch_records.h"
#include "protocol/records.h"
#include "storage/config.h"

namespace bridge::delivery {

// The modules that report a batch without a native runtime of its own.
inline constexpr char kModuleOpenclaw[] = "openclaw";
inline constexpr char kModuleReviewJournal[] = "review-journal";

// The module name of the batch's agent in progress lines: "openclaw" for a first member without
// work context, its native runtime's name, else "review-journal".
std::string batchAgentModule(const batches::LocalBatch& batch, const batches::BatchDisk& snapshot);

// Whether configuration pauses access to the batch's agent.
bool agentAccessPaused(const storage::Config& cfg, const batches::LocalBatch& batch,
                       const batches::BatchDisk& snapshot);

// A delivery that only hands the message over, to be observed later: the hosted runtimes, and
// claude-code or codex on the desktop host.
bool nativeEnqueue(const storage::Config& cfg, const protocol::WorkContext& context);

// Preflight failures that end a batch as failed instead of holding it.
bool definitiveSessionFailure(std::string_view code);

// The batch's first member's held task, or nullptr.
const batches::ReceivedTask* firstHeldTask(const batches::LocalBatch& batch,
                                           const batches::BatchDisk& snapshot);

}  // namespace bridge::delivery
