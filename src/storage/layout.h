#pragma once

// Where the bridge keeps its files. Everything sits beside the configuration file, private to
// the user; what belongs to one account (service, space and device) sits under the storage
// partition, so that two accounts never read each other's history or batches:
//
//   <config>.state                                            the state file
//   <config>.state.history/<partition>/<Hash(task id)>.json   received history
//   <config>.state.domain-feed/<partition>/...                data-domain feed
//   <config>.state.batches/<partition>/state.json             batch store
//   <config>.state.notices/<partition>/                       notification journal
//   <config>.state.reply-manifests/<batch id>.json            reply manifests
//   <config>.state.reply-receipts/<batch id>.json             reply receipts
//   <config>.state.skipped.json                               entries `run` is going around
//   <config>.state.bindings.sqlite                            the desktop client's binding store
//   <config directory>/agent-rules.json                       the agent handling rules (read only)
//   <config directory>/data/signals-<partition>.sqlite        the desktop client's signal store
//   <config directory>/data/signals-<partition>.sqlite.lock   held by the run routing its signals
//
// The layout is worked out once, when a command has read its configuration, and never changes.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/config.h"

namespace bridge::storage {

// The storage partition of a configuration: with `handoff_version` 2 the Hash of
// url + NUL + space_id + NUL + device_id; otherwise the Hash of the token. 64 lower-case
// hexadecimal digits.
std::string storagePartition(const Config& cfg);

struct StorageLayout {
  std::string statePath;  // the configuration path with ".state" appended
  std::string partition;  // storagePartition of the configuration, unless given otherwise

  // The layout of the configuration at `configPath`.
  static StorageLayout of(const std::string& configPath, const Config& cfg);

  std::string historyDirectory() const;
  // The history file of one task: historyDirectory() + "/" + Hash(taskID) + ".json".
  std::string historyPath(std::string_view taskID) const;
  std::string domainFeedDirectory() const;
  std::string batchesFile() const;
  std::string noticesDirectory() const;
  std::string replyManifestPath(std::string_view batchID) const;
  std::string replyReceiptPath(std::string_view batchID) const;
  std::string bindingStorePath() const;
  // The entries a `run` goes around because of their own data (see SkippedEntries).
  std::string skippedEntriesPath() const;

  // The folders that hold only the bridge's own files (history, feed, batches, notices, reply
  // manifests and receipts); the state file's own folder is the user's configuration folder.
  std::vector<std::string> ownFolders() const;
  // Checks every folder of ownFolders() and the folder above each that is the bridge's too
  // (`<config>.state.history` and the like) with checkPrivateDirectory, outermost first: none
  // may be a symbolic link or writable by group or others. The configuration's own folder is
  // the user's and is not checked. The first failure is returned.
  Error checkOwnFolders() const;
  // The directory of the state file (and of the configuration) + "/agent-rules.json".
  std::string agentRulesPath() const;
  // The directory of the state file + "/data/signals-" + partition + ".sqlite".
  std::string signalStorePath() const;
  // signalStorePath() + ".lock": every configuration that shares the store shares this lock.
  std::string signalStoreLockPath() const;
};

}  // namespace bridge::storage
