#pragma once

// The local batch store: the durable queue between handoff intake and delivery to the agent.
//
// Every accepted handoff is held as a ReceivedTask, and every held task belongs to exactly one
// LocalBatch, a group of tasks for one target delivered to the agent in one turn. For review
// events the store also keeps the newest occurrence of each feedback item (`latest`), so that a
// repeated or stale event never reaches the agent twice, and it holds a batch open for 10
// seconds after its last substantive item so that a burst of comments is delivered at once.
//
// The store is one private JSON file per storage partition,
// <state path>.batches/<partition>/state.json, and beside it a journal (state.journal) of the
// changes made since that file was last written whole (see storage/journal.h). Content changes
// only through `update` (mutation, journal record, roll back on failure); readers take deep
// copies with `snapshot`. The journal is folded into the file when it has grown past half the
// file's size and when `checkpoint` is called (at the end of `run`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/private_files.h"
#include "base/wake.h"
#include "batches/batch_journal.h"
#include "batches/batch_records.h"
#include "notify/policy.h"
#include "protocol/records.h"
#include "storage/change_journal.h"
#include "storage/layout.h"

namespace bridge::batches {

// The store's error codes.
inline constexpr char kLocalBatchSourceMissing[] = "local_batch_source_missing";
inline constexpr char kInvalidLocalBatchState[] = "invalid_local_batch_state";
inline constexpr char kUnsupportedLocalBatchVersion[] = "unsupported_local_batch_version";
// A step that needs the batch store found none open.
inline constexpr char kLocalBatchStoreUnavailable[] = "local_batch_store_unavailable";
// A journal record failed and what reached the journal of it could not be cut away again: the
// journal's end is unknown, so the store takes no more changes until it is opened again.
inline constexpr char kLocalBatchJournalUnknown[] = "local_batch_journal_unknown";
// The review events of a task to enqueue are malformed: the task alone is held back.
inline constexpr char kInvalidReviewEvents[] = "invalid_review_events";

// How a finished file reaches the disk: publishPrivateBytes with rename unless a test says
// otherwise. Its error says, through publishLanded, whether the new file is nevertheless in
// place (only the directory flush failed).
using Publisher = std::function<Error(const std::string& path, std::string_view bytes)>;

// A mutation of the store's content; an error rolls the content back.
using Mutation = std::function<Error(BatchDisk&)>;

using storage::JournalWriter;

// True when the change of an update that failed with `err` may nevertheless be on disk, where
// the next open finds it: the whole file in place with only its directory unflushed (see
// publishLanded), or a journal record that could not be cut away again
// ("local_batch_journal_unknown"). A caller that made something else durable to go with the
// change keeps it then.
bool updateMayHaveLanded(const Error& err);

// The journal beside the store's file: "state.journal" for "state.json".
std::string journalPathOf(const std::string& file);

class LocalBatches {
 public:
  // Set by the executor while it waits for the user to settle an uncertain outcome; the
  // collector claims nothing new while it is set. Never stored.
  std::atomic<bool> blocked{false};
  // Tells the executor that something changed (see signalWake).
  WakeSignal wake;

  const std::string& file() const { return file_; }

  // Runs `mutation` on the content under the store's lock and makes the result durable: the
  // entries it changed (and the keys it removed) go to the journal as one record, flushed once.
  // A store without a file yet is written whole instead, so that the file exists once the store
  // holds anything. When the mutation fails, or the record cannot be written and flushed, the
  // content is put back exactly as it was, the record is cut away again, and the error is
  // returned: memory and disk change together or not at all. When the journal has grown past
  // half the file's size, the update then folds it into the file (a failure to do so loses
  // nothing: the journal still holds it, and folding is tried again later).
  // The mutation must not call back into the store.
  //
  // When even cutting the failed record away fails, the disk may hold that record whole while
  // memory went back: the update fails with "local_batch_journal_unknown", and so does every
  // later update and checkpoint of this store object, so that nothing is ever written after
  // bytes of unknown content (a record behind them would turn a torn tail into a broken middle)
  // and memory is never written over the disk. The next open reads what the disk holds as for a
  // kill -9 at that moment: the record whole is replayed, as if the process had died just after
  // the update returned success; a part of it is a torn tail, dropped as if it had died before.
  // A kill -9 there leaves the same states, which the bridge recovers from: what was reported
  // done is never lost, and a change reported failed may come back as one made just before a
  // crash.
  Error update(const Mutation& mutation);

  // Writes the whole content to the file and empties the journal. When the file cannot be
  // written the journal is kept as it is (it still holds every change). When the new file is in
  // place but its directory could not be flushed, the error is returned, the journal is kept,
  // and the next update flushes the directory first. A store whose journal's end is unknown
  // (see update) writes nothing and fails with "local_batch_journal_unknown".
  Error checkpoint();

  // The store's open work, kept up to date by every change: the batches not yet done, and the
  // held tasks with something left to do (not finished, not acknowledged to the service, or
  // with a notice not yet written). A long history is nearly all settled: a pass that looks for
  // work walks these instead of every entry.
  struct OpenWork {
    std::set<std::string> batches;
    std::set<std::string> tasks;
  };

  // A deep copy of the content, sharing nothing with the store.
  BatchDisk snapshot() const;
  // The part of a snapshot that work on some batches reads, copied without the rest of a large
  // store: the batches `wanted` picks among those not yet done and those holding the tasks
  // `alsoTasks` names (it sees each batch and the whole content), every other batch of their
  // scopes, and the tasks the picked batches name as members or opinions. Held tasks of other
  // batches and `latest` are left out. `wanted` must not call into the store.
  BatchDisk snapshotOf(
      const std::vector<std::string>& alsoTasks,
      const std::function<bool(const LocalBatch&, const BatchDisk&)>& wanted) const;
  // The same part for the one batch `id`, done or not (empty when the store has no such batch).
  BatchDisk snapshotOfBatch(const std::string& id) const;
  // Runs `reader` on the content under the store's lock, without copying it: for a caller that
  // needs a little of a large store. `reader` must be quick and must not call into the store.
  void read(const std::function<void(const BatchDisk&)>& reader) const;
  // `read` with the store's open work beside the content.
  void readOpen(const std::function<void(const BatchDisk&, const OpenWork&)>& reader) const;
  // A copy of one held task, as a snapshot would show it, without copying the rest.
  std::optional<ReceivedTask> heldTask(const std::string& id) const;
  // The ids of the tasks added since the last call, in the order their changes succeeded; the
  // first call gives every task the store holds. For the one reader in a process that must see
  // each new task once (result recovery), without walking a long history to find them.
  std::vector<std::string> takeAddedTasks();

  // Adds one accepted task received at `at`: its review events (if any) become the batch's
  // items, duplicate and stale items are dropped, the task joins a waiting batch of its scope or
  // opens a new one, and with a policy its notification is built (one per source event). Fails
  // with "invalid_review_events" without changing anything when the message names a
  // review-event type but is malformed, or when a "review" task carries no review events.
  // Raises `wake` after a successful change.
  Error enqueue(protocol::Task task, std::chrono::system_clock::time_point at,
                const notify::NotificationPolicy* policy, bool received);

  // What openLocalBatches found on disk.
  struct Found {
    BatchDisk state;
    storage::Journal::Found journal;  // the file's identity and the journal's intact end
  };
  LocalBatches(std::string file, Found found, Publisher publisher, JournalWriter writer);
  LocalBatches(const LocalBatches&) = delete;
  LocalBatches& operator=(const LocalBatches&) = delete;

 private:
  void startTracking();
  void rollback(std::int64_t version);
  void commit();
  void noteAddedTasks();
  // The indexes (open work, scopes, notice keys): built from the whole content, or brought up
  // to date with what the change under way reached.
  void indexAll();
  void noteIndexes();
  void indexBatch(const std::string& id, const LocalBatch& batch);
  void unindexBatch(const std::string& id, const LocalBatch& batch);
  void indexTask(const std::string& id, const ReceivedTask& held);
  void unindexTask(const std::string& id, const ReceivedTask& held);
  // The held tasks, in key order, whose notice key may be that of `task` (the caller compares
  // the texts). Under the store's lock.
  std::vector<std::string> heldWithNoticeKeyOf(const protocol::Task& task) const;
  BatchDisk copyPart(const std::vector<const LocalBatch*>& picked) const;
  Error checkpointLocked();

  const std::string file_;
  const Publisher publisher_;
  mutable std::mutex mu_;
  BatchDisk state_;
  storage::Journal journal_;
  // Tasks added since takeAddedTasks was last called; until its first call, every task counts.
  std::vector<std::string> added_;
  bool addedAll_ = true;
  OpenWork open_;
  // Every batch's id under its scope, kept up to date as the open work is: a part of the store
  // copies the batches of a scope without walking the others.
  std::map<std::string, std::set<std::string>, std::less<>> scopes_;
  // The held tasks that came from a source event, under the hash of their notice key: those an
  // arriving task shares its notice with are found without walking the others. (A task without
  // a source event has a key of its own.)
  std::unordered_multimap<std::size_t, std::string> noticeKeys_;
};

// Opens the store at `file`. A missing file gives an empty store (version 1; the first update
// creates it); other read and decoding errors are returned. A version other than 1, or a null
// `batches`, `tasks` or `latest`, fails with "unsupported_local_batch_version"; a broken
// invariant (batch id not its key or not 64 lower-case hexadecimal characters, no members, an
// unknown phase, a member or item whose task is missing or names another batch, a negative
// index, a task whose batch is missing, a null entry) fails with "invalid_local_batch_state".
// The journal beside the file is replayed on top of it: records that extend another file are
// already in this one and are skipped; a torn last record is dropped (and cut away before the
// next record is written); a journal that cannot be read before its end fails with
// "invalid_local_batch_state".
Result<std::shared_ptr<LocalBatches>> openLocalBatches(const std::string& file,
                                                       Publisher publisher = {},
                                                       JournalWriter writer = {});

// The content of the store at `file` (with its journal) under the rules of openLocalBatches, for
// a reader that changes nothing and may run while `run` writes: no store object is made and
// nothing is written. When the file was replaced while it read, it reads again.
Result<BatchDisk> readLocalBatches(const std::string& file);

// Raises `signal` without waiting; a pending signal absorbs the new one.
void signalWake(WakeSignal& signal);

}  // namespace bridge::batches
