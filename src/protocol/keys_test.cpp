/*
 * Pins the exact strings the key functions produce, including their fallbacks and edge values. Any
 * change to these strings would alter the names of stored files and map entries.
 */
#include "protocol/keys.h"

#include <gtest/gtest.h>

#include <limits>

namespace bridge::protocol {
namespace {

TEST(ProtocolKeys, HashIsLowerCaseSHA256) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A string_view made from a literal and one made from a std::string must hash the same.
  EXPECT_EQ(Hash("task-1"), Hash(std::string("task-1")));
  EXPECT_NE(Hash("a"), Hash("A"));
}

TEST(ProtocolKeys, LinkAndTargetKeys) {
  struct Case {
    std::string repo;
    std::int64_t repositoryID;
    std::int64_t number;
    std::string want;
  };
  // The cases cover a non-positive repository id falling back to the link key, a negative number
  // keeping its sign, an empty repository giving "#0", lower-casing beyond ASCII, and both int64
  // extremes printed in full.
  const Case cases[] = {
      {"Owner/Repo", 0, 7, "owner/repo#7"},
      {"Owner/Repo", 0, 5, "owner/repo#5"},
      {"Owner/Repo", 42, 5, "id:42#5"},
      {"Owner/Repo", -3, 5, "owner/repo#5"},
      {"Owner/Repo", 0, -1, "owner/repo#-1"},
      {"", 0, 0, "#0"},
      {"ÄBC/ΣΟΦΙΑ", 0, 1, "äbc/σοφια#1"},
      {"o/r", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
       "id:9223372036854775807#-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo + " " + std::to_string(c.repositoryID) + " " + std::to_string(c.number));
    EXPECT_EQ(TargetKey(c.repo, c.repositoryID, c.number), c.want);
    // LinkKey is compared only for the cases where TargetKey is expected to fall back to it.
    if (c.repositoryID <= 0) {
      EXPECT_EQ(LinkKey(c.repo, c.number), c.want);
    }
  }
}

TEST(ProtocolKeys, ObjectTargetKey) {
  auto object = [](std::int64_t identityVersion, std::string provider) {
    ObjectRef o;
    o.identityVersion = identityVersion;
    o.provider = std::move(provider);
    o.kind = "Page";
    o.externalId = "AbC";
    return std::optional<ObjectRef>(o);
  };
  struct Case {
    std::optional<ObjectRef> object;
    std::string want;
  };
  // Version 2 behaves like version 0, because only version 1 selects the externalId alone.
  // Provider matching is case-sensitive.
  const Case cases[] = {
      {object(0, "notion"), "notion:Page:AbC"},
      {object(1, "notion"), "AbC"},
      {object(1, "github"), "AbC"},
      // Only exactly "github" falls through to the repository key.
      {object(0, "github"), "id:42#7"},
      {object(0, "GitHub"), "GitHub:Page:AbC"},
      {object(2, "github"), "id:42#7"},
      {std::nullopt, "id:42#7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ObjectTargetKey(c.object, "Owner/Repo", 42, 7), c.want);
  }
  // With repository id 0 and no object, the key is the lower-cased link key.
  EXPECT_EQ(ObjectTargetKey(std::nullopt, "Owner/Repo", 0, 7), "owner/repo#7");
}

}  // namespace
}  // namespace bridge::protocol
