#include "storage/skipped_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/handoff_world.h"
#include "support/unit_support.h"

namespace bridge::storage {
namespace {

using intake::testing::TempDir;

std::vector<std::string> toldErrors(const testing::StderrCapture& log) {
  std::vector<std::string> out;
  for (const json::Value& line : log.lines("history", "needs_attention"))
    out.push_back(line.find("error")->text());
  return out;
}

// A skipped entry is said when first seen, when its code changes and a minute after it was last
// said, never on every pass; the file always holds what is skipped now.
TEST(SkippedEntries, TellsEachEntryOnceAMinuteAndKeepsTheListInItsFile) {
  TempDir dir;
  const std::string file = dir.path() + "/skipped.json";
  ManualClock clock(SystemTime{} + std::chrono::hours(500000));
  testing::StderrCapture log;
  SkippedEntries skipped(file, clock);

  const EntryProblem missing{"t1", "/h/a.json", Error("received_payload_missing_locally"),
                             "Restore the file.", false};
  skipped.skip("history", "history", missing);
  clock.advance(std::chrono::seconds(5));
  skipped.skip("history", "history", missing);
  skipped.skip("history", "history",
               {"t2", "/h/b.json",
                Error("local_history_write_failed: /h/b.json: json: syntax error"), "", true});
  clock.advance(std::chrono::seconds(56));
  skipped.skip("history", "history", missing);
  skipped.skip("history", "history",
               {"t2", "/h/b.json", Error("file_requires_mode_0600"), "", true});

  EXPECT_EQ(toldErrors(log), (std::vector<std::string>{
                                 "received_payload_missing_locally: /h/a.json",
                                 "local_history_write_failed: /h/b.json: json: syntax error",
                                 "received_payload_missing_locally: /h/a.json",
                                 "file_requires_mode_0600: /h/b.json",
                             }));

  Result<std::vector<SkippedEntry>> kept = readSkippedEntries(file);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].entry, "t1");
  EXPECT_EQ((*kept)[1].code, "file_requires_mode_0600");
  EXPECT_TRUE((*kept)[1].waitsForUser);

  skipped.clear("history", "t1");
  skipped.keepOnly("history", {});
  kept = readSkippedEntries(file);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_FALSE(skipped.skipped("history", "t2"));
}

}  // namespace
}  // namespace bridge::storage
