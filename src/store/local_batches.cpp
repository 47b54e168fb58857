#include "store/local_batches.h"

#include <algorithm>
#include <set>

#include "base/event_log.h"
#include "base/private_files.h"
#include "base/text.h"
#include "store/batch_codec.h"

namespace bridge::store {

namespace {

bool knownPhase(std::string_view phase) {
  return phase == kPhaseWaiting || phase == kPhaseReady || phase == kPhaseRunning ||
         phase == kPhaseDone;
}

Error checkInvariants(const BatchDisk& disk) {
  for (const auto& [key, batch] : disk.batches) {
    if (batch.id != key || !hexDigits(batch.id, 64, HexCase::kLower) || batch.members.empty() ||
        !knownPhase(batch.phase)) {
      return Error(kInvalidLocalBatchState);
    }
    for (const std::string& member : batch.members) {
      auto held = disk.tasks.find(member);
      if (held == disk.tasks.end() || held->second.batchId != key ||
          held->second.task.id != member) {
        return Error(kInvalidLocalBatchState);
      }
    }
    for (const OpinionRef& opinion : batch.opinions) {
      auto held = disk.tasks.find(opinion.taskId);
      if (held == disk.tasks.end() || held->second.batchId != key || opinion.index < 0)
        return Error(kInvalidLocalBatchState);
    }
  }
  for (const auto& [id, held] : disk.tasks) {
    if (disk.batches.find(held.batchId) == disk.batches.end())
      return Error(kInvalidLocalBatchState);
  }
  return {};
}

// A store that does not decode is named with its path: the decoder's words alone ("json: ...")
// would not tell the user which file is damaged.
Result<BatchDisk> readBatchFile(std::string_view text, const std::string& file) {
  BatchDisk disk;
  BatchFileNulls nulls;
  if (Error err = decodeBatchDisk(text, disk, nulls))
    return Error::wrap(file + ": " + err.text(), err);
  // Null maps mean a format this build does not know; null entries are a broken file.
  if (disk.version != 1 || nulls.nullMap)
    return Error(kUnsupportedLocalBatchVersion);
  if (nulls.nullEntry)
    return Error(kInvalidLocalBatchState);
  return disk;
}

// Past this length (or half the file's size, whichever is more) the journal is folded into the
// file: a fold writes at most about twice what the records it replaces wrote.
constexpr std::uint64_t kMinFoldBytes = 1 << 20;

std::uint64_t foldThreshold(const CheckpointId& checkpoint, std::uint64_t journalEnd) {
  return journalEnd + std::max<std::uint64_t>(kMinFoldBytes, checkpoint.size / 2);
}

// Puts one record's changes into `disk`: removed keys go, changed entries replace theirs whole.
Error applyRecord(const JournalRecord& record, BatchDisk& disk) {
  JournalRemovals removed;
  if (!record.removals.empty()) {
    if (Error err = json::decode(record.removals, removed))
      return err;
  }
  BatchDisk changed;
  BatchFileNulls nulls;
  if (Error err = decodeBatchDisk(record.changes, changed, nulls))
    return err;
  if (nulls.nullMap || nulls.nullEntry)
    return Error("null entry");
  for (const std::string& key : removed.batches)
    disk.batches.erase(key);
  for (const std::string& key : removed.tasks)
    disk.tasks.erase(key);
  for (const std::string& key : removed.latest)
    disk.latest.erase(key);
  disk.version = changed.version;
  for (const auto& [key, entry] : changed.batches.entries())
    disk.batches[key] = entry;
  for (const auto& [key, entry] : changed.tasks.entries())
    disk.tasks[key] = entry;
  for (const auto& [key, entry] : changed.latest.entries())
    disk.latest[key] = entry;
  return {};
}

struct Loaded {
  LocalBatches::Found found;
  bool skipped = false;  // the journal holds records of another file
};

// The file, then the journal replayed on top of it.
Result<Loaded> loadStore(const std::string& file, const std::string& journalPath) {
  Loaded out;
  std::string text;
  if (Error err = readPrivateText(file, text)) {
    if (!isNotFound(err))
      return err;
  } else {
    Result<BatchDisk> decoded = readBatchFile(text, file);
    if (!decoded)
      return decoded.error();
    out.found.state = std::move(*decoded);
    out.found.checkpoint = checkpointIdOf(text);
  }
  text = std::string();  // the file's text is not kept: a large store would hold it twice

  std::string journal;
  if (Error err = readPrivateText(journalPath, journal)) {
    if (!isNotFound(err))
      return err;
  }
  std::size_t intact = 0;
  Error err = scanJournal(
      journal, journalPath,
      [&](const JournalRecord& record) -> Error {
        if (record.base != out.found.checkpoint) {
          out.skipped = true;  // written before the file was last written whole: already in it
          return {};
        }
        return applyRecord(record, out.found.state);
      },
      intact);
  if (err)
    return err;
  out.found.journalEnd = intact;
  out.found.journalTail = intact < journal.size();
  if (out.found.state.version != 1)
    return Error(kUnsupportedLocalBatchVersion);
  if (Error err = checkInvariants(out.found.state))
    return err;
  return out;
}

}  // namespace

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
      journalPath_(journalPathOf(file_)),
      publisher_(publisher ? std::move(publisher)
                           : Publisher([](const std::string& path, std::string_view bytes) {
                               return publishPrivateBytes(path, bytes, Publish::kRename);
                             })),
      writer_{writer.append ? std::move(writer.append) : appendDurably,
              writer.truncate ? std::move(writer.truncate) : truncateDurably},
      state_(std::move(found.state)),
      checkpoint_(found.checkpoint),
      journalEnd_(found.journalEnd),
      journalTail_(found.journalTail),
      foldAt_(foldThreshold(found.checkpoint, 0)) {}

Result<BatchDisk> readLocalBatches(const std::string& file) {
  const std::string journalPath = journalPathOf(file);
  // `run` may write the file whole between this reader's two reads; the journal it then
  // finds extends the new file. Reading both again gives a matching pair.
  Result<Loaded> loaded = loadStore(file, journalPath);
  for (int attempt = 0; attempt < 3 && loaded && loaded->skipped; ++attempt)
    loaded = loadStore(file, journalPath);
  if (!loaded)
    return loaded.error();
  return std::move(loaded->found.state);
}

Result<std::shared_ptr<LocalBatches>> openLocalBatches(const std::string& file, Publisher publisher,
                                                       JournalWriter writer) {
  Result<Loaded> loaded = loadStore(file, journalPathOf(file));
  if (!loaded)
    return loaded.error();
  return std::make_shared<LocalBatches>(file, std::move(loaded->found), std::move(publisher),
                                        std::move(writer));
}

namespace {

// Adds the entries of `live` that the change reached to `changed`, and the keys it removed to
// `removed`. Entries reached but left as they were are not written.
template <class V>
void collectChanges(const TrackedMap<V>& live, TrackedMap<V>& changed,
                    std::vector<std::string>& removed) {
  if (live.touchedAll()) {
    for (const auto& [key, entry] : live.entries()) {
      auto before = live.before().find(key);
      if (before == live.before().end() || !(before->second == entry))
        changed.emplace(key, entry);
    }
    for (const auto& [key, entry] : live.before()) {
      if (!live.contains(key))
        removed.push_back(key);
    }
    return;
  }
  for (const auto& [key, before] : live.touched()) {
    auto now = live.find(key);
    if (now != live.end()) {
      if (!before || !(*before == now->second))
        changed.emplace(key, now->second);
    } else if (before) {
      removed.push_back(key);
    }
  }
}

}  // namespace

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
  state_.batches.commit();
  state_.tasks.commit();
  state_.latest.commit();
}

bool LocalBatches::journalDue() const {
  return journalEnd_ >= foldAt_;
}

Error LocalBatches::update(const Mutation& mutation) {
  std::lock_guard lock(mu_);
  if (broken_)
    return broken_;
  const std::int64_t version = state_.version;
  startTracking();
  if (Error err = mutation(state_)) {
    rollback(version);
    return err;
  }

  if (checkpoint_.size == 0) {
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
  collectChanges(state_.batches, changed.batches, removed.batches);
  collectChanges(state_.tasks, changed.tasks, removed.tasks);
  collectChanges(state_.latest, changed.latest, removed.latest);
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

  if (Error err = appendLocked(encodeJournalRecord(checkpoint_, removals, changes))) {
    rollback(version);
    return err;
  }
  commit();
  if (journalDue()) {
    // The change is durable in the journal whatever happens here; a failed fold is tried again
    // once the journal has grown by as much again.
    if (Error err = checkpointLocked(); err) {
      emit("local-batches", "checkpoint_failed", err);
      if (!publishLanded(err))
        foldAt_ = foldThreshold(checkpoint_, journalEnd_);
    }
  }
  return {};
}

Error LocalBatches::appendLocked(const std::string& record) {
  if (directoryUnflushed_) {
    // Records name the file now in place; they must not outlive its name.
    if (Error err = flushPrivateDirectory(file_))
      return err;
    directoryUnflushed_ = false;
  }
  if (!journal_) {
    Result<AppendFile> opened = AppendFile::open(journalPath_);
    if (!opened)
      return opened.error();
    journal_.emplace(std::move(*opened));
  }
  if (journalTail_) {
    // A torn record (or records of an older file) past the intact ones: a new record must
    // follow the last intact one directly.
    if (Error err = writer_.truncate(*journal_, journalEnd_))
      return err;
    journalTail_ = false;
  }
  Error err = writer_.append(*journal_, record);
  if (!err) {
    journalEnd_ += record.size();
    return {};
  }
  // Part of the record may be in the file: cut it away, or refuse to go on past an end that
  // is no longer known.
  if (Error cut = writer_.truncate(*journal_, journalEnd_)) {
    broken_ = Error::join({err, cut});
    return broken_;
  }
  return err;
}

Error LocalBatches::checkpoint() {
  std::lock_guard lock(mu_);
  if (broken_)
    return broken_;
  if (journalEnd_ == 0 && !journalTail_ && !directoryUnflushed_ && checkpoint_.size != 0)
    return {};  // the file holds everything already
  return checkpointLocked();
}

Error LocalBatches::checkpointLocked() {
  std::string bytes = encodeBatchDisk(state_, checkpoint_.size);
  const CheckpointId id = checkpointIdOf(bytes);
  Error err = publisher_(file_, bytes);
  if (!publishLanded(err))
    return err;  // the old file and the journal still hold everything
  checkpoint_ = id;
  foldAt_ = foldThreshold(checkpoint_, 0);
  if (err) {
    // The new file is in place but its name may not be durable: keep the journal (its records
    // extend the old file, which a crash could bring back) until the directory is flushed.
    directoryUnflushed_ = true;
    journalTail_ = journalTail_ || journalEnd_ > 0;
    journalEnd_ = 0;
    return err;
  }
  directoryUnflushed_ = false;
  if (journalEnd_ > 0 || journalTail_) {
    // Every record now names an older file and would be skipped; empty the journal so that
    // reading it costs nothing. If that fails, the next record cuts it first.
    journalTail_ = true;
    journalEnd_ = 0;
    if (!journal_) {
      Result<AppendFile> opened = AppendFile::open(journalPath_);
      if (!opened)
        return {};
      journal_.emplace(std::move(*opened));
    }
    if (!writer_.truncate(*journal_, 0))
      journalTail_ = false;
  }
  return {};
}

BatchDisk LocalBatches::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void LocalBatches::read(const std::function<void(const BatchDisk&)>& reader) const {
  std::lock_guard lock(mu_);
  reader(state_);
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

}  // namespace bridge::store
