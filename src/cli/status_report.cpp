#include "cli/status_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/event_log.h"
#include "base/platform.h"
#include "base/private_files.h"
#include "batches/batch_summary.h"
#include "notify/delivery.h"
#include "notify/event_journal.h"
#include "notify/events.h"
#include "notify/policy.h"
#include "storage/state_file.h"
#include "storage/state_summary.h"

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
std::string targetOf(const batches::TaskTargetSummary& task) {
  if (!task.repo.empty() && task.prNumber > 0)
    return notify::line(task.repo, kPreviewLength) + "#" + std::to_string(task.prNumber);
  if (task.object) {
    std::string link = notify::noticeLink(task.object->url);
    std::string provider = notify::line(task.object->provider, 20);
    return link.empty() ? provider : provider + " " + link;
  }
  return notify::line(task.repo, kPreviewLength);
}

std::string resolveCommand(const std::string& program, const std::string& configPath,
                           const std::string& task, const char* action) {
  return shellQuote(program) + " -config " + shellQuote(configPath) + " resolve -task " + task +
         " -action " + action;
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

void addWaiting(const std::string& program, const std::string& configPath,
                const storage::StateSummary& state, const batches::BatchStoreSummary& batches,
                std::int64_t now, StatusReport& report) {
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
      outcome.ackCommand = resolveCommand(program, configPath, id, storage::kActionAck);
      outcome.failCommand = resolveCommand(program, configPath, id, storage::kActionFail);
    }
    report.waiting.push_back(std::move(outcome));
  }
  std::stable_sort(report.waiting.begin(), report.waiting.end(),
                   [](const auto& a, const auto& b) { return a.since < b.since; });
}

int phaseRank(const std::string& phase) {
  constexpr std::array<std::string_view, 3> order{batches::kPhaseRunning, batches::kPhaseReady,
                                                  batches::kPhaseWaiting};
  auto found = std::find(order.begin(), order.end(), phase);
  return static_cast<int>(found - order.begin());
}

void addBatches(const batches::BatchStoreSummary& batches, StatusReport& report) {
  std::vector<std::pair<std::int64_t, HeldBatch>> held;
  for (const auto& [id, batch] : batches.batches) {
    ++report.counts.batches[batch.phase];
    if (batch.phase == batches::kPhaseDone)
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

// The input of `bridge notifications resolve`: settling reads only the journal, the event and
// the target's id, so nothing else of the target (and no credential) is given.
struct SettleTarget {
  std::string id;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("id", self.id);
  }
};
struct SettleInput {
  std::string dir;
  std::string event;
  std::string outcome;
  SettleTarget target;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("dir", self.dir);
    v("event", self.event);
    v("outcome", self.outcome);
    v("target", self.target);
  }
};

// True when the policy still holds the delivery's target: only then can a failed delivery be
// sent again.
bool targetKept(const notify::NotificationPolicy& policy,
                const notify::NotificationDelivery& delivery) {
  return std::any_of(policy.targets.begin(), policy.targets.end(), [&](const auto& target) {
    return target.id == delivery.target.id && target.key == delivery.target.key;
  });
}

std::vector<DeliveryResolution> resolutionsOf(const std::string& dir, const std::string& event,
                                              const notify::NotificationDelivery& delivery,
                                              const notify::NotificationPolicy& policy) {
  std::vector<const char*> outcomes;
  if (delivery.status != notify::kFailed)
    outcomes = {"ack", "fail"};
  else if (targetKept(policy, delivery))
    outcomes = {"retry"};
  std::vector<DeliveryResolution> out;
  for (const char* outcome : outcomes) {
    Result<std::string> input =
        json::writeTyped(SettleInput{dir, event, outcome, {delivery.target.id}}, false);
    if (input)
      out.push_back({outcome, std::move(*input)});
  }
  return out;
}

// Whether the user has a delivery in this state to look at: uncertain or left running (its
// message may have gone out), or failed (it is sent again only on request).
bool stuck(const std::string& status) {
  return status == notify::kUncertain || status == notify::kRunning || status == notify::kFailed;
}

void addJournal(const std::vector<notify::JournalEntry>& entries, const std::string& dir,
                const notify::NotificationPolicy& policy, StatusReport& report) {
  for (const notify::JournalEntry& entry : entries) {
    const notify::NotificationEvent& event = entry.event;
    ++report.counts.notificationEvents;
    for (const notify::NotificationDelivery& delivery : event.deliveries) {
      ++report.counts.deliveries[delivery.status];
      if (!stuck(delivery.status))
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
      stuck.resolutions = resolutionsOf(dir, event.key, delivery, policy);
      report.deliveries.push_back(std::move(stuck));
    }
  }
}

// What `run` refuses before it starts, named as it names it: a folder of the bridge's that is a
// link or open to others, a lock that is not a private regular file.
void addUnsafePaths(const std::string& configPath, const storage::StorageLayout& layout,
                    StatusReport& report) {
  if (Error err = layout.checkOwnFolders())
    report.problems.push_back(problemOf("folders", err));
  const std::string lock = configPath + ".lock";
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0)
    return;
  Error unsafe;
  if (S_ISLNK(st.st_mode))
    unsafe = Error(std::string(kPrivatePathUnsafe) + ": " + lock + " is a symbolic link");
  else if (!S_ISREG(st.st_mode))
    unsafe = Error(std::string(kPrivatePathUnsafe) + ": " + lock + " is not a regular file");
  else
    unsafe = refuseSharedWrite(lock, st.st_mode);
  if (unsafe)
    report.problems.push_back(problemOf("lock", unsafe));
}

// The entries `run` goes around, as it last listed them.
void addSkipped(const storage::StorageLayout& layout, StatusReport& report) {
  Result<std::vector<storage::SkippedEntry>> skipped =
      storage::readSkippedEntries(layout.skippedEntriesPath());
  if (!skipped) {
    report.problems.push_back(problemOf("skipped", skipped.error()));
    return;
  }
  // The keys come from the service or a peer's store: shown on one line, cut.
  for (storage::SkippedEntry& entry : *skipped) {
    entry.entry = notify::line(entry.entry, 200);
    entry.path = notify::line(entry.path, 500);
    entry.code = notify::line(entry.code, 100);
    entry.detail = notify::line(entry.detail, 300);
    entry.advice = notify::line(entry.advice, 300);
    report.skipped.push_back(std::move(entry));
  }
}

// An event file that does not read is named with the rest of what is skipped; it may hold a
// delivery the user has to settle, so the report cannot say that nothing waits.
void skipEventFile(const std::string& path, const Error& error, StatusReport& report) {
  storage::SkippedEntry entry;
  entry.pass = "journal";
  entry.entry = notify::line(path, 500);
  entry.path = entry.entry;
  entry.code = std::string(error.code());
  entry.detail = notify::line(error.text(), 300);
  entry.advice =
      "Mend or delete the event file; until then a delivery it holds cannot be seen or settled.";
  entry.waitsForUser = true;
  report.skipped.push_back(std::move(entry));
}

void addNotifications(const std::string& dir, StatusReport& report) {
  // `run` refuses a policy it cannot use with the same code; without one, no failed delivery
  // can be sent again.
  notify::NotificationPolicy policy;
  if (Error err = notify::readNotificationPolicy(dir, policy)) {
    const std::string code = "invalid_notification_policy";
    report.problems.push_back(
        problemOf("policy", err.is(code) ? err : Error::wrap(code + ": " + err.text(), err)));
  }
  Result<std::vector<notify::JournalEntry>> journal = notify::notificationFiles(
      dir,
      [&](const std::string& path, const Error& error) { skipEventFile(path, error, report); });
  if (journal) {
    addJournal(*journal, dir, policy, report);
  } else if (!isNotFound(journal.error())) {
    report.problems.push_back(problemOf("notifications", journal.error()));
    report.waitsUnknown = true;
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
                          std::int64_t now, const std::string& program) {
  StatusReport report;
  report.program = program;
  readRunning(configPath, report);
  addUnsafePaths(configPath, layout, report);

  storage::StateSummary state;
  if (Error err = storage::readStateSummary(configPath, state)) {
    report.problems.push_back(problemOf("state", err));
    // The outcomes that wait for the user are in this file.
    report.waitsUnknown = true;
  }
  for (const auto& [id, result] : state.results)
    ++report.counts.results[result.action];

  batches::BatchStoreSummary batches;
  if (Result<batches::BatchStoreSummary> read =
          batches::readBatchStoreSummary(layout.batchesFile());
      read)
    batches = std::move(*read);
  else
    report.problems.push_back(problemOf("batches", read.error()));

  addWaiting(program, configPath, state, batches, now, report);
  addBatches(batches, report);
  addSkipped(layout, report);
  addNotifications(layout.noticesDirectory(), report);
  return report;
}

}  // namespace bridge::cli
