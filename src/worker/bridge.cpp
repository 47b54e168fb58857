/*
 * Places a record's files beside its state file, and builds a worker record that shares the
 * original's configuration, layout, HTTP client, push hub, skipped entries and drain context.
 */
#include "worker/bridge.h"

namespace bridge {

void Bridge::locate(const std::string& statePath) {
  // The partition comes from `cfg` as it is now, so the configuration must be filled in before
  // this call.
  layout = storage::StorageLayout{statePath, storage::storagePartition(cfg)};
  // The state file moves to the new path but is given its current content, so nothing loaded is
  // lost.
  state = storage::StateFile(statePath, state.disk());
}

std::unique_ptr<Bridge> workerCopy(const Bridge& from) {
  auto copy = std::make_unique<Bridge>();
  copy->cfg = from.cfg;
  copy->layout = from.layout;
  copy->service.http = from.service.http;
  copy->push = from.push;
  // The shared pointer is copied, so every worker copy works on the same skipped entries.
  copy->skipped = from.skipped;
  copy->run.drain = from.run.drain;
  return copy;
}

}  // namespace bridge
