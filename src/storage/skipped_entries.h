#pragma once

// Entries a pass goes around because of their own data.
//
// A pass that walks entries (held tasks and their history files, signals, website review jobs,
// rounds and reports, notification events) tells two kinds of failure apart. One about the whole
// (the disk, a database, the service, a lock) ends the pass, which is tried again later. One
// about a single entry's own data (it does not parse, a field has the wrong type, its file is
// missing or refused) would fail the same way on every pass: the pass goes around that entry,
// records it here and goes on with the rest. The entry itself is left as it is (never
// acknowledged, delivered or marked as if it had gone through) and is tried again on the next
// pass, so that a file the user mends is taken up without a restart.
//
// The register says each skipped entry once, as a "needs_attention" line of the pass's module
// whose error names the entry, again when its code changes, and at most once a minute after
// that. With a file, `run` keeps the list there whenever it changes, so that `bridge status` can
// show what is being skipped and what the user can do about it.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace bridge::storage {

// One skipped entry as `status` shows it.
struct SkippedEntry {
  std::string pass;    // the pass that skips it ("history", "signals", "website-review", ...)
  std::string entry;   // its key within that pass (a task id, a job ref, a round id, ...)
  std::string path;    // its file, or the store and key where it sits
  std::string code;    // the error code
  std::string detail;  // the error's text on one line
  std::string advice;  // what the user can do about it
  // The entry may still hold an outcome that waits for the user.
  bool waitsForUser = false;
  std::int64_t since = 0;  // Unix seconds when it was first skipped

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("pass", self.pass);
    v("entry", self.entry);
    v("path", self.path);
    v("code", self.code);
    v("detail", self.detail);
    v("advice", self.advice);
    v("waits_for_user", self.waitsForUser);
    v("since", self.since);
  }
};

// The file's content.
struct SkippedEntriesFile {
  std::vector<SkippedEntry> entries;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("entries", self.entries);
  }
};

// What a pass knows of an entry it goes around.
struct EntryProblem {
  std::string entry;
  std::string path;
  Error error;
  std::string advice;
  bool waitsForUser = false;
};

class SkippedEntries {
 public:
  // How often a skipped entry is said again while its code stays the same.
  static constexpr std::chrono::seconds kRetell{60};

  // Kept in memory only.
  SkippedEntries() = default;
  // Kept in `file` too, which starts empty: what an earlier process skipped is found again by
  // the first passes of this one.
  SkippedEntries(std::string file, Clock& clock);

  SkippedEntries(const SkippedEntries&) = delete;
  SkippedEntries& operator=(const SkippedEntries&) = delete;

  // Records that `pass` goes around `problem.entry`, and says so on module `module` when it is
  // new, when its code changed, or when it was last said a minute ago.
  void skip(std::string_view module, std::string_view pass, const EntryProblem& problem);
  // The entry went through (or is gone): it is no longer skipped.
  void clear(std::string_view pass, std::string_view entry);
  // Every entry of `pass` not in `kept` is no longer skipped.
  void keepOnly(std::string_view pass, const std::vector<std::string>& kept);

  bool skipped(std::string_view pass, std::string_view entry) const;
  std::vector<SkippedEntry> list() const;

 private:
  struct Held {
    SkippedEntry shown;
    SystemTime told;
  };
  using Key = std::pair<std::string, std::string>;  // pass, entry

  // Publishes the list to the file (under mutex_). A failure is not the pass's: the list is
  // published again with the next change.
  void publish() const;

  std::string file_;
  Clock* clock_ = &systemClock();
  mutable std::mutex mutex_;
  std::map<Key, Held> held_;
};

// The entries a `run` is skipping, as it last published them; a missing file holds none.
Result<std::vector<SkippedEntry>> readSkippedEntries(const std::string& file);

}  // namespace bridge::storage
