/*
 * Checks that the state summary reader stays in step with the full state file reader. The first
 * test compares, in order, the JSON keys that each summary type and its full counterpart declare.
 * The second saves a real state file, rewrites pieces of its text into broken or unusual variants,
 * and reads each variant through both readState and readStateSummary. For every variant both
 * readers must agree on acceptance and error code, and on each result's action and update time.
 */
#include "storage/state_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/private_files.h"
#include "storage/state_file.h"
#include "support/handoff_world.h"

namespace bridge::storage {
namespace {

using intake::testing::TempDir;

// Lists the keys a record type declares, in declaration order, by running its static fields
// visitor with a key collector over a default record.
template <class T>
std::vector<std::string_view> keysOf() {
  json::KeyCollector collector;
  T record{};
  T::fields(collector, record);
  return collector.keys;
}

// The summary names every field of the state file, in order: a field it missed would go
// unchecked.
TEST(StateSummary, NamesEveryFieldOfTheFile) {
  EXPECT_EQ(keysOf<ResultSummary>(), keysOf<ResultRecord>());
  EXPECT_EQ(keysOf<StateSummary>(), keysOf<Disk>());
}

// What readState accepts is accepted with the same actions and times; what it refuses is refused
// with the same code.
TEST(StateSummary, AgreesWithReadState) {
  Disk disk;
  ResultRecord& record = disk.results["t1"];
  record.id = "t1";
  record.leaseToken = "lease";
  record.action = kActionUncertain;
  record.updated = 1700000000;
  record.exitCode = 1;
  record.permissionTools = {"bash"};
  // The second result differs only in its action, so the per-id comparison below checks two
  // distinct actions.
  disk.results["t2"] = record;
  disk.results["t2"].action = kActionAck;
  disk.links["k"].repo = "owner/repo";
  TempDir dir;
  const std::string config = dir / "bridge.json";
  // The readers below take the config path and still find this file, which is saved beside it with
  // ".state" appended.
  ASSERT_FALSE(saveState(config + ".state", disk));
  const std::string good = bridge::testing::readFile(config + ".state");
  // Swaps the first occurrence of `from` in the saved text. If the writer's output no longer
  // contains `from`, the expectation fails and the text is returned whole, so the case cannot pass
  // unnoticed.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };

  struct Case {
    const char* name;
    std::string content;
    bool accepted = false;
  };
  const Case cases[] = {
      {"whole", good, true},
      {"version 0", replaced("\"version\": 1", "\"version\": 0"), true},
      {"no version", replaced("\"version\": 1,", ""), true},
      {"version 2", replaced("\"version\": 1", "\"version\": 2")},
      {"not JSON", good.substr(0, good.size() / 2)},
      {"a lease token that is a number",
       replaced("\"lease_token\": \"lease\"", "\"lease_token\": 5")},
      {"an exit code that is text", replaced("\"exit_code\": 1", "\"exit_code\": \"1\"")},
      {"a permission tool that is null", replaced("\"bash\"", "null"), true},
      {"a link that is a list", replaced("\"k\": {", "\"k\": [{")},
      {"an action up to case", replaced("\"action\": \"ack\"", "\"ACTION\": \"ack\""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the file in place before either reader runs, so no case depends on an
    // earlier one.
    ASSERT_FALSE(publishPrivateBytes(config + ".state", c.content, Publish::kRename));
    Disk whole;
    StateSummary summary;
    Error wholeError = readState(config, whole);
    Error summaryError = readStateSummary(config, summary);
    EXPECT_EQ(wholeError.ok(), c.accepted) << wholeError.text();
    ASSERT_EQ(summaryError.ok(), wholeError.ok()) << summaryError.text() << wholeError.text();
    EXPECT_EQ(summaryError.code(), wholeError.code());
    // A refused content has no results to compare.
    if (wholeError)
      continue;
    ASSERT_EQ(summary.results.size(), whole.results.size());
    for (const auto& [id, result] : whole.results) {
      EXPECT_EQ(summary.results.at(id).action, result.action);
      EXPECT_EQ(summary.results.at(id).updated, result.updated);
    }
  }
  // A missing file is an empty state.
  StateSummary missing;
  EXPECT_FALSE(readStateSummary(dir / "none.json", missing));
  EXPECT_TRUE(missing.results.empty());
}

}  // namespace
}  // namespace bridge::storage
