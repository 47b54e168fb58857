#include "storage/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/event_log.h"
#include "base/json_stream.h"
#include "base/platform.h"
#include "base/private_files.h"

namespace bridge::storage {

namespace {

// The one key of the file that says how to read the rest; the rest is checked, not kept.
struct StateVersion {
  std::int64_t version = 1;
  json::Unkept<std::map<std::string, protocol::Link>> links;
  json::Unkept<TrackedMap<ResultRecord>> results;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("version", self.version);
    v("links", self.links);
    v("results", self.results);
  }
};

// Writes the bytes of a version-0 state file to `path`, created or truncated, mode 0600. The
// name is never followed as a symbolic link, and anything but a regular file there is refused
// (O_NONBLOCK keeps a FIFO from blocking the open).
Error writeBackup(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
  if (fd < 0)
    return Error::fromErrno("open " + path, errno);
  Error err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = Error::fromErrno("stat " + path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error(kFileRequiresMode0600);
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    // An older backup with wider permissions must not keep them for the new content.
    err = Error::fromErrno("chmod " + path, errno);
  }
  if (!err)
    err = writeAll(fd, bytes, path);
  if (!err && durableFlush(fd) != 0)
    err = Error::fromErrno("sync " + path, errno);
  if (::close(fd) != 0 && !err)
    err = Error::fromErrno("close " + path, errno);
  // The directory is not flushed here: the backup sits beside the state file, and the next
  // save of the state flushes that directory before the version-0 file is gone. A crash before
  // that leaves the version-0 file, and the next start makes the backup again.
  return err;
}

// Reads and decodes `path`; `text` keeps the bytes that were decoded. A missing file gives a
// fresh state.
Error decodeState(const std::string& path, std::string& text, Disk& loaded) {
  if (Error err = readPrivateText(path, text)) {
    if (isNotFound(err)) {
      loaded = Disk{};
      return {};
    }
    return err;
  }
  // Preset to version 1: a file without the key is version 1. A file that does not decode is
  // named with its path: the decoder's words alone ("json: ...") would not say which file.
  // Read straight into the records: a long history's value tree would cost several times them.
  json::NullMarks nulls;  // null leaves a field at its default
  if (Error err = json::decodeStreaming(text, loaded, nulls))
    return Error::wrap(path + ": " + err.text(), err);
  if (loaded.version > 1 || loaded.version < 0)
    return Error(kUnsupportedDataVersion);
  return {};
}

// Puts one record's changes into `state`: removed results go, changed ones replace theirs whole.
Error applyRecord(std::string_view removals, std::string_view changes, Disk& state) {
  StateRemovals removed;
  if (!removals.empty()) {
    if (Error err = json::decode(removals, removed))
      return err;
  }
  Disk changed;
  if (Error err = json::decode(changes, changed))
    return err;
  for (const std::string& key : removed.results)
    state.results.erase(key);
  for (const auto& [key, record] : changed.results.entries())
    state.results[key] = record;
  return {};
}

// What reading the file and its journal found.
struct Loaded {
  std::string text;  // the file's bytes (for a version-0 backup)
  Disk state;
  Journal::Found journal;
};

// The file with its journal replayed, changing nothing on disk. The journal is read before the
// file: the writer publishes the file whole before it empties the journal, so a reader without
// the lock never pairs a journal with a file older than it.
Error loadWithJournal(const std::string& path, Loaded& out) {
  const std::string journalPath = stateJournalPath(path);
  std::string journal;
  if (Error err = readPrivateText(journalPath, journal); err && !isNotFound(err))
    return err;
  if (Error err = decodeState(path, out.text, out.state))
    return err;
  out.journal.checkpoint = checkpointIdOf(out.text);
  std::size_t intact = 0;
  Error err = scanJournal(
      journal, journalPath, kInvalidStateJournal,
      [&](const JournalRecord& record) -> Error {
        if (record.base != out.journal.checkpoint)
          return {};  // written before the file was last written whole: already in it
        return applyRecord(record.removals, record.changes, out.state);
      },
      intact);
  if (err)
    return err;
  out.journal.end = intact;
  out.journal.tail = intact < journal.size();
  return {};
}

// loadWithJournal for the process that may write the file: a file of version 0 is first backed
// up and then read as version 1 (`version0` says so).
Error loadForWriting(const std::string& path, Loaded& loaded, bool& version0) {
  if (Error err = loadWithJournal(path, loaded))
    return err;
  version0 = loaded.state.version == 0;
  if (version0) {
    // The same bytes that were decoded are kept, so the backup is exactly the file read.
    if (Error err = writeBackup(path + ".v0.backup", loaded.text))
      return err;
    loaded.state.version = 1;
  }
  return {};
}

}  // namespace

std::string stateJournalPath(const std::string& statePath) {
  return statePath + ".journal";
}

Error loadState(const std::string& configPath, Disk& state) {
  Loaded loaded;
  bool version0 = false;
  if (Error err = loadForWriting(configPath + ".state", loaded, version0))
    return err;
  state = std::move(loaded.state);
  return {};
}

Error readState(const std::string& configPath, Disk& state) {
  Loaded loaded;
  if (Error err = loadWithJournal(configPath + ".state", loaded))
    return err;
  loaded.state.version = 1;
  state = std::move(loaded.state);
  return {};
}

Result<std::int64_t> stateFileVersion(const std::string& configPath) {
  const std::string path = configPath + ".state";
  std::string text;
  if (Error err = readPrivateText(path, text))
    return isNotFound(err) ? Result<std::int64_t>(1) : Result<std::int64_t>(err);
  StateVersion declared;
  json::NullMarks nulls;
  if (Error err = json::decodeStreaming(text, declared, nulls))
    return Error::wrap(path + ": " + err.text(), err);
  return declared.version;
}

Error saveState(const std::string& statePath, const Disk& state) {
  return publishPrivateJSON(statePath, state, Publish::kRename);
}

Result<StateFile> openStateFile(const std::string& configPath, JournalWriter writer) {
  const std::string path = configPath + ".state";
  Loaded loaded;
  bool version0 = false;
  if (Error err = loadForWriting(path, loaded, version0))
    return err;
  StateFile file(path, std::move(loaded.state));
  file.wholeNext_ = version0;  // it reaches disk as version 1 with the first change
  file.journal_ = std::make_unique<Journal>(path, stateJournalPath(path), loaded.journal,
                                            std::move(writer), kStateJournalUnknown);
  return file;
}

void StateFile::rollback(std::int64_t version, std::map<std::string, protocol::Link> links) {
  disk_.results.rollback();
  disk_.version = version;
  disk_.links = std::move(links);
}

Error StateFile::writeWhole() {
  Result<std::string> bytes = json::writeTyped(disk_, /*indented=*/true);
  if (!bytes)
    return bytes.error();
  const CheckpointId id = checkpointIdOf(*bytes);
  Error err = journal_->checkpointed(id, publishPrivateBytes(path_, *bytes, Publish::kRename));
  if (publishLanded(err))
    wholeNext_ = false;
  return err;
}

Error StateFile::journalChange() {
  Disk changed;
  changed.version = disk_.version;
  StateRemovals removed;
  collectChanges(disk_.results, changed.results, removed.results);
  if (changed.results.empty() && removed.results.empty())
    return {};  // nothing changed: nothing to write
  std::string removals;
  if (!removed.results.empty()) {
    json::TextWriter writer(removals, /*indented=*/false);
    writer.value(removed);
  }
  std::string changes;
  json::TextWriter writer(changes, /*indented=*/false);
  writer.value(changed);
  if (Error err = writer.error())
    return err;
  return journal_->append(removals, changes);
}

void StateFile::noteChanged() {
  if (changedAll_)
    return;
  if (disk_.results.touchedAll()) {
    changedAll_ = true;
    changed_.clear();
    return;
  }
  for (const auto& [key, before] : disk_.results.touched())
    changed_.push_back(key);
}

void StateFile::index(const std::string& key, const ResultRecord* record) {
  auto place = [&](std::set<std::string>& keys, std::string_view action) {
    if (record && record->action == action) {
      keys.insert(key);
    } else {
      keys.erase(key);
    }
  };
  place(observing_, kActionObserving);
  place(uncertain_, kActionUncertain);
}

void StateFile::indexAll() {
  observing_.clear();
  uncertain_.clear();
  for (const auto& [key, record] : disk_.results)
    index(key, &record);
}

void StateFile::indexTouched() {
  const TrackedMap<ResultRecord>& results = disk_.results;
  if (results.touchedAll()) {
    indexAll();
    return;
  }
  for (const auto& [key, before] : results.touched()) {
    auto now = results.find(key);
    index(key, now == results.end() ? nullptr : &now->second);
  }
}

StateFile::ChangedResults StateFile::takeChangedResults() {
  ChangedResults out{std::exchange(changedAll_, false), std::exchange(changed_, {})};
  if (out.all)
    out.keys.clear();
  return out;
}

Error StateFile::update(const Mutation& mutation) {
  if (!journal_) {
    Disk next = disk_;
    if (Error err = mutation(next))
      return err;
    Error err = saveState(path_, next);
    if (publishLanded(err)) {
      disk_ = std::move(next);
      changedAll_ = true;
      indexAll();
    }
    return err;
  }
  if (journal_->broken())
    return journal_->broken();

  const std::int64_t version = disk_.version;
  std::map<std::string, protocol::Link> links = disk_.links;  // a handful, if any
  disk_.results.startTracking();
  if (Error err = mutation(disk_)) {
    rollback(version, std::move(links));
    return err;
  }

  if (journal_->noFile() || wholeNext_ || disk_.version != version || disk_.links != links) {
    // Records hold results only: anything else is written whole, as is the first content.
    Error err = writeWhole();
    if (!publishLanded(err)) {
      rollback(version, std::move(links));
      return err;
    }
    noteChanged();
    indexTouched();
    disk_.results.commit();
    return err;
  }

  if (Error err = journalChange()) {
    rollback(version, std::move(links));
    return err;
  }
  noteChanged();
  indexTouched();
  disk_.results.commit();
  if (journal_->due()) {
    // The change is durable in the journal whatever happens here; a failed fold is tried again
    // once the journal has grown by as much again.
    if (Error err = writeWhole(); err) {
      emit("state", "checkpoint_failed", err);
      if (!publishLanded(err))
        journal_->postponeFold();
    }
  }
  return {};
}

Error StateFile::checkpoint() {
  if (!journal_)
    return {};
  if (journal_->broken())
    return journal_->broken();
  // Without a file nothing was ever changed: the first change writes the file whole.
  if (journal_->folded() || journal_->noFile())
    return {};
  return writeWhole();
}

}  // namespace bridge::storage
