#include "storage/state_summary.h"

#include <string>
#include <vector>

#include "base/private_files.h"
#include "storage/change_journal.h"
#include "storage/state_file.h"

namespace bridge::storage {

namespace {

// Puts one journal record's changes into `state`, checked as readState checks them.
Error applyRecord(const JournalRecord& record, StateSummary& state) {
  StateRemovals removed;
  json::NullMarks nulls;
  if (!record.removals.empty()) {
    if (Error err = json::decodeStreaming(record.removals, removed, nulls))
      return err;
  }
  StateSummary changed;
  if (Error err = json::decodeStreaming(record.changes, changed, nulls))
    return err;
  for (const std::string& key : removed.results)
    state.results.erase(key);
  for (auto& [key, result] : changed.results)
    state.results[key] = std::move(result);
  return {};
}

Error readOnce(const std::string& configPath, StateSummary& state) {
  const std::string path = configPath + ".state";
  // The journal first, as every reader of the state file does (see loadState).
  const std::string journalPath = stateJournalPath(path);
  std::string journal;
  if (Error err = readPrivateText(journalPath, journal); err && !isNotFound(err))
    return err;
  std::string text;
  StateSummary loaded;
  if (Error err = readPrivateText(path, text)) {
    if (!isNotFound(err))
      return err;
  } else {
    json::NullMarks nulls;  // null leaves a field at its default here, as in readState
    if (Error err = json::decodeStreaming(text, loaded, nulls))
      return Error::wrap(path + ": " + err.text(), err);
    if (loaded.version > 1 || loaded.version < 0)
      return Error(kUnsupportedDataVersion);
  }
  if (!journal.empty()) {
    const CheckpointId checkpoint = checkpointIdOf(text);
    std::size_t intact = 0;
    Error err = scanJournal(
        journal, journalPath, kInvalidStateJournal,
        [&](const JournalRecord& record) -> Error {
          if (record.base != checkpoint)
            return {};  // already in the file
          return applyRecord(record, loaded);
        },
        intact);
    if (err)
      return err;
  }
  state = std::move(loaded);
  return {};
}

}  // namespace

Error readStateSummary(const std::string& configPath, StateSummary& state) {
  Error err = readOnce(configPath, state);
  // A journal read while `run` empties it and appends again may come out as old bytes followed
  // by new ones, which do not scan. A damaged journal fails the same way every time; a read
  // that raced does not.
  for (int attempt = 0; attempt < 2 && err.failed() && err.code() == kInvalidStateJournal;
       ++attempt)
    err = readOnce(configPath, state);
  return err;
}

}  // namespace bridge::storage
