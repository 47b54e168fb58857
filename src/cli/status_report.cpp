#include "cli/status_report.h"

#include <algorithm>
#include <array>

#include "base/event_log.h"
#include "base/platform.h"
#include "base/private_files.h"
#include "notify/delivery.h"
#include "notify/events.h"
#include "notify/journal.h"
#include "storage/state_file.h"
#include "storage/state_summary.h"
#include "store/batch_summary.h"

namespace bridge::cli {

namespace {

constexpr std::size_t kPreviewLength = 60;

bool plainCode(std::string_view code) {
  if (code.size() < 2 || code.size() > 101 || code.front() < 'a' || code.front() > 'z')
    return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A file's problem: the error's code when it is a plain code ("file_not_found" for a missing
// file, "file_unreadable" for another system error), and its text as one line.
FileProblem problemOf(const char* file, const Error& error) {
  std::string code;
  if (isNotFound(error))
    code = "file_not_found";
  else if (plainCode(error.code()))
    code = std::string(error.code());
  else
    code = "file_unreadable";
  return FileProblem{file, code, notify::line(error.text(), 200)};
}

// One line of at most 60 characters, without white space left at its end by the cut.
std::string preview(std::string_view text) {
  std::string out = notify::line(text, kPreviewLength);
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

bool plainShellCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
}

// The target of a held task: repository and pull request, else the document's provider and
// link (only an https link without user information is shown).
std::string targetOf(const store::TaskTargetSummary& task) {
  if (!task.repo.empty() && task.prNumber > 0)
    return notify::line(task.repo, kPreviewLength) + "#" + std::to_string(task.prNumber);
  if (task.object) {
    std::string link = notify::noticeLink(task.object->url);
    std::string provider = notify::line(task.object->provider, 20);
    return link.empty() ? provider : provider + " " + link;
  }
  return notify::line(task.repo, kPreviewLength);
}

std::string resolveCommand(const std::string& configPath, const std::string& task,
                           const char* action) {
  return "bridge -config " + shellQuote(configPath) + " resolve -task " + task + " -action " +
         action;
}

void readRunning(const std::string& configPath, StatusReport& report) {
  Result<LockHolder> holder = exclusiveLockHolder(configPath + ".lock");
  if (!holder) {
    report.running.state = "unknown";
    report.problems.push_back(problemOf("lock", holder.error()));
    return;
  }
  report.running.state = holder->held ? "running" : "stopped";
  report.running.pid = holder->pid;
}

void addWaiting(const std::string& configPath, const storage::StateSummary& state,
                const store::BatchStoreSummary& batches, std::int64_t now, StatusReport& report) {
  for (const auto& [id, result] : state.results) {
    if (result.action != storage::kActionUncertain)
      continue;
    WaitingOutcome outcome;
    outcome.taskId = notify::line(id, 200);
    outcome.since = result.updated;
    outcome.waitedSeconds = std::max<std::int64_t>(0, now - result.updated);
    if (auto held = batches.tasks.find(id); held != batches.tasks.end()) {
      outcome.batchId = notify::line(held->second.batchId, 64);
      outcome.target = targetOf(held->second.task);
    }
    // `resolve` refuses anything but a plain identifier; no command is made from another id.
    if (plainIdentifier(id)) {
      outcome.ackCommand = resolveCommand(configPath, id, storage::kActionAck);
      outcome.failCommand = resolveCommand(configPath, id, storage::kActionFail);
    }
    report.waiting.push_back(std::move(outcome));
  }
  std::stable_sort(report.waiting.begin(), report.waiting.end(),
                   [](const auto& a, const auto& b) { return a.since < b.since; });
}

int phaseRank(const std::string& phase) {
  constexpr std::array<std::string_view, 3> order{store::kPhaseRunning, store::kPhaseReady,
                                                  store::kPhaseWaiting};
  auto found = std::find(order.begin(), order.end(), phase);
  return static_cast<int>(found - order.begin());
}

void addBatches(const store::BatchStoreSummary& batches, StatusReport& report) {
  std::vector<std::pair<std::int64_t, HeldBatch>> held;
  for (const auto& [id, batch] : batches.batches) {
    ++report.counts.batches[batch.phase];
    if (batch.phase == store::kPhaseDone)
      continue;
    held.push_back({batch.createdMs,
                    HeldBatch{id, batch.phase, notify::line(batch.waitReason, kPreviewLength),
                              batch.deadlineMs, static_cast<std::int64_t>(batch.members.size())}});
  }
  std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
    int rankA = phaseRank(a.second.phase), rankB = phaseRank(b.second.phase);
    return rankA != rankB ? rankA < rankB : a.first < b.first;
  });
  for (auto& entry : held)
    report.held.push_back(std::move(entry.second));
  for (const auto& [id, task] : batches.tasks) {
    ++report.counts.tasks;
    report.counts.finishedTasks += task.finished ? 1 : 0;
  }
}

std::vector<DeliveryResolution> resolutionsOf(const std::string& dir, const std::string& event,
                                              const notify::NotificationDelivery& delivery) {
  std::vector<const char*> outcomes;
  if (delivery.status == notify::kFailed)
    outcomes = {"retry"};
  else
    outcomes = {"ack", "fail"};
  std::vector<DeliveryResolution> out;
  for (const char* outcome : outcomes) {
    // The input of `bridge notifications resolve`: settling reads only the journal, the event
    // and the target's id, so nothing else of the target (and no credential) is given.
    notify::NotificationCommand command;
    command.dir = dir;
    command.event = event;
    command.outcome = outcome;
    command.target.id = delivery.target.id;
    Result<std::string> input = json::writeTyped(command, false);
    if (input)
      out.push_back({outcome, std::move(*input)});
  }
  return out;
}

void addJournal(const std::vector<notify::JournalEntry>& entries, const std::string& dir,
                StatusReport& report) {
  for (const notify::JournalEntry& entry : entries) {
    const notify::NotificationEvent& event = entry.event;
    ++report.counts.notificationEvents;
    for (const notify::NotificationDelivery& delivery : event.deliveries) {
      ++report.counts.deliveries[delivery.status];
      if (delivery.status != notify::kUncertain && delivery.status != notify::kFailed)
        continue;
      StuckDelivery stuck;
      stuck.event = event.key;
      stuck.taskId = notify::line(event.taskId, 200);
      stuck.preview = preview(event.title);
      stuck.targetId = notify::line(delivery.target.id, 200);
      stuck.targetName = notify::line(delivery.target.name, kPreviewLength);
      stuck.status = delivery.status;
      stuck.error = notify::line(delivery.error, 100);
      stuck.updated = delivery.updated;
      stuck.resolutions = resolutionsOf(dir, event.key, delivery);
      report.deliveries.push_back(std::move(stuck));
    }
  }
}

}  // namespace

std::string shellQuote(std::string_view text) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), plainShellCharacter))
    return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

StatusReport gatherStatus(const std::string& configPath, const storage::StorageLayout& layout,
                          std::int64_t now) {
  StatusReport report;
  readRunning(configPath, report);

  storage::StateSummary state;
  if (Error err = storage::readStateSummary(configPath, state))
    report.problems.push_back(problemOf("state", err));
  for (const auto& [id, result] : state.results)
    ++report.counts.results[result.action];

  store::BatchStoreSummary batches;
  if (Result<store::BatchStoreSummary> read = store::readBatchStoreSummary(layout.batchesFile());
      read)
    batches = std::move(*read);
  else
    report.problems.push_back(problemOf("batches", read.error()));

  addWaiting(configPath, state, batches, now, report);
  addBatches(batches, report);

  if (Result<std::vector<storage::SkippedEntry>> skipped =
          storage::readSkippedEntries(layout.skippedEntriesPath());
      skipped) {
    // The keys come from the service or a peer's store: shown on one line, cut.
    for (storage::SkippedEntry& entry : *skipped) {
      entry.entry = notify::line(entry.entry, 200);
      entry.path = notify::line(entry.path, 500);
      entry.code = notify::line(entry.code, 100);
      entry.detail = notify::line(entry.detail, 300);
      entry.advice = notify::line(entry.advice, 300);
      report.skipped.push_back(std::move(entry));
    }
  } else
    report.problems.push_back(problemOf("skipped", skipped.error()));

  const std::string dir = layout.noticesDirectory();
  // An event file that does not read is named with the rest of what is skipped; it may hold a
  // delivery the user has to settle, so the report cannot say that nothing waits.
  Result<std::vector<notify::JournalEntry>> journal =
      notify::notificationFiles(dir, [&](const std::string& path, const Error& error) {
        storage::SkippedEntry entry;
        entry.pass = "journal";
        entry.entry = notify::line(path, 500);
        entry.path = entry.entry;
        entry.code = std::string(error.code());
        entry.detail = notify::line(error.text(), 300);
        entry.advice =
            "Mend or delete the event file; until then a delivery it holds cannot be seen or "
            "settled.";
        entry.waitsForUser = true;
        report.skipped.push_back(std::move(entry));
      });
  if (journal)
    addJournal(*journal, dir, report);
  else if (!isNotFound(journal.error()))
    report.problems.push_back(problemOf("notifications", journal.error()));
  return report;
}

}  // namespace bridge::cli
