#pragma once

// The batch store's journal: the changes made since the store's file was last written whole.
//
// Rewriting the whole file for every change costs time and disk writes in proportion to
// everything ever held. Instead, each change appends one record holding the entries it changed
// (written whole, in the file's own encoding) and the keys it removed, flushed once. The file
// stays the checkpoint; the journal is folded into it and emptied when it grows past a share of
// the file's size, and when `run` ends.
//
// A record, all integers little-endian:
//
//   offset  0  "BJR" and the record version (1)
//           4  u32  length of the removals text
//           8  u32  length of the changes text
//          12  u64  size of the checkpoint the record extends
//          20  u32  CRC-32 of that checkpoint's bytes
//          24  u32  CRC-32 of the removals and changes texts
//          28  u32  CRC-32 of bytes 0 to 27
//          32  the removals text (compact JSON, empty when nothing was removed), then the
//              changes text (compact JSON of the store's content holding only changed entries)
//
// Each record names the checkpoint it extends. A checkpoint is written before the journal is
// emptied, so after a crash between the two the journal's records name the older checkpoint
// and are skipped: their changes are already in the file.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/batch_records.h"

namespace bridge::store {

// CRC-32 (the polynomial of zlib and PNG) of `bytes`, continuing from `crc`.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

// Which checkpoint a journal record extends: the size and CRC-32 of the file's bytes (both 0
// when there is no file).
struct CheckpointId {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  friend bool operator==(const CheckpointId&, const CheckpointId&) = default;
};
CheckpointId checkpointIdOf(std::string_view bytes);

// The keys one change removed from each map.
struct JournalRemovals {
  std::vector<std::string> batches;
  std::vector<std::string> tasks;
  std::vector<std::string> latest;

  bool empty() const { return batches.empty() && tasks.empty() && latest.empty(); }
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("batches", self.batches, json::kOmitEmpty);
    v("tasks", self.tasks, json::kOmitEmpty);
    v("latest", self.latest, json::kOmitEmpty);
  }
};

inline constexpr std::size_t kJournalHeaderSize = 32;

// One record's bytes.
std::string encodeJournalRecord(const CheckpointId& base, std::string_view removals,
                                std::string_view changes);

// One intact record as read back.
struct JournalRecord {
  CheckpointId base;
  std::string_view removals;
  std::string_view changes;
};

// Walks the records of a journal's bytes in order, handing each intact one to `visit`, and sets
// `intact` to where the last intact record ends. A torn last record is left out: a tail shorter
// than a header, a record whose header is intact but whose texts run past the end, a last record
// whose texts fail their checksum, or a tail of zero bytes (the size grew but the data never
// reached the disk). Anything else that cannot be read, with more data after it (a bad header
// or checksum in the middle, an unknown record version), fails with
// "invalid_local_batch_state", as does an error of `visit`.
// `name` (the journal's path) goes into the error.
Error scanJournal(std::string_view bytes, std::string_view name,
                  const std::function<Error(const JournalRecord&)>& visit, std::size_t& intact);

}  // namespace bridge::store
