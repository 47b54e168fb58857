#include "intake/github_signals.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "base/event_log.h"
#include "base/private_files.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "batches/batch_history.h"
#include "batches/enqueue.h"
#include "batches/local_batches.h"
#include "intake/artifact_bindings.h"
#include "intake/artifact_identity.h"
#include "intake/handoff.h"
#include "protocol/codes.h"
#include "protocol/keys.h"
#include "service/received_history.h"

namespace bridge::intake {

namespace {

struct SignalRow {
  // The id as the store keeps it, bound back unchanged to mark this very row; the store's own
  // schema may keep it as a blob or an integer.
  SqliteValue key;
  std::string id;  // its text form, as the payload's id and the task id
  std::optional<std::string> payload;
};

constexpr char kSignalsPass[] = "signals";
constexpr char kSignalNotMarked[] = "signal_not_marked";

// The store's file must be a regular file of its owner alone. Sets `missing` for a store that
// does not exist.
Error checkSignalStore(const std::string& path, bool& missing) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    missing = errno == ENOENT;
    return missing ? Error() : Error(kSignalStorageUnavailable);
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0)
    return Error(kSignalStorageUnavailable);
  return {};
}

// Makes this worker the one process that routes the store's signals, unless another holds that
// role. The lock is kept from the first pass that takes it until the worker ends, rather than
// taken per pass: a signal routed here whose mark did not land stays pending, and only this
// process's batch store knows it is held already; handing the store to another process between
// passes would route it once more there. A kill of this process releases the lock with it.
Result<bool> holdSignalStore(const storage::StorageLayout& layout, SignalStoreHold& hold) {
  const std::string path = layout.signalStoreLockPath();
  if (hold.lock && hold.lock->stillAt(path))
    return true;
  // Not held yet, or its file was removed or replaced since: whoever locks the file now at the
  // path is the holder.
  hold.lock.reset();
  Result<storage::LockFile> taken =
      storage::LockFile::acquire(path, kSignalStorageInUse, storage::LockFile::Links::kRefuse);
  if (!taken && !taken.error().is(kSignalStorageInUse))
    return taken.error();
  if (!taken) {
    if (!hold.inUseTold) {
      emit("review-inbox", "needs_attention",
           Error(std::string(kSignalStorageInUse) + ": another bridge routes the signals of " +
                 layout.signalStorePath()));
      hold.inUseTold = true;
    }
    return false;
  }
  // A file replaced between its open and its lock guards nothing: the next pass tries again.
  if (!taken->stillAt(path))
    return false;
  hold.lock.emplace(std::move(*taken));
  if (hold.inUseTold) {
    emit("review-inbox", "healthy");
    hold.inUseTold = false;
  }
  return true;
}

Result<std::vector<SignalRow>> pendingSignals(SqliteDatabase& db) {
  Result<SqliteStatement> select = db.prepare(kPendingSignalsQuery);
  if (!select)
    return select.error();
  if (Error err = select->bindAll(kGithubSignalConsumer))
    return err;
  std::vector<SignalRow> rows;
  for (;;) {
    Result<bool> row = select->step();
    if (!row)
      return row.error();
    if (!*row)
      return rows;
    rows.push_back(SignalRow{select->columnValue(0), select->columnText(0).value_or(""),
                             select->columnText(1)});
  }
}

// Whether the row is still among the pending signals after its mark changed nothing. A row
// settled or removed by the desktop client in the meantime is not; one whose mark cannot reach
// it (a trigger that drops the update, a collation that the join applies and the update does
// not) is, and would come back on every pass.
Result<bool> stillPending(SqliteDatabase& db, const SignalRow& row) {
  Result<std::vector<SignalRow>> rows = pendingSignals(db);
  if (!rows)
    return rows.error();
  for (const SignalRow& pending : *rows) {
    if (pending.key == row.key)
      return true;
  }
  return false;
}

// Marks the row that was read. Returns false for a row the mark leaves pending.
Result<bool> markSignal(SqliteDatabase& db, const SignalRow& row, std::string_view status) {
  Result<SqliteStatement> update = db.prepare(kMarkSignalStatement);
  if (!update)
    return update.error();
  if (Error err = update->bindAll(status, row.key, kGithubSignalConsumer))
    return err;
  Result<bool> done = update->step();
  if (!done)
    return done.error();
  if (db.changes() > 0)
    return true;
  Result<bool> pending = stillPending(db, row);
  if (!pending)
    return pending.error();
  return !*pending;
}

// A row its mark cannot settle stays pending and takes one of the pass's places on every pass:
// the user hears of it, and of the signals it may hold back.
void reportUnmarked(Bridge& bridge, const SignalRow& row, std::string_view status) {
  const std::string entry = quoteText(row.id);
  bridge.skipped->skip(
      "review-inbox", kSignalsPass,
      storage::EntryProblem{
          entry, bridge.layout.signalStorePath(),
          Error(std::string(kSignalNotMarked) + ": signal " + entry + " stays pending after " +
                "it was marked " + std::string(status)),
          "The signal store does not take the bridge's mark for this row; while such rows fill "
          "the pass, later signals wait. Settle or remove the row in the desktop client.",
          false});
}

// "sent", "failed", or the error that leaves the signal pending.
Result<std::string_view> settle(const Bridge& bridge, const SignalRow& row) {
  // A row without a payload can never be routed: it is marked failed rather than ending the
  // pass, where it would stay pending and stop every signal after it on every pass.
  if (!row.payload)
    return std::string_view("failed");
  GithubSignal signal;
  if (json::decode(*row.payload, signal) || signal.id != row.id)
    return std::string_view("failed");
  Error err = routeGithubSignal(bridge, signal);
  if (!err)
    return std::string_view("sent");
  if (taskValidationError(err.text()) || err.is(kRelationshipDeleted))
    return std::string_view("failed");
  return err;
}

// A positive decimal 64-bit integer, digits only.
std::optional<std::int64_t> positiveDecimal(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() < '0' || text.front() > '9' || ec != std::errc() ||
      end != text.data() + text.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

bool validSignalIdentity(const GithubSignal& signal) {
  return !signal.sourceEventId.empty() &&
         signal.id == protocol::Hash("github:" + signal.sourceEventId).substr(0, 32) &&
         validArtifactObject(signal.object) && signal.object->provider == "github" &&
         signal.number > 0 && signal.receivedAt > 0;
}

// The origin of the binding the desktop client matched for the signal's object.
Result<protocol::Origin> matchedOrigin(const storage::StorageLayout& layout,
                                       const GithubSignal& signal) {
  BindingPayload binding;
  if (Error err = readArtifactBinding(layout.statePath, signal.object->externalId, binding)) {
    if (isNotFound(err) || err.wraps(sqliteNoRows()))
      return Error(kArtifactLocalBindingMissing);
    return err;
  }
  const std::optional<protocol::Origin>& origin = binding.link.origin;
  if (!origin || origin->id != signal.localBindingId)
    return Error(kArtifactBindingMismatch);
  return *origin;
}

protocol::Task signalTask(const GithubSignal& signal, const protocol::Origin& origin,
                          std::int64_t repositoryId, const json::Value& event) {
  protocol::Task task;
  task.bindingVersion = 1;
  task.status = "received";
  task.id = signal.id;
  task.sourceEventId = signal.sourceEventId;
  task.object = signal.object;
  task.repo = signal.repository;
  task.repositoryId = repositoryId;
  task.prNumber = signal.number;
  task.message = signal.githubMessage;
  task.bindingId = origin.id;
  task.originId = origin.id;
  task.routeProof = origin.proof;
  task.createdAt = signal.receivedAt;
  // A closed artifact's events and non-substantive events are recorded, not delivered.
  task.executionKind =
      !signal.closed && batches::substantive(event) ? protocol::kKindReview : protocol::kKindRecord;
  return task;
}

Error attachHistory(const Bridge& bridge, const std::string& id) {
  return batches::attachBatchHistory(bridge.batches.get(), bridge.layout,
                                     bridge.cfg.handoff_version == 2, id);
}

// Whether the signal's received-history entry can be used: it is missing (a signal not routed
// yet) or reads. One that fails for its own data is registered as skipped and false is
// returned; any other read error ends the pass.
Result<bool> historyUsable(Bridge& bridge, const std::string& id) {
  Result<json::Value> entry = service::readHistoryEntry(bridge.layout.historyPath(id));
  if (entry || isNotFound(entry.error())) {
    bridge.skipped->clear(service::kHistoryPass, id);
    return true;
  }
  if (!service::historyEntryFault(entry.error()))
    return entry.error();
  service::skipHistoryEntry(*bridge.skipped, bridge.layout, "review-inbox", id, entry.error());
  return false;
}

}  // namespace

Error collectGithubSignals(Bridge& bridge, SignalStoreHold& hold) {
  const std::string path = bridge.layout.signalStorePath();
  bool missing = false;
  if (Error err = checkSignalStore(path, missing))
    return err;
  if (missing)
    return {};
  Result<bool> held = holdSignalStore(bridge.layout, hold);
  if (!held)
    return held.error();
  if (!*held)
    return {};
  Result<SqliteDatabase> db = SqliteDatabase::open(path, SqliteDatabase::Mode::kReadWrite);
  if (!db)
    return db.error();
  // Every row is read before any is processed, so the read is over before the store is written.
  Result<std::vector<SignalRow>> rows = pendingSignals(*db);
  if (!rows)
    return rows.error();
  std::vector<std::string> unmarked;
  for (const SignalRow& row : *rows) {
    if (bridge.run.draining())
      return {};
    // A signal whose history entry no longer reads would fail alike on every pass: it stays
    // pending, unmarked, and the signals after it are routed.
    Result<bool> usable = historyUsable(bridge, row.id);
    if (!usable)
      return usable.error();
    if (!*usable)
      continue;
    Result<std::string_view> status = settle(bridge, row);
    if (!status)
      return status.error();
    Result<bool> marked = markSignal(*db, row, *status);
    if (!marked)
      return marked.error();
    if (*marked) {
      bridge.skipped->clear(kSignalsPass, quoteText(row.id));
    } else {
      reportUnmarked(bridge, row, *status);
      unmarked.push_back(quoteText(row.id));
    }
  }
  bridge.skipped->keepOnly(kSignalsPass, unmarked);
  return {};
}

Error routeGithubSignal(const Bridge& bridge, const GithubSignal& signal) {
  if (!validSignalIdentity(signal))
    return Error(kArtifactIdentityInvalid);
  if (!bridge.batches)
    return Error(batches::kLocalBatchStoreUnavailable);
  // Routed before (the pass ended before the signal was marked): attach again, never enqueue
  // twice.
  if (bridge.batches->heldTask(signal.id))
    return attachHistory(bridge, signal.id);

  Result<protocol::Origin> origin = matchedOrigin(bridge.layout, signal);
  if (!origin)
    return origin.error();
  const std::optional<std::int64_t> repositoryId = positiveDecimal(signal.repositoryId);
  if (!repositoryId)
    return Error(kArtifactIdentityInvalid);
  Result<batches::SourceEvents> events = batches::sourceEvents(signal.githubMessage);
  if (!events || !events->reviewEvents || events->events.size() != 1)
    return Error(kInvalidGithubSignalResponse);

  protocol::Task task = signalTask(signal, *origin, *repositoryId, events->events.front());
  if (Error err = prepareClaimedTask(bridge, task))
    return err;
  if (Error err = service::saveReceived(bridge.layout, bridge.cfg.received_ack, task.id, task))
    return err;
  if (Error err = bridge.batches->enqueue(task, std::chrono::system_clock::now(), nullptr, true))
    return err;
  return attachHistory(bridge, task.id);
}

}  // namespace bridge::intake
