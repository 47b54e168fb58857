#pragma once

// The facts `bridge status` reports, gathered from the files a bridge keeps without taking its
// lock and without writing: whether a `run` holds the lock, the outcomes that wait for the user,
// the batches held back, the notification deliveries the user has to settle, and counts of
// everything else. A file that cannot be read is named among the problems with its error code;
// the rest is still gathered.
//
// Nothing secret is copied into the report: no token or credential, no lease token, no message
// body; free text from the files is cut to one line of at most 60 characters without control
// characters.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "storage/layout.h"
#include "storage/skipped_entries.h"

namespace bridge::cli {

// Whether a `run` holds the configuration lock: "running", "stopped", or "unknown" when the
// system could not tell (the problems say why).
struct RunningState {
  std::string state;
  std::int64_t pid = 0;  // the holder's process id when the system tells it

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("state", self.state);
    v("pid", self.pid, json::kOmitEmpty);
  }
};

// An uncertain outcome: the user inspects the conversation and settles it with `bridge resolve`.
struct WaitingOutcome {
  std::string taskId;
  std::string batchId;     // empty for a task the batch store does not hold
  std::string target;      // "owner/repo#N", or the document's provider and link
  std::int64_t since = 0;  // Unix seconds of the outcome
  std::int64_t waitedSeconds = 0;
  std::string ackCommand;  // the exact command lines; empty for an id `resolve` refuses
  std::string failCommand;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("task_id", self.taskId);
    v("batch_id", self.batchId);
    v("target", self.target);
    v("since", self.since);
    v("waited_seconds", self.waitedSeconds);
    v("ack_command", self.ackCommand);
    v("fail_command", self.failCommand);
  }
};

// A batch that is not done.
struct HeldBatch {
  std::string id;
  std::string phase;
  std::string waitReason;  // empty when the executor holds nothing back
  std::int64_t deadlineMs = 0;
  std::int64_t tasks = 0;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("batch_id", self.id);
    v("phase", self.phase);
    v("wait_reason", self.waitReason);
    v("deadline_ms", self.deadlineMs);
    v("tasks", self.tasks);
  }
};

// One way to settle a notification delivery: the outcome and the JSON input of
// `bridge notifications resolve` (given in PIVREX_NOTIFICATION_INPUT).
struct DeliveryResolution {
  std::string outcome;  // "ack", "fail" or "retry"
  std::string input;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("outcome", self.outcome);
    v("input", self.input);
  }
};

// A notification delivery that is uncertain, left running (its message may have gone out) or
// failed.
struct StuckDelivery {
  std::string event;  // the event's key
  std::string taskId;
  std::string preview;  // the event's title, at most 60 characters
  std::string targetId;
  std::string targetName;
  std::string status;
  std::string error;
  std::int64_t updated = 0;
  std::vector<DeliveryResolution> resolutions;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("event", self.event);
    v("task_id", self.taskId);
    v("preview", self.preview);
    v("target_id", self.targetId);
    v("target_name", self.targetName);
    v("status", self.status);
    v("error", self.error);
    v("updated", self.updated);
    v("resolutions", self.resolutions);
  }
};

// A file that could not be read or that `run` would refuse: "state", "batches",
// "notifications", "policy", "skipped", "folders" or "lock", the error code, and the error's text
// on one line.
struct FileProblem {
  std::string file;
  std::string code;
  std::string detail;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("file", self.file);
    v("code", self.code);
    v("detail", self.detail);
  }
};

// Everything else, counted.
struct StatusCounts {
  std::map<std::string, std::int64_t> results;  // state-file outcomes by action
  std::map<std::string, std::int64_t> batches;  // batches by phase
  std::int64_t tasks = 0;                       // tasks the batch store holds
  std::int64_t finishedTasks = 0;
  std::int64_t notificationEvents = 0;
  std::map<std::string, std::int64_t> deliveries;  // notification deliveries by status

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("results", self.results);
    v("batches", self.batches);
    v("tasks", self.tasks);
    v("finished_tasks", self.finishedTasks);
    v("notification_events", self.notificationEvents);
    v("deliveries", self.deliveries);
  }
};

struct StatusReport {
  std::string program;  // what the printed command lines run
  RunningState running;
  std::vector<WaitingOutcome> waiting;    // oldest first
  std::vector<HeldBatch> held;            // by phase: running, ready, waiting; then by creation
  std::vector<StuckDelivery> deliveries;  // journal order
  // The entries a `run` goes around because of their own data, as it last listed them.
  std::vector<storage::SkippedEntry> skipped;
  StatusCounts counts;
  std::vector<FileProblem> problems;

  // A file that may hold an outcome or a delivery waiting for the user could not be read.
  bool waitsUnknown = false;

  // The deliveries the user has to settle: uncertain or left running. A failed one is shown but
  // waits for nothing: it is sent again only when the user asks.
  std::size_t deliveriesWaiting() const {
    return static_cast<std::size_t>(
        std::count_if(deliveries.begin(), deliveries.end(),
                      [](const StuckDelivery& delivery) { return delivery.status != "failed"; }));
  }

  // Something may wait that the report cannot show: a skipped entry or a file that could not
  // be read may hold an outcome or a delivery to settle.
  bool mayWaitUnseen() const {
    return waitsUnknown ||
           std::any_of(skipped.begin(), skipped.end(),
                       [](const storage::SkippedEntry& entry) { return entry.waitsForUser; });
  }

  // Something waits for the user, or may: an uncertain outcome, a delivery to settle, or what
  // the report cannot show.
  bool waitsForUser() const {
    return !waiting.empty() || deliveriesWaiting() > 0 || mayWaitUnseen();
  }
};

// Gathers the report for the configuration at `configPath` (already read and validated, and
// absolute: the printed commands must work from any folder) whose files lie at `layout`; `now`
// is the current time in Unix seconds; `program` is the path the printed commands run.
StatusReport gatherStatus(const std::string& configPath, const storage::StorageLayout& layout,
                          std::int64_t now, const std::string& program);

// `text` quoted for a POSIX shell when it holds anything but plain characters.
std::string shellQuote(std::string_view text);

}  // namespace bridge::cli
