/*
 * Tests the journal's record format through its free functions: crc32 must give zlib's results,
 * also when continued across a split; checkpointIdOf must give the empty identity for no bytes;
 * and two encoded records must scan back in order with their bases, texts and intact end. A
 * failing visitor must turn the scan into an error rather than a skipped record.
 */
#include "storage/change_journal.h"

#include <gtest/gtest.h>

namespace bridge::storage {
namespace {

// Other readers of the journal (zlib's crc32) must agree on every length, including the tail
// that the eight-byte loop leaves.
TEST(JournalRecordsTest, Crc32IsTheCommonOne) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  std::string bytes;
  for (int i = 0; i < 1000; ++i)
    bytes.push_back(static_cast<char>((i * 7 + 3) % 256));
  EXPECT_EQ(crc32(bytes), 0x17BC2A46u);
  // The first 500 bytes' CRC is passed in as the starting value for the rest, and the result must
  // match one pass over all 1000 bytes; encodeJournalRecord relies on this when it checksums the
  // removals and changes as one body.
  EXPECT_EQ(crc32(bytes.substr(500), crc32(bytes.substr(0, 500))), 0x17BC2A46u);
  // No bytes give size 0 and crc 0, the same identity that Journal::noFile() reads as no file.
  EXPECT_EQ(checkpointIdOf(""), CheckpointId{});
}

TEST(JournalRecordsTest, RecordsReadBackInOrderWithTheirFile) {
  const std::string journal = encodeJournalRecord({10, 7}, "", R"({"version":1})") +
                              encodeJournalRecord({20, 9}, R"({"tasks":["t"]})", "{}");
  std::vector<std::tuple<std::uint64_t, std::uint32_t, std::string, std::string>> seen;
  std::size_t intact = 0;
  ASSERT_FALSE(scanJournal(
      journal, "state.journal", "invalid_local_batch_state",
      [&](const JournalRecord& r) {
        seen.emplace_back(r.base.size, r.base.crc, r.removals, r.changes);
        return Error{};
      },
      intact));
  // Both records are whole, so the intact end reaches the last byte of the journal.
  EXPECT_EQ(intact, journal.size());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            std::make_tuple(std::uint64_t{10}, 7u, std::string(), std::string(R"({"version":1})")));
  EXPECT_EQ(seen[1], std::make_tuple(std::uint64_t{20}, 9u, std::string(R"({"tasks":["t"]})"),
                                     std::string("{}")));
  // A record that does not decode is refused, not skipped.
  Error err = scanJournal(
      journal, "state.journal", "invalid_local_batch_state",
      [](const JournalRecord&) { return Error("json: bad"); }, intact);
  // scanJournal puts invalidCode in front of the visitor's text, so the error's code is
  // invalidCode and not the visitor's own.
  EXPECT_EQ(err.code(), "invalid_local_batch_state");
}

}  // namespace
}  // namespace bridge::storage
