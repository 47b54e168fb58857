/*
 * Builds the plain-text status view by appending sections to one output string in a fixed order:
 * running state, the waiting heading with its outcomes, held batches, notifications to settle,
 * skipped entries, counts, and file problems. Each add helper appends to the same string that
 * renderStatusText owns. The held, delivery and skipped sections write nothing when their lists
 * are empty, while the running line, waiting heading and count lines are always written.
 * waitedText and utcText format the durations and timestamps inside these sections.
 */
#include "cli/status_text.h"

#include <cstdio>
#include <ctime>

namespace bridge::cli {

namespace {

// Pads the minor unit of waitedText, which is 0 to 59 or 0 to 23 there, so 5 becomes "05" and 12
// stays "12".
std::string twoDigits(std::int64_t value) {
  std::string out = std::to_string(value);
  if (value < 10)
    out.insert(out.begin(), '0');
  return out;
}

// The pid is shown only when positive: state "running" with pid 4321 gives "bridge: running (pid
// 4321)", and pid 0 gives just "bridge: running".
void addRunning(const RunningState& running, std::string& out) {
  out += "bridge: " + running.state;
  if (running.pid > 0)
    out += " (pid " + std::to_string(running.pid) + ")";
  out += "\n";
}

// The heading counts everything that waits: the outcomes listed under it and the notifications
// to settle listed further down.
std::string waitingHeading(const StatusReport& report) {
  // Parts are joined with ", ", so 2 outcomes and 1 delivery give "waiting for you: 2 outcome(s),
  // 1 notification(s)". The unreadable-files note can stand alone even when both counts are zero.
  std::vector<std::string> parts;
  if (!report.waiting.empty())
    parts.push_back(std::to_string(report.waiting.size()) + " outcome(s)");
  if (std::size_t deliveries = report.deliveriesWaiting(); deliveries > 0)
    parts.push_back(std::to_string(deliveries) + " notification(s)");
  if (report.mayWaitUnseen())
    parts.push_back("more may wait in files that could not be read");
  if (parts.empty())
    return "waiting for you: nothing\n";
  std::string out = "waiting for you: ";
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i == 0 ? "" : ", ") + parts[i];
  return out + "\n";
}

void addWaiting(const StatusReport& report, std::string& out) {
  out += waitingHeading(report);
  // An empty batch id or target prints as "-" so the columns stay in place.
  for (const WaitingOutcome& outcome : report.waiting) {
    out += "  task " + outcome.taskId;
    out += "  batch " + (outcome.batchId.empty() ? std::string("-") : outcome.batchId);
    out += "  target " + (outcome.target.empty() ? std::string("-") : outcome.target);
    out += "  waited " + waitedText(outcome.waitedSeconds) + "\n";
    // The fail command is printed only together with a non-empty ack command.
    if (outcome.ackCommand.empty()) {
      out += "    (this id cannot be settled with bridge resolve)\n";
      continue;
    }
    out += "    ack:  " + outcome.ackCommand + "\n";
    out += "    fail: " + outcome.failCommand + "\n";
  }
}

void addHeld(const StatusReport& report, std::string& out) {
  if (report.held.empty())
    return;
  out += "held batches:\n";
  for (const HeldBatch& batch : report.held) {
    // deadlineMs is in milliseconds, which is the unit utcText expects.
    out += "  " + batch.phase + "  " + batch.id + "  " + std::to_string(batch.tasks) + " task(s)";
    if (!batch.waitReason.empty())
      out += "  reason " + batch.waitReason;
    out += "  deadline " + utcText(batch.deadlineMs) + "\n";
  }
}

void addDeliveries(const StatusReport& report, std::string& out) {
  if (report.deliveries.empty())
    return;
  out += "notifications to settle:\n";
  for (const StuckDelivery& delivery : report.deliveries) {
    out += "  " + delivery.status + "  event " + delivery.event + "  task " + delivery.taskId;
    out += "  to " + delivery.targetName + " (" + delivery.targetId + ")";
    if (!delivery.error.empty())
      out += "  error " + delivery.error;
    // The preview goes on its own indented line, wrapped in double quotes.
    out += "\n    \"" + delivery.preview + "\"\n";
    // Each resolution becomes a command line the user can copy: the input is passed in
    // PIVREX_NOTIFICATION_INPUT, and both the input and the program are shell-quoted.
    for (const DeliveryResolution& resolution : delivery.resolutions) {
      out += "    " + resolution.outcome +
             ": PIVREX_NOTIFICATION_INPUT=" + shellQuote(resolution.input) + " " +
             shellQuote(report.program) + " notifications resolve\n";
    }
  }
}

void addSkipped(const StatusReport& report, std::string& out) {
  if (report.skipped.empty())
    return;
  out += "skipped entries:\n";
  for (const storage::SkippedEntry& entry : report.skipped) {
    out += "  " + entry.pass + "  " + entry.entry + "  " + entry.code + "  since " +
           utcText(entry.since * 1000) + "\n";
    out += "    " + entry.path + "\n";
    if (!entry.advice.empty())
      out += "    " + entry.advice + "\n";
  }
}

std::string countList(const std::map<std::string, std::int64_t>& counts) {
  if (counts.empty())
    return "none";
  std::string out;
  // std::map yields names in key order and an empty name prints as "-", so {"":2,"ok":3} gives "-
  // 2, ok 3".
  for (const auto& [name, count] : counts) {
    if (!out.empty())
      out += ", ";
    out += name.empty() ? std::string("-") : name;
    out += " ";
    out += std::to_string(count);
  }
  return out;
}

void addCounts(const StatusCounts& counts, std::string& out) {
  out += "outcomes: " + countList(counts.results) + "\n";
  out += "batches: " + countList(counts.batches) + "\n";
  out += "tasks: " + std::to_string(counts.tasks) + " held, " +
         std::to_string(counts.finishedTasks) + " finished\n";
  out += "notifications: " + std::to_string(counts.notificationEvents) + " event(s); deliveries " +
         countList(counts.deliveries) + "\n";
}

void addProblems(const StatusReport& report, std::string& out) {
  for (const FileProblem& problem : report.problems)
    out += "problem: " + problem.file + " " + problem.code + " (" + problem.detail + ")\n";
}

}  // namespace

// Each branch keeps two units and drops the rest: 3725 gives 3725/3600 = 1 and 125/60 = 2, so
// "1h02m". Negative values fall into the first branch.
std::string waitedText(std::int64_t seconds) {
  if (seconds < 60)
    return std::to_string(seconds) + "s";
  if (seconds < 3600)
    return std::to_string(seconds / 60) + "m" + twoDigits(seconds % 60) + "s";
  if (seconds < 86400)
    return std::to_string(seconds / 3600) + "h" + twoDigits(seconds % 3600 / 60) + "m";
  return std::to_string(seconds / 86400) + "d" + twoDigits(seconds % 86400 / 3600) + "h";
}

std::string utcText(std::int64_t unixMs) {
  // Integer division truncates, so 1500 ms becomes second 1.
  std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
  std::tm parts{};
  // When the time cannot be broken down, the raw millisecond number is returned instead.
  if (::gmtime_r(&seconds, &parts) == nullptr)
    return std::to_string(unixMs);
  // The formatted text is 20 characters for a four-digit year, which fits in 32 bytes.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string renderStatusText(const StatusReport& report) {
  // The calls below fix the order in which the sections appear.
  std::string out;
  addRunning(report.running, out);
  addWaiting(report, out);
  addHeld(report, out);
  addDeliveries(report, out);
  addSkipped(report, out);
  addCounts(report.counts, out);
  addProblems(report, out);
  return out;
}

}  // namespace bridge::cli
