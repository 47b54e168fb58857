#include "batches/local_batches.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/event_log.h"
#include "base/private_files.h"
#include "base/text.h"
#include "batches/batch_codec.h"
#include "batches/batch_summary.h"
#include "notify/events.h"

namespace bridge::batches {

namespace {

bool knownPhase(std::string_view phase) {
  return phase == kPhaseWaiting || phase == kPhaseReady || phase == kPhaseRunning ||
         phase == kPhaseDone;
}

// The store's invariants, on its whole content or on its summary. The maps hold every batch and
// task ever seen; looking each member up in a hash index instead of the trees saves a cache miss
// per tree level.
template <class Disk>
Error checkInvariants(const Disk& disk) {
  using Held = typename decltype(disk.tasks)::mapped_type;
  std::unordered_map<std::string_view, const Held*> tasks;
  tasks.reserve(disk.tasks.size());
  for (const auto& [id, held] : disk.tasks)
    tasks.emplace(id, &held);
  std::unordered_set<std::string_view> batches;
  batches.reserve(disk.batches.size());
  for (const auto& [key, batch] : disk.batches) {
    if (batch.id != key || !hexDigits(batch.id, 64, HexCase::kLower) || batch.members.empty() ||
        !knownPhase(batch.phase)) {
      return Error(kInvalidLocalBatchState);
    }
    batches.insert(key);
    for (const std::string& member : batch.members) {
      auto held = tasks.find(member);
      if (held == tasks.end() || held->second->batchId != key || held->second->task.id != member) {
        return Error(kInvalidLocalBatchState);
      }
    }
    for (const auto& opinion : batch.opinions) {
      auto held = tasks.find(opinion.taskId);
      if (held == tasks.end() || held->second->batchId != key || opinion.index < 0)
        return Error(kInvalidLocalBatchState);
    }
  }
  for (const auto& [id, held] : disk.tasks) {
    if (!batches.contains(held.batchId))
      return Error(kInvalidLocalBatchState);
  }
  return {};
}

// What the store's open work holds (see LocalBatches::OpenWork).
bool openBatch(const LocalBatch& batch) {
  return batch.phase != kPhaseDone;
}
bool openTask(const ReceivedTask& held) {
  return !held.finished || !held.received || (held.notice && !held.noticeProjected);
}

// The hash of a task's notice key.
std::size_t noticeKeyHash(const protocol::Task& task) {
  return std::hash<std::string>{}(notify::notificationKeyText(task));
}

// The hash under which a held task is indexed: none for a task without a source event, whose
// key names its own id, which no other task shares.
std::optional<std::size_t> indexedNoticeKeyHash(const protocol::Task& task) {
  if (task.sourceEventId.empty())
    return std::nullopt;
  return noticeKeyHash(task);
}

// A store that does not decode is named with its path: the decoder's words alone ("json: ...")
// would not tell the user which file is damaged.
Error decodeFile(std::string_view text, BatchDisk& disk, BatchFileNulls& nulls) {
  return decodeBatchDisk(text, disk, nulls);
}
Error decodeFile(std::string_view text, BatchStoreSummary& disk, BatchFileNulls& nulls) {
  return decodeBatchStoreSummary(text, disk, nulls);
}

template <class Disk = BatchDisk>
Result<Disk> readBatchFile(std::string_view text, const std::string& file) {
  Disk disk;
  BatchFileNulls nulls;
  if (Error err = decodeFile(text, disk, nulls))
    return Error::wrap(file + ": " + err.text(), err);
  // Null maps mean a format this build does not know; null entries are a broken file.
  if (disk.version != 1 || nulls.nullMap)
    return Error(kUnsupportedLocalBatchVersion);
  if (nulls.nullEntry)
    return Error(kInvalidLocalBatchState);
  return disk;
}

// Removes `keys` from a map of the store; a map the reader leaves unkept has nothing to remove.
template <class Map>
void eraseKeys(Map& map, const std::vector<std::string>& keys) {
  for (const std::string& key : keys)
    map.erase(key);
}
template <class T>
void eraseKeys(json::Unkept<T>&, const std::vector<std::string>&) {}

// Puts each entry of `changed` in place of the entry of its key in `map`, whole.
template <class Map>
void replaceEntries(Map& map, Map& changed) {
  for (auto& [key, entry] : changed)
    map[key] = std::move(entry);
}
template <class T>
void replaceEntries(json::Unkept<T>&, json::Unkept<T>&) {}

// Puts one record's changes into `disk` (the whole content or the summary): removed keys go,
// changed entries replace theirs whole. The record's texts are read by the file's own decoder,
// so a record is checked exactly as the file is.
template <class Disk>
Error applyRecord(const storage::JournalRecord& record, Disk& disk) {
  JournalRemovals removed;
  if (!record.removals.empty()) {
    json::NullMarks nulls;
    if (Error err = json::decodeStreaming(record.removals, removed, nulls))
      return err;
  }
  Disk changed;
  BatchFileNulls nulls;
  if (Error err = decodeFile(record.changes, changed, nulls))
    return err;
  if (nulls.nullMap || nulls.nullEntry)
    return Error("null entry");
  eraseKeys(disk.batches, removed.batches);
  eraseKeys(disk.tasks, removed.tasks);
  eraseKeys(disk.latest, removed.latest);
  disk.version = changed.version;
  replaceEntries(disk.batches, changed.batches);
  replaceEntries(disk.tasks, changed.tasks);
  replaceEntries(disk.latest, changed.latest);
  return {};
}

template <class Disk>
struct Loaded {
  Disk state;
  storage::CheckpointId checkpoint;  // the file's identity (none: no file, or not asked for)
  std::uint64_t journalEnd = 0;      // where the journal's last intact record of that file ends
  bool journalTail = false;  // the journal holds more than that (a torn tail, stale records)
};

// The file, then the journal replayed on top of it, changing nothing on disk.
//
// The journal is read before the file. `run` writes the file whole and only then empties the
// journal, so whatever a reader without the lock finds, the file it reads next is the one the
// journal's records extend (they are replayed) or a newer one that already holds them (they are
// skipped): never a file older than the journal read, which would show a state from before
// changes already acknowledged. `withId` asks for the file's identity even when the journal is
// empty (the store that will append records needs it); summing a large file costs time, so a
// reader skips it when no record needs it.
template <class Disk>
Result<Loaded<Disk>> loadStore(const std::string& file, const std::string& journalPath,
                               bool withId) {
  Loaded<Disk> out;
  std::string journal;
  if (Error err = readPrivateText(journalPath, journal)) {
    if (!isNotFound(err))
      return err;
  }

  std::string text;
  if (Error err = readPrivateText(file, text)) {
    if (!isNotFound(err))
      return err;
  } else {
    Result<Disk> decoded = readBatchFile<Disk>(text, file);
    if (!decoded)
      return decoded.error();
    out.state = std::move(*decoded);
    if (withId || !journal.empty())
      out.checkpoint = storage::checkpointIdOf(text);
  }
  text = std::string();  // the file's text is not kept: a large store would hold it twice

  std::size_t intact = 0;
  Error err = storage::scanJournal(
      journal, journalPath, kInvalidLocalBatchState,
      [&](const storage::JournalRecord& record) -> Error {
        if (record.base != out.checkpoint)
          return {};  // written before the file was last written whole: already in it
        return applyRecord(record, out.state);
      },
      intact);
  if (err)
    return err;
  out.journalEnd = intact;
  out.journalTail = intact < journal.size();
  if (out.state.version != 1)
    return Error(kUnsupportedLocalBatchVersion);
  if (Error err = checkInvariants(out.state))
    return err;
  return out;
}

// The store for a reader that takes no lock and writes nothing.
template <class Disk>
Result<Disk> readStore(const std::string& file) {
  const std::string journalPath = journalPathOf(file);
  Result<Loaded<Disk>> loaded = loadStore<Disk>(file, journalPath, /*withId=*/false);
  // A journal read while `run` empties it and appends again may come out as old bytes followed
  // by new ones, which do not scan. A damaged journal fails the same way every time; a read
  // that raced does not.
  for (int attempt = 0; attempt < 2 && !loaded && loaded.error().code() == kInvalidLocalBatchState;
       ++attempt) {
    loaded = loadStore<Disk>(file, journalPath, /*withId=*/false);
  }
  if (!loaded)
    return loaded.error();
  return std::move(loaded->state);
}

}  // namespace

bool updateMayHaveLanded(const Error& err) {
  return publishLanded(err) || (err.failed() && err.code() == kLocalBatchJournalUnknown);
}

std::string journalPathOf(const std::string& file) {
  const std::string suffix = ".json";
  if (file.size() > suffix.size() &&
      file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return file.substr(0, file.size() - suffix.size()) + ".journal";
  }
  return file + ".journal";
}

LocalBatches::LocalBatches(std::string file, Found found, Publisher publisher, JournalWriter writer)
    : file_(std::move(file)),
      publisher_(publisher ? std::move(publisher)
                           : Publisher([](const std::string& path, std::string_view bytes) {
                               return publishPrivateBytes(path, bytes, Publish::kRename);
                             })),
      state_(std::move(found.state)),
      journal_(file_, journalPathOf(file_), found.journal, std::move(writer),
               kLocalBatchJournalUnknown) {
  indexAll();
}

Result<BatchDisk> readLocalBatches(const std::string& file) {
  return readStore<BatchDisk>(file);
}

Result<BatchStoreSummary> readBatchStoreSummary(const std::string& file) {
  return readStore<BatchStoreSummary>(file);
}

Result<std::shared_ptr<LocalBatches>> openLocalBatches(const std::string& file, Publisher publisher,
                                                       JournalWriter writer) {
  Result<Loaded<BatchDisk>> loaded = loadStore<BatchDisk>(file, journalPathOf(file), true);
  if (!loaded)
    return loaded.error();
  LocalBatches::Found found{
      std::move(loaded->state),
      storage::Journal::Found{loaded->checkpoint, loaded->journalEnd, loaded->journalTail}};
  return std::make_shared<LocalBatches>(file, std::move(found), std::move(publisher),
                                        std::move(writer));
}

void LocalBatches::startTracking() {
  state_.batches.startTracking();
  state_.tasks.startTracking();
  state_.latest.startTracking();
}

void LocalBatches::rollback(std::int64_t version) {
  state_.batches.rollback();
  state_.tasks.rollback();
  state_.latest.rollback();
  state_.version = version;
}

void LocalBatches::commit() {
  noteAddedTasks();
  noteIndexes();
  state_.batches.commit();
  state_.tasks.commit();
  state_.latest.commit();
}

void LocalBatches::noteAddedTasks() {
  if (addedAll_)
    return;  // every task is still to be handed out
  const storage::TrackedMap<ReceivedTask>& tasks = state_.tasks;
  if (tasks.touchedAll()) {
    for (const auto& [key, held] : tasks.entries()) {
      if (!tasks.before().contains(key))
        added_.push_back(key);
    }
    return;
  }
  for (const auto& [key, before] : tasks.touched()) {
    if (!before && tasks.contains(key))
      added_.push_back(key);
  }
}

void LocalBatches::indexBatch(const std::string& id, const LocalBatch& batch) {
  if (openBatch(batch))
    open_.batches.insert(id);
  scopes_[batch.scope].insert(id);
}

void LocalBatches::unindexBatch(const std::string& id, const LocalBatch& batch) {
  open_.batches.erase(id);
  auto scope = scopes_.find(batch.scope);
  if (scope == scopes_.end())
    return;
  scope->second.erase(id);
  if (scope->second.empty())
    scopes_.erase(scope);
}

void LocalBatches::indexTask(const std::string& id, const ReceivedTask& held) {
  if (openTask(held))
    open_.tasks.insert(id);
  if (auto hash = indexedNoticeKeyHash(held.task))
    noticeKeys_.emplace(*hash, id);
}

void LocalBatches::unindexTask(const std::string& id, const ReceivedTask& held) {
  open_.tasks.erase(id);
  if (auto hash = indexedNoticeKeyHash(held.task)) {
    auto [first, last] = noticeKeys_.equal_range(*hash);
    while (first != last && first->second != id)
      ++first;
    if (first != last)
      noticeKeys_.erase(first);
  }
}

void LocalBatches::indexAll() {
  open_ = OpenWork{};
  scopes_.clear();
  noticeKeys_.clear();
  for (const auto& [id, batch] : state_.batches)
    indexBatch(id, batch);
  for (const auto& [id, held] : state_.tasks)
    indexTask(id, held);
}

void LocalBatches::noteIndexes() {
  const storage::TrackedMap<LocalBatch>& batches = state_.batches;
  const storage::TrackedMap<ReceivedTask>& tasks = state_.tasks;
  if (batches.touchedAll() || tasks.touchedAll()) {
    indexAll();
    return;
  }
  for (const auto& [id, before] : batches.touched()) {
    if (before)
      unindexBatch(id, *before);
    if (auto now = batches.find(id); now != batches.end())
      indexBatch(id, now->second);
  }
  for (const auto& [id, before] : tasks.touched()) {
    if (before)
      unindexTask(id, *before);
    if (auto now = tasks.find(id); now != tasks.end())
      indexTask(id, now->second);
  }
}

std::vector<std::string> LocalBatches::heldWithNoticeKeyOf(const protocol::Task& task) const {
  std::vector<std::string> ids;
  auto [first, last] = noticeKeys_.equal_range(noticeKeyHash(task));
  for (auto it = first; it != last; ++it)
    ids.push_back(it->second);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> LocalBatches::takeAddedTasks() {
  std::lock_guard lock(mu_);
  if (addedAll_) {
    addedAll_ = false;
    added_.clear();
    std::vector<std::string> all;
    all.reserve(state_.tasks.size());
    for (const auto& [key, held] : state_.tasks)
      all.push_back(key);
    return all;
  }
  return std::exchange(added_, {});
}

Error LocalBatches::update(const Mutation& mutation) {
  std::lock_guard lock(mu_);
  if (journal_.broken())
    return journal_.broken();
  const std::int64_t version = state_.version;
  startTracking();
  if (Error err = mutation(state_)) {
    rollback(version);
    return err;
  }

  if (journal_.noFile()) {
    // No file yet: the first content is written whole.
    Error err = checkpointLocked();
    if (!publishLanded(err)) {
      rollback(version);
      return err;
    }
    commit();
    return err;
  }

  BatchDisk changed;
  JournalRemovals removed;
  changed.version = state_.version;
  storage::collectChanges(state_.batches, changed.batches, removed.batches);
  storage::collectChanges(state_.tasks, changed.tasks, removed.tasks);
  storage::collectChanges(state_.latest, changed.latest, removed.latest);
  if (changed.batches.empty() && changed.tasks.empty() && changed.latest.empty() &&
      removed.empty() && version == state_.version) {
    commit();  // nothing changed: nothing to write
    return {};
  }
  std::string removals;
  if (!removed.empty()) {
    json::TextWriter writer(removals, /*indented=*/false);
    writer.value(removed);
  }
  std::string changes;
  json::TextWriter writer(changes, /*indented=*/false);
  writer.value(changed);

  if (Error err = journal_.append(removals, changes)) {
    rollback(version);
    return err;
  }
  commit();
  if (journal_.due()) {
    // The change is durable in the journal whatever happens here; a failed fold is tried again
    // once the journal has grown by as much again.
    if (Error err = checkpointLocked(); err) {
      emit("local-batches", "checkpoint_failed", err);
      if (!publishLanded(err))
        journal_.postponeFold();
    }
  }
  return {};
}

Error LocalBatches::checkpoint() {
  std::lock_guard lock(mu_);
  if (journal_.broken())
    return journal_.broken();
  if (journal_.folded())
    return {};  // the file holds everything already
  return checkpointLocked();
}

Error LocalBatches::checkpointLocked() {
  std::string bytes = encodeBatchDisk(state_, journal_.checkpoint().size);
  const storage::CheckpointId id = storage::checkpointIdOf(bytes);
  return journal_.checkpointed(id, publisher_(file_, bytes));
}

BatchDisk LocalBatches::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

BatchDisk LocalBatches::snapshotOf(
    const std::vector<std::string>& alsoTasks,
    const std::function<bool(const LocalBatch&, const BatchDisk&)>& wanted) const {
  std::lock_guard lock(mu_);
  std::set<std::string> candidates = open_.batches;
  for (const std::string& taskID : alsoTasks) {
    if (auto held = state_.tasks.find(taskID); held != state_.tasks.end())
      candidates.insert(held->second.batchId);
  }
  std::vector<const LocalBatch*> picked;
  for (const std::string& id : candidates) {
    auto batch = state_.batches.find(id);
    if (batch != state_.batches.end() && wanted(batch->second, state_))
      picked.push_back(&batch->second);
  }
  return copyPart(picked);
}

BatchDisk LocalBatches::snapshotOfBatch(const std::string& id) const {
  std::lock_guard lock(mu_);
  std::vector<const LocalBatch*> picked;
  if (auto batch = state_.batches.find(id); batch != state_.batches.end())
    picked.push_back(&batch->second);
  return copyPart(picked);
}

BatchDisk LocalBatches::copyPart(const std::vector<const LocalBatch*>& picked) const {
  BatchDisk part;
  part.version = state_.version;
  std::set<std::string> scopes;
  auto copyTask = [&](const std::string& taskID) {
    if (auto held = state_.tasks.find(taskID); held != state_.tasks.end())
      part.tasks.emplace(taskID, held->second);
  };
  for (const LocalBatch* batch : picked) {
    scopes.insert(batch->scope);
    part.batches.emplace(batch->id, *batch);
    for (const std::string& member : batch->members)
      copyTask(member);
    for (const OpinionRef& opinion : batch->opinions)
      copyTask(opinion.taskId);
  }
  for (const std::string& scope : scopes) {
    auto members = scopes_.find(scope);
    if (members == scopes_.end())
      continue;
    for (const std::string& id : members->second) {
      if (!part.batches.contains(id))
        part.batches.emplace(id, state_.batches.at(id));
    }
  }
  return part;
}

void LocalBatches::read(const std::function<void(const BatchDisk&)>& reader) const {
  std::lock_guard lock(mu_);
  reader(state_);
}

void LocalBatches::readOpen(
    const std::function<void(const BatchDisk&, const OpenWork&)>& reader) const {
  std::lock_guard lock(mu_);
  reader(state_, open_);
}

std::optional<ReceivedTask> LocalBatches::heldTask(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = state_.tasks.find(id);
  if (it == state_.tasks.end())
    return std::nullopt;
  return it->second;
}

void signalWake(WakeSignal& signal) {
  signal.raise();
}

}  // namespace bridge::batches
