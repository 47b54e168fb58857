/*
 * Checks which inputs decide storagePartition and the exact path of every StorageLayout accessor.
 * It covers a configuration under "/c", one in the root directory, one named without a directory,
 * and a layout whose partition is given directly.
 */
#include "storage/layout.h"

#include <gtest/gtest.h>

namespace bridge::storage {
namespace {

TEST(StorageLayoutTest, PartitionFollowsTokenOrServiceSpaceAndDevice) {
  // Known digests: SHA-256 of "tok", and of "https://svc.example\0space-1\0dev-1".
  const std::string byToken = "1a7674eb4ee78df7e1ac439a93c3fa8e3c945784d4dec9fd8e3011738b2f1d62";
  const std::string byDevice = "91c182aa519da1d29580ed5a6b2e29a6eb887669ec867119b3917cb65f52b40c";
  Config cfg;
  cfg.url = "https://svc.example";
  cfg.token = "tok";
  cfg.space_id = "space-1";
  cfg.device_id = "dev-1";
  // handoff_version is still 0 here, so only the token counts although url, space and device are
  // set.
  EXPECT_EQ(storagePartition(cfg), byToken);

  cfg.handoff_version = 2;
  EXPECT_EQ(storagePartition(cfg), byDevice);
  cfg.token = "other-token";
  EXPECT_EQ(storagePartition(cfg), byDevice) << "the token plays no part with version 2";
  cfg.space_id = "space-2";
  std::string otherSpace = storagePartition(cfg);
  cfg.device_id = "dev-2";
  std::string otherDevice = storagePartition(cfg);
  // A new space_id and then a new device_id must each change the partition.
  EXPECT_NE(otherSpace, byDevice);
  EXPECT_NE(otherDevice, otherSpace);

  cfg.handoff_version = 1;
  // The token was changed to "other-token" above, so the token partition now differs from byToken.
  EXPECT_NE(storagePartition(cfg), byToken) << "without version 2 the token decides";
}

TEST(StorageLayoutTest, EveryFileSitsBesideTheConfiguration) {
  Config cfg;
  cfg.token = "tok";
  // handoff_version is 0 here, so p comes from the token "tok".
  const StorageLayout layout = StorageLayout::of("/c/bridge.json", cfg);
  const std::string p = storagePartition(cfg);
  // SHA-256 of "T1".
  const std::string taskHash = "1f93603db53bfad5c92390f735d0cbb8617b4ab8214ae91c5664a3d1e9b009c8";
  // Each pair is an accessor's result and its expected path, checked in one loop.
  const struct {
    std::string got, want;
  } cases[] = {
      {layout.statePath, "/c/bridge.json.state"},
      {layout.historyPath("T1"), "/c/bridge.json.state.history/" + p + "/" + taskHash + ".json"},
      {layout.domainFeedDirectory(), "/c/bridge.json.state.domain-feed/" + p},
      {layout.batchesFile(), "/c/bridge.json.state.batches/" + p + "/state.json"},
      {layout.noticesDirectory(), "/c/bridge.json.state.notices/" + p},
      {layout.replyManifestPath("b1"), "/c/bridge.json.state.reply-manifests/b1.json"},
      {layout.replyReceiptPath("b1"), "/c/bridge.json.state.reply-receipts/b1.json"},
      {layout.bindingStorePath(), "/c/bridge.json.state.bindings.sqlite"},
      {layout.agentRulesPath(), "/c/agent-rules.json"},
      {layout.signalStorePath(), "/c/data/signals-" + p + ".sqlite"},
      {layout.signalStoreLockPath(), "/c/data/signals-" + p + ".sqlite.lock"},
      // A configuration in the root directory, or named without a directory.
      {StorageLayout::of("/bridge.json", cfg).agentRulesPath(), "/agent-rules.json"},
      {StorageLayout::of("bridge.json", cfg).signalStorePath(), "./data/signals-" + p + ".sqlite"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want);

  // A partition given explicitly (an offline command names it) replaces the computed one.
  const StorageLayout given{"/c/bridge.json.state", "override-partition"};
  EXPECT_EQ(given.historyDirectory(), "/c/bridge.json.state.history/override-partition");
}

}  // namespace
}  // namespace bridge::storage
