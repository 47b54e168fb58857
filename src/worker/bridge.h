#pragma once

// The record one worker of the bridge works on, made of parts with one purpose each. `run`
// builds one; the review collector and the website review worker each get their own copy
// (workerCopy), so that the maintenance flag belongs to the copy whose call saw it, while the
// HTTP client, the push hub and the drain context are shared by all. Functions take the part
// they use; only those that need several take the whole record.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batches/local_batches.h"
#include "push/hub.h"
#include "service/client.h"
#include "service/run_control.h"
#include "storage/config.h"
#include "storage/layout.h"
#include "storage/lock.h"
#include "storage/skipped_entries.h"
#include "storage/state_file.h"

namespace bridge {

// What one worker remembers within the process and never stores.
struct WorkerMemo {
  // Keys already handled in this process.
  std::map<std::string, bool> checked;
  // Held tasks handed over by the batch store whose received history entry is still to be
  // stored or made to name its batch (see result recovery). Once done, neither ever changes
  // again, so a task leaves this list for good.
  std::vector<std::string> historyUnseen;
  // Results that result recovery must look at again: those not yet settled for good when it
  // last looked, and those changed since.
  std::set<std::string> unsettledResults;
  // Tasks whose results say they certainly never reached the agent, and whose batch has not yet
  // been given its closing receipt (see result recovery).
  std::set<std::string> undeliveredUnclosed;
  // The OpenClaw gateway command line passed its preflight in this process.
  bool gatewayCLIReady = false;
  // The last collection pass saw a full page of work.
  bool moreWork = false;
  // The lock beside the desktop client's signal store that makes this worker the one process
  // routing its signals; once taken, kept until the worker ends.
  std::optional<storage::LockFile> signalStoreLock;
  // Another process held that lock when this worker last tried, and this worker has said so.
  bool signalStoreInUseTold = false;
};

struct Bridge {
  // The configuration as read at start; the service client reads it.
  storage::Config cfg;
  // Where every file lives. Set once the configuration is known.
  storage::StorageLayout layout;
  service::ServiceClient service{cfg, nullptr};
  service::RunControl run;
  // The state file; only the record `run` built holds it, copies start empty.
  storage::StateFile state;
  // The open batch store of the current storage partition.
  std::shared_ptr<batches::LocalBatches> batches;
  std::shared_ptr<push::PushHub> push;
  // The entries every worker's passes go around; shared by all copies (`run` keeps it in a file).
  std::shared_ptr<storage::SkippedEntries> skipped = std::make_shared<storage::SkippedEntries>();
  WorkerMemo memo;

  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Places the record's files beside the state file at `statePath`, in the storage partition of
  // the configuration as it is now; the state file keeps its content.
  void locate(const std::string& statePath);
};

// A worker's own record: copies of the configuration, the layout, the HTTP client, the push hub,
// the skipped entries and the drain context; every other part empty.
std::unique_ptr<Bridge> workerCopy(const Bridge& from);

}  // namespace bridge
