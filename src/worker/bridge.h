#pragma once

// The record one worker of the bridge works on, made of parts with one purpose each. `run`
// builds one; the review collector and the website review worker each get their own copy
// (workerCopy), so that the maintenance flag belongs to the copy whose call saw it, while the
// HTTP client, the push hub and the drain context are shared by all. Functions take the part
// they use; only those that need several take the whole record. What a worker remembers from
// one pass to the next is kept by whoever runs the passes, not here.

#include <memory>
#include <string>

#include "batches/local_batches.h"
#include "push/hub.h"
#include "service/client.h"
#include "service/run_control.h"
#include "storage/config.h"
#include "storage/layout.h"
#include "storage/skipped_entries.h"
#include "storage/state_file.h"

namespace bridge {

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
