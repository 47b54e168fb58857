#include "desktop/relationship_deletion.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/event_log.h"
#include "base/private_files.h"
#include "base/text.h"
#include "batches/local_batches.h"
#include "intake/artifact_bindings.h"
#include "intake/deleted_claim.h"
#include "service/received_history.h"
#include "storage/lock.h"

namespace bridge::desktop {

namespace {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A batch has started once any member was handed to a runtime or its outcome is open.
bool started(const batches::LocalBatch& batch, const storage::Disk& state) {
  for (const std::string& member : batch.members) {
    auto result = state.results.find(member);
    if (result == state.results.end())
      continue;
    const storage::ResultRecord& r = result->second;
    if (r.action == storage::kActionUncertain || r.action == storage::kActionObserving ||
        r.startedAt > 0)
      return true;
  }
  return false;
}

// Opens the batch store of the record's partition when the record has none. `absent` is set
// when there is no store file, and so nothing to close.
Error openStore(Bridge& bridge, bool& absent) {
  if (bridge.batches)
    return {};
  const std::string file = bridge.layout.batchesFile();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      absent = true;
      return {};
    }
    return Error::fromErrno("stat " + file, errno);
  }
  Result<std::shared_ptr<batches::LocalBatches>> store = batches::openLocalBatches(file);
  if (!store)
    return store.error();
  bridge.batches = *store;
  return {};
}

}  // namespace

Error deleteRelationship(Bridge& bridge, const std::string& binding) {
  Result<bool> revoked =
      intake::artifactRevoked(bridge.layout.statePath, bridge.cfg.device_id, binding);
  if (!revoked)
    return revoked.error();
  if (!*revoked)
    return Error("relationship_delete_not_fenced");

  bool absent = false;
  if (Error err = openStore(bridge, absent))
    return err;
  if (absent)
    return {};

  // Decide on the whole store first: a batch that mixes bindings refuses the deletion before
  // anything is closed, whatever order the batches are visited in.
  const batches::BatchDisk snapshot = bridge.batches->snapshot();
  std::vector<const batches::LocalBatch*> closing;
  for (const auto& [id, batch] : snapshot.batches) {
    if (batch.phase != batches::kPhaseWaiting && batch.phase != batches::kPhaseReady)
      continue;
    std::size_t ofBinding = 0;
    for (const std::string& member : batch.members) {
      auto task = snapshot.tasks.find(member);
      if (task != snapshot.tasks.end() && task->second.task.bindingId == binding)
        ++ofBinding;
    }
    if (ofBinding == 0 || started(batch, bridge.state.disk()))
      continue;
    if (ofBinding != batch.members.size())
      return Error("relationship_batch_mismatch");
    closing.push_back(&batch);
  }

  for (const batches::LocalBatch* batch : closing) {
    const std::int64_t now = nowSeconds();
    Error published = bridge.state.update([&](storage::Disk& next) -> Error {
      for (const std::string& member : batch->members) {
        auto result = next.results.find(member);
        if (result == next.results.end() || !result->second.confirmed)
          next.results[member] = intake::relationshipDeletedOutcome(member, now);
      }
      return {};
    });
    if (published)
      return published;

    for (const std::string& member : batch->members) {
      if (Error err =
              service::saveHistoryResult(bridge.layout, bridge.state.disk().results.at(member)))
        return err;
    }

    const std::string batchID = batch->id;
    Error err = bridge.batches->update([&](batches::BatchDisk& disk) -> Error {
      auto it = disk.batches.find(batchID);
      if (it == disk.batches.end())
        return Error(batches::kLocalBatchSourceMissing);
      it->second.phase = batches::kPhaseDone;
      it->second.waitReason.clear();
      for (const std::string& member : it->second.members) {
        auto task = disk.tasks.find(member);
        if (task != disk.tasks.end())
          task->second.finished = true;
      }
      return {};
    });
    if (err)
      return err;
  }
  return {};
}

Error deleteRelationshipOffline(const std::string& configPath, const std::string& binding,
                                const std::string& device, const std::string& partition) {
  if (!hexDigits(binding, 32, HexCase::kEither) || !hexDigits(partition, 64, HexCase::kEither) ||
      !asciiIdentifier(device, 128)) {
    return Error("invalid_relationship_request");
  }

  Bridge bridge;
  bridge.cfg.device_id = device;
  // Partitions are named in lower case on disk; a partition given in capitals must find the
  // same directory on a case-sensitive file system.
  bridge.layout = storage::StorageLayout{configPath + ".state", toLowerASCII(partition)};
  if (Error err = bridge.layout.checkOwnFolders())
    return err;

  Result<storage::LockFile> lock = storage::LockFile::acquire(
      configPath + ".lock", "bridge_already_running", storage::LockFile::Links::kRefuse);
  if (!lock)
    return lock.error();

  // Only a state file of version 1 is changed here: converting one of version 0 is `run`'s.
  Result<std::int64_t> version = storage::stateFileVersion(configPath);
  if (!version)
    return version.error();
  if (*version != 1)
    return Error(storage::kUnsupportedDataVersion);
  Result<storage::StateFile> opened = storage::openStateFile(configPath);
  if (!opened)
    return opened.error();
  bridge.state = std::move(*opened);
  Error err = deleteRelationship(bridge, binding);
  // Like `run`, the command leaves the batch store and the state as one whole file each. A
  // failure loses nothing (the journal still holds the change), so it does not turn a done
  // deletion into a failed one.
  if (bridge.batches) {
    if (Error folded = bridge.batches->checkpoint())
      emit("local-batches", "checkpoint_failed", folded);
  }
  if (Error folded = bridge.state.checkpoint())
    emit("state", "checkpoint_failed", folded);
  return err;
}

}  // namespace bridge::desktop
