/*
 * Builds every storage path by string concatenation from two values: statePath (the configuration
 * path with ".state") and the partition. storagePartition picks what is hashed into the partition.
 * Per-account folders end in the partition, while reply manifests and receipts and the files in
 * the configuration's folder are keyed otherwise. checkOwnFolders takes ownFolders(), adds the
 * bridge's folder above each, and checks them in order.
 */
#include "storage/layout.h"

#include <algorithm>

#include "base/private_files.h"
#include "protocol/keys.h"

namespace bridge::storage {

std::string storagePartition(const Config& cfg) {
  if (cfg.handoff_version == 2) {
    std::string key = cfg.url;
    // The NUL separators keep field boundaries: url "a" with space "bc" and url "ab" with space
    // "c" hash different keys.
    key += '\0';
    key += cfg.space_id;
    key += '\0';
    key += cfg.device_id;
    return protocol::Hash(key);
  }
  // Every other handoff_version, 0 and 1 included, partitions by the token alone.
  return protocol::Hash(cfg.token);
}

StorageLayout StorageLayout::of(const std::string& configPath, const Config& cfg) {
  return StorageLayout{configPath + ".state", storagePartition(cfg)};
}

std::string StorageLayout::historyDirectory() const {
  return statePath + ".history/" + partition;
}

std::string StorageLayout::historyPath(std::string_view taskID) const {
  return historyDirectory() + "/" + protocol::Hash(taskID) + ".json";
}

std::string StorageLayout::domainFeedDirectory() const {
  return statePath + ".domain-feed/" + partition;
}

std::string StorageLayout::batchesFile() const {
  return statePath + ".batches/" + partition + "/state.json";
}

std::string StorageLayout::noticesDirectory() const {
  return statePath + ".notices/" + partition;
}

std::string StorageLayout::replyManifestPath(std::string_view batchID) const {
  // Reply manifests and receipts sit outside any partition folder, named by the batch ID as given.
  return statePath + ".reply-manifests/" + std::string(batchID) + ".json";
}

std::string StorageLayout::replyReceiptPath(std::string_view batchID) const {
  return statePath + ".reply-receipts/" + std::string(batchID) + ".json";
}

std::vector<std::string> StorageLayout::ownFolders() const {
  // The batches entry is the folder of batchesFile(), without "/state.json".
  return {historyDirectory(), domainFeedDirectory(),          statePath + ".batches/" + partition,
          noticesDirectory(), statePath + ".reply-manifests", statePath + ".reply-receipts"};
}

std::string StorageLayout::bindingStorePath() const {
  return statePath + ".bindings.sqlite";
}

std::string StorageLayout::skippedEntriesPath() const {
  return statePath + ".skipped.json";
}

namespace {

// The directory part of `path` without its final "/": "." for a bare name, "" for the root.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // For "/bridge.json" rfind gives 0 and the result is "", so appending "/agent-rules.json" yields
  // "/agent-rules.json"; for "bridge.json" it gives ".".
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

Error StorageLayout::checkOwnFolders() const {
  const std::string userFolder = directoryOf(statePath);
  std::vector<std::string> folders;
  auto add = [&](const std::string& folder) {
    // A linear search keeps each folder once at its first position, so the order built below
    // survives.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  };
  for (const std::string& folder : ownFolders()) {
    // The folder above a partition folder is the bridge's as well; above the reply folders
    // lies the user's configuration folder.
    const std::string above = directoryOf(folder);
    // For the reply folders the folder above is the configuration's, e.g.
    // "/c/bridge.json.state.reply-manifests" gives "/c", which is left out.
    if (above != userFolder)
      add(above);
    // Added after its parent, so each outer folder is checked before the one inside it.
    add(folder);
  }
  for (const std::string& folder : folders) {
    // Stops at the first folder that fails; later folders are not checked.
    if (Error err = checkPrivateDirectory(folder))
      return err;
  }
  return {};
}

std::string StorageLayout::agentRulesPath() const {
  return directoryOf(statePath) + "/agent-rules.json";
}

std::string StorageLayout::signalStorePath() const {
  // Keyed by the configuration's folder and the partition, not by statePath, so configurations in
  // one folder with the same partition share one store.
  return directoryOf(statePath) + "/data/signals-" + partition + ".sqlite";
}

std::string StorageLayout::signalStoreLockPath() const {
  return signalStorePath() + ".lock";
}

}  // namespace bridge::storage
