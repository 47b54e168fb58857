#include "store/local_batches.h"

#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/private_files.h"
#include "base/text.h"
#include "store/batch_codec.h"
#include "store/batch_summary.h"

namespace bridge::store {

namespace {

bool knownPhase(std::string_view phase) {
  return phase == kPhaseWaiting || phase == kPhaseReady || phase == kPhaseRunning ||
         phase == kPhaseDone;
}

// The store's invariants, on its whole content or on its summary. The maps hold every batch and
// task ever seen; looking each member up in a hash index instead of the trees saves a cache miss
// per tree level.
template <class Disk>
Error checkInvariants(const Disk& disk) {
  using Held = typename decltype(disk.tasks)::mapped_type;
  std::unordered_map<std::string_view, const Held*> tasks;
  tasks.reserve(disk.tasks.size());
  for (const auto& [id, held] : disk.tasks)
    tasks.emplace(id, &held);
  std::unordered_set<std::string_view> batches;
  batches.reserve(disk.batches.size());
  for (const auto& [key, batch] : disk.batches) {
    if (batch.id != key || !hexDigits(batch.id, 64, HexCase::kLower) || batch.members.empty() ||
        !knownPhase(batch.phase)) {
      return Error(kInvalidLocalBatchState);
    }
    batches.insert(key);
    for (const std::string& member : batch.members) {
      auto held = tasks.find(member);
      if (held == tasks.end() || held->second->batchId != key || held->second->task.id != member) {
        return Error(kInvalidLocalBatchState);
      }
    }
    for (const auto& opinion : batch.opinions) {
      auto held = tasks.find(opinion.taskId);
      if (held == tasks.end() || held->second->batchId != key || opinion.index < 0)
        return Error(kInvalidLocalBatchState);
    }
  }
  for (const auto& [id, held] : disk.tasks) {
    if (!batches.contains(held.batchId))
      return Error(kInvalidLocalBatchState);
  }
  return {};
}

// A store that does not decode is named with its path: the decoder's words alone ("json: ...")
// would not tell the user which file is damaged.
Error decodeFile(std::string_view text, BatchDisk& disk, BatchFileNulls& nulls) {
  return decodeBatchDisk(text, disk, nulls);
}
Error decodeFile(std::string_view text, BatchStoreSummary& disk, BatchFileNulls& nulls) {
  return decodeBatchStoreSummary(text, disk, nulls);
}

template <class Disk = BatchDisk>
Result<Disk> readBatchFile(std::string_view text, const std::string& file) {
  Disk disk;
  BatchFileNulls nulls;
  if (Error err = decodeFile(text, disk, nulls))
    return Error::wrap(file + ": " + err.text(), err);
  // Null maps mean a format this build does not know; null entries are a broken file.
  if (disk.version != 1 || nulls.nullMap)
    return Error(kUnsupportedLocalBatchVersion);
  if (nulls.nullEntry)
    return Error(kInvalidLocalBatchState);
  return disk;
}

}  // namespace

LocalBatches::LocalBatches(std::string file, BatchDisk state, std::string image,
                           Publisher publisher)
    : file_(std::move(file)),
      publisher_(publisher ? std::move(publisher)
                           : Publisher([](const std::string& path, std::string_view bytes) {
                               return publishPrivateBytes(path, bytes, Publish::kRename);
                             })),
      state_(std::move(state)),
      image_(std::move(image)) {}

namespace {

template <class Disk>
Result<Disk> readStore(const std::string& file) {
  std::string text;
  if (Error err = readPrivateText(file, text)) {
    if (isNotFound(err))
      return Disk{};
    return err;
  }
  Result<Disk> decoded = readBatchFile<Disk>(text, file);
  if (!decoded)
    return decoded.error();
  if (Error err = checkInvariants(*decoded))
    return err;
  return decoded;
}

}  // namespace

Result<BatchDisk> readLocalBatches(const std::string& file) {
  return readStore<BatchDisk>(file);
}

Result<BatchStoreSummary> readBatchStoreSummary(const std::string& file) {
  return readStore<BatchStoreSummary>(file);
}

Result<std::shared_ptr<LocalBatches>> openLocalBatches(const std::string& file,
                                                       Publisher publisher) {
  BatchDisk disk;
  std::string text;
  if (Error err = readPrivateText(file, text)) {
    if (!isNotFound(err))
      return err;
    text = encodeBatchDisk(disk);
  } else {
    Result<BatchDisk> decoded = readBatchFile(text, file);
    if (!decoded)
      return decoded.error();
    disk = std::move(*decoded);
    if (Error err = checkInvariants(disk))
      return err;
  }
  // What the file holds decodes to the content again, so it serves as the image to undo to.
  std::string image = std::move(text);
  return std::make_shared<LocalBatches>(file, std::move(disk), std::move(image),
                                        std::move(publisher));
}

Error LocalBatches::update(const Mutation& mutation) {
  std::lock_guard lock(mu_);
  if (Error err = mutation(state_)) {
    if (Error restore = rollbackLocked())
      return Error::join({err, restore});
    return err;
  }
  return publishLocked(encodeBatchDisk(state_, image_.size()));
}

Error LocalBatches::publishLocked(std::string bytes) {
  Error err = publisher_(file_, bytes);
  if (publishLanded(err)) {
    // The new file is in place (a failure could only be the directory flush, which the next
    // publish repeats): memory keeps what the file holds.
    image_ = std::move(bytes);
    return err;
  }
  if (Error restore = rollbackLocked())
    return Error::join({err, restore});
  return err;
}

Error LocalBatches::rollbackLocked() {
  Result<BatchDisk> before = readBatchFile(image_, file_);
  if (!before)
    return before.error();
  state_ = std::move(*before);
  return {};
}

BatchDisk LocalBatches::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<ReceivedTask> LocalBatches::heldTask(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = state_.tasks.find(id);
  if (it == state_.tasks.end())
    return std::nullopt;
  return it->second;
}

void signalWake(WakeSignal& signal) {
  signal.raise();
}

}  // namespace bridge::store
