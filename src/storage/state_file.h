#pragma once

// The state file `<config>.state`: the outcome of every task the bridge has handled, and its
// version rules.
//
// The file holds every outcome ever recorded, so `run` does not rewrite it for each change: it
// keeps a journal beside it (`<config>.state.journal`, see storage/journal.h) whose records hold
// the results one change set or removed, and folds it into the file when it has grown past half
// the file's size and when the process that writes it ends. Every reader replays the journal, so
// none sees an older state; after a clean stop the file alone holds everything, in the bytes it
// always had.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/records.h"
#include "storage/change_journal.h"
#include "storage/tracked_map.h"

namespace bridge::storage {

// The actions of a result record.
inline constexpr char kActionAck[] = "ack";
inline constexpr char kActionFail[] = "fail";
inline constexpr char kActionUncertain[] = "uncertain";  // the user settles it
inline constexpr char kActionDeferred[] = "deferred";    // to be delivered again later
inline constexpr char kActionObserving[] = "observing";  // handed over; its runtime is watched

// The errors of a "fail" result whose task certainly never reached the agent: the user confirmed
// it was not delivered, or the runtime never started the delivery.
inline constexpr char kConfirmedNotDelivered[] = "delivery_confirmed_not_delivered";
inline constexpr char kOpenClawNotStarted[] = "openclaw_execution_not_started";
inline constexpr char kRuntimeNotStarted[] = "runtime_execution_not_started";

// A state file of a version this build does not know.
inline constexpr char kUnsupportedDataVersion[] = "unsupported_data_version";
// A state journal that cannot be read before its end (a torn last record is not this).
inline constexpr char kInvalidStateJournal[] = "invalid_state_journal";
// A journal record failed and what reached the journal of it could not be cut away again: the
// state file takes no more changes until it is opened again.
inline constexpr char kStateJournalUnknown[] = "state_journal_unknown";

// The refusal of every resolution ("ack" or "fail" for an uncertain outcome) that cannot be
// applied.
inline constexpr char kNoUncertainTask[] = "no_uncertain_task_or_invalid_resolution";

// One task's outcome.
struct ResultRecord {
  std::vector<std::string> permissionTools;  // tools the runtime asked permission for
  std::string resolution;                    // "ack" or "fail" chosen by the user, to report
  std::string skipReason;  // "record_only", "confirmed_self_reply", "relationship_deleted"
  bool recordOnly = false;
  std::string failureCause;              // e.g. "runtime_execution_not_started"
  std::int64_t startedAt = 0;            // Unix seconds
  std::optional<std::int64_t> exitCode;  // present only when execution started
  std::int64_t durationMs = 0;
  std::string error;
  std::string id;  // the task identifier, equal to the map key
  std::string leaseToken;
  std::string action;        // "ack", "fail", "uncertain", "deferred" or "observing"
  std::int64_t updated = 0;  // Unix seconds
  bool confirmed = false;    // reported to the service, or needs no report

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("permission_tools", self.permissionTools, json::kOmitEmpty);
    v("resolution", self.resolution, json::kOmitEmpty);
    v("skip_reason", self.skipReason, json::kOmitEmpty);
    v("record_only", self.recordOnly, json::kOmitEmpty);
    v("failure_cause", self.failureCause, json::kOmitEmpty);
    v("started_at", self.startedAt, json::kOmitEmpty);
    v("exit_code", self.exitCode, json::kOmitEmpty);
    v("duration_ms", self.durationMs, json::kOmitEmpty);
    v("error", self.error, json::kOmitEmpty);
    v("id", self.id);
    v("lease_token", self.leaseToken);
    v("action", self.action);
    v("updated", self.updated);
    v("confirmed", self.confirmed);
  }
  friend bool operator==(const ResultRecord&, const ResultRecord&) = default;
};

// The content of the state file. A fresh value is version 1 with empty maps; since reading
// leaves absent keys alone, a file without a `version` key reads as version 1.
struct Disk {
  std::int64_t version = 1;  // 1 is the only version written
  // Local bindings keyed by ObjectTargetKey, kept from the handoff flow before version 2 of
  // handoffs and carried through unchanged.
  std::map<std::string, protocol::Link> links;
  TrackedMap<ResultRecord> results;  // keyed by task identifier

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("version", self.version, json::kOmitEmpty);
    v("links", self.links);
    v("results", self.results);
  }
  friend bool operator==(const Disk&, const Disk&) = default;
};

// The removals text of a state journal record: the results one change removed. (Its changes
// text is a Disk holding only the results the change set.)
struct StateRemovals {
  std::vector<std::string> results;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("results", self.results, json::kOmitEmpty);
  }
};

// The journal beside the state file at `statePath`.
std::string stateJournalPath(const std::string& statePath);

// Loads `<configPath>.state` into `state`, with its journal replayed. A missing file gives a
// fresh state. A version above 1 (or below 0) fails with "unsupported_data_version". An explicit
// version 0 is first copied byte for byte to `<configPath>.state.v0.backup` (mode 0600, never
// through a symbolic link) and then loaded as version 1; it reaches disk as version 1 with the
// next save. A journal that cannot be read before its torn tail (if any) fails with
// "invalid_state_journal". On failure `state` is left unchanged.
Error loadState(const std::string& configPath, Disk& state);

// loadState for a reader that writes nothing: a version 0 file is read as version 1 without
// making its backup.
Error readState(const std::string& configPath, Disk& state);

// The version `<configPath>.state` declares, the rest of it checked but not kept: 1 for a
// missing file or one without the key. Read and decode errors as loadState's.
Result<std::int64_t> stateFileVersion(const std::string& configPath);

// Publishes the whole state to `statePath` (rename).
Error saveState(const std::string& statePath, const Disk& state);

// The state file and the content the process holds of it. Content changes only through
// `update`, so that memory and file never tell different stories.
class StateFile {
 public:
  using Mutation = std::function<Error(Disk&)>;

  StateFile() = default;
  // A file written whole by every update, without a journal (the file of the older
  // notification flow, and tests).
  StateFile(std::string path, Disk content) : path_(std::move(path)), disk_(std::move(content)) {
    indexAll();
  }

  const std::string& path() const { return path_; }
  const Disk& disk() const { return disk_; }

  // Runs `mutation` on the content and makes the result durable: with a journal, the results it
  // set or removed go to the journal as one record, flushed once (the first content, and a
  // change of the version or the links, are written whole instead); without one the whole file
  // is published. When the mutation fails, or nothing could be written, the content is put back
  // as it was and the error returned. When the new file is in place and only flushing its
  // directory failed, the new content is kept (it is what the file holds) and the error
  // returned. When even cutting a failed record away again fails, this and every later update
  // fail with "state_journal_unknown" (see Journal::append).
  Error update(const Mutation& mutation);

  // Writes the whole content to the file and empties the journal (nothing without a journal,
  // or when the file already holds everything). A failure loses nothing: the journal still
  // holds every change.
  Error checkpoint();

  // Replaces the content without writing, for content that was just read from the file (or,
  // in tests, put in place before anything runs).
  void reset(Disk content) {
    disk_ = std::move(content);
    changedAll_ = true;
    indexAll();
  }

  // The keys of the results still in progress, kept up to date with the content: those
  // "observing" (handed over; their runtime is watched) and those "uncertain" (the user settles
  // them). They are few however long the history: a pass that looks for them reads these
  // instead of every result.
  const std::set<std::string>& observing() const { return observing_; }
  const std::set<std::string>& uncertain() const { return uncertain_; }

  // The results changed since the last call: `all` when any of them may have (the first call,
  // and after the content was replaced or written without a journal), otherwise the keys each
  // update set or removed. For the one reader in a process that keeps its own view of the
  // results (result recovery), so that it need not walk every result of a long history.
  struct ChangedResults {
    bool all = false;
    std::vector<std::string> keys;
  };
  ChangedResults takeChangedResults();

 private:
  friend Result<StateFile> openStateFile(const std::string&, JournalWriter);
  void rollback(std::int64_t version, std::map<std::string, protocol::Link> links);
  Error writeWhole();
  // Appends the results the change under way set or removed to the journal (nothing when it
  // left them as they were).
  Error journalChange();

  std::string path_;
  Disk disk_;
  void noteChanged();
  void indexAll();
  void indexTouched();
  void index(const std::string& key, const ResultRecord* record);

  std::unique_ptr<Journal> journal_;  // none: every update writes the whole file
  bool wholeNext_ = false;            // the file on disk is of version 0: rewrite it first
  // Results changed since takeChangedResults was last called.
  std::vector<std::string> changed_;
  bool changedAll_ = true;
  std::set<std::string> observing_;
  std::set<std::string> uncertain_;
};

// Opens `<configPath>.state` with its journal under loadState's rules, for the one process that
// writes it (under the bridge's lock).
Result<StateFile> openStateFile(const std::string& configPath, JournalWriter writer = {});

}  // namespace bridge::storage
