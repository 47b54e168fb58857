#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/http.h"
#include "base/wake.h"
#include "storage/config.h"
#include "storage/state_file.h"

namespace bridge {

namespace store {
class LocalBatches;
}
namespace push {
class PushHub;
}
namespace desktop {
class ResolutionQueue;
}

// The shared state one worker of the bridge runs on. `run` builds one at start-up; the review
// collector and the website review worker each get their own copy (workerCopy), so flags such as
// `maintenance` belong to the copy that saw them, while the push hub, the drain context and the
// HTTP client are shared by all.
struct Bridge {
  // The open batch store of the current storage partition.
  std::shared_ptr<store::LocalBatches> batches;
  // The OpenClaw gateway command line passed its preflight in this process.
  bool gatewayCLIReady = false;
  std::shared_ptr<push::PushHub> push;
  // When set, the directory under which the received history lives (else `path` + ".history").
  std::string history;
  // The last collection pass saw a full page of work.
  bool moreWork = false;
  // The service answered 503 "service_maintenance"; never cleared within the process.
  std::atomic<bool> maintenance{false};
  // Raised when `maintenance` is first set, so that a worker sleeping on this record (the batch
  // executor may wait for hours, or for the user) notices at once rather than at its next pass.
  WakeSignal maintenanceEntered;
  // Ends when the process is asked to drain; absent outside `run`.
  std::optional<Context> drain;
  storage::Config cfg;
  storage::Disk state;
  // The state file: the configuration path with ".state" appended.
  std::string path;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<desktop::ResolutionQueue> resolutions;
  // Keys already handled in this process.
  std::map<std::string, bool> checked;
  // When set, replaces the computed storage partition.
  std::string storageOverride;

  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // True once the bridge should start nothing new: drained or in maintenance.
  bool draining() const { return maintenance.load() || (drain && drain->done()); }
};

// A worker's own record: copies of the configuration, the state path, the HTTP client, the push
// hub and the drain context; every other field empty.
std::unique_ptr<Bridge> workerCopy(const Bridge& from);

}  // namespace bridge
