#pragma once

// The `-json` form of `bridge status`: one JSON object on one line, for scripts and the desktop
// client. Its keys are stable:
//
//   waits_for_user            true when the exit status is 3
//   running                   {"state": "running"|"stopped"|"unknown", "pid"?: N}
//   waiting_outcomes          [{"task_id", "batch_id", "target", "since", "waited_seconds",
//                               "ack_command", "fail_command"}]  (commands "" when the id
//                               cannot be given to `bridge resolve`)
//   held_batches              [{"batch_id", "phase", "wait_reason", "deadline_ms", "tasks"}]
//   notification_deliveries   [{"event", "task_id", "preview", "target_id", "target_name",
//                               "status", "error", "updated",
//                               "resolutions": [{"outcome", "input"}]}]
//   skipped_entries           [{"pass", "entry", "path", "code", "detail", "advice",
//                               "waits_for_user", "since"}]  (what `run` goes around, and
//                               event files that do not read)
//   counts                    {"results": {action: N}, "batches": {phase: N}, "tasks",
//                              "finished_tasks", "notification_events",
//                              "deliveries": {status: N}}
//   problems                  [{"file": "lock"|"folders"|"state"|"batches"|"notifications"|
//                               "policy"|"skipped", "code", "detail"}]
//
// Times are Unix seconds, except deadline_ms (Unix milliseconds).

#include <string>

#include "base/error.h"
#include "cli/status_report.h"

namespace bridge::cli {

Result<std::string> renderStatusJSON(const StatusReport& report);

}  // namespace bridge::cli
