#pragma once

// A journal beside a file that is written whole now and then: the changes made since the file
// was last written, one record per change.
//
// Rewriting a large file for every change costs time and disk writes in proportion to
// everything it holds. Instead, each change appends one record holding the entries it changed
// (written whole, in the file's own encoding) and the keys it removed, flushed once. The file
// stays the checkpoint; the journal is folded into it and emptied when it grows past a share of
// the file's size, and when the process that writes it ends.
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
//              changes text (compact JSON of the file's content holding only changed entries)
//
// Each record names the checkpoint it extends. A checkpoint is written before the journal is
// emptied, so after a crash between the two the journal's records name the older checkpoint
// and are skipped: their changes are already in the file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/private_files.h"

namespace bridge::storage {

// CRC-32 (zlib's, as PNG and gzip use) of `bytes`, continuing from `crc`.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

// Which checkpoint a journal record extends: the size and CRC-32 of the file's bytes (both 0
// when there is no file).
struct CheckpointId {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  friend bool operator==(const CheckpointId&, const CheckpointId&) = default;
};
CheckpointId checkpointIdOf(std::string_view bytes);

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
// or checksum in the middle, an unknown record version), fails with `invalidCode` (the code of
// a broken file of its owner), as does an error of `visit`. `name` (the journal's path) goes
// into the error.
Error scanJournal(std::string_view bytes, std::string_view name, std::string_view invalidCode,
                  const std::function<Error(const JournalRecord&)>& visit, std::size_t& intact);

// How a record reaches the journal and how a failed one is cut away again: appendDurably and
// truncateDurably unless a test says otherwise.
struct JournalWriter {
  std::function<Error(const AppendFile& file, std::string_view bytes)> append;
  std::function<Error(const AppendFile& file, std::uint64_t length)> truncate;
};

// The writing side of one journal, for the owner of the file it extends, who holds the content
// and writes the file whole. Not thread-safe: the owner serialises its calls.
class Journal {
 public:
  // What reading the file and the journal found.
  struct Found {
    CheckpointId checkpoint;  // the file's identity (none: no file)
    std::uint64_t end = 0;    // where the journal's last intact record of that file ends
    bool tail = false;        // the journal holds more than that (a torn tail, stale records)
  };

  // `unknownCode` is the owner's code for a journal whose end is no longer known.
  Journal(std::string file, std::string path, Found found, JournalWriter writer,
          std::string unknownCode);

  // True while no file exists: the owner writes its first content whole.
  bool noFile() const { return checkpoint_.size == 0; }
  // True when the file holds everything: nothing to fold.
  bool folded() const { return end_ == 0 && !tail_ && !directoryUnflushed_ && !noFile(); }
  // True when the journal has grown past its share of the file's size.
  bool due() const { return end_ >= foldAt_; }
  // The error every later change and fold fails with once a failed record could not be cut
  // away again (see append); none before.
  const Error& broken() const { return broken_; }
  const CheckpointId& checkpoint() const { return checkpoint_; }

  // Appends one record extending the file now in place, flushed once. When it fails, what
  // reached the journal of it is cut away again and the error returned. When even that fails,
  // the journal's end is unknown: the error (and every later one) carries `unknownCode`.
  Error append(std::string_view removals, std::string_view changes);

  // Tells the journal that the owner tried to write the file whole as `id` and got `published`
  // (see publishLanded). When the file did not land nothing changes and `published` is
  // returned. When it landed, the records are now in the file: the journal is emptied, or, when
  // the file's directory may not be durable yet, kept until the next append flushes it (the
  // old file and these records could come back together).
  Error checkpointed(const CheckpointId& id, const Error& published);

  // Puts the next fold off until the journal has grown by its share again (after a failed one).
  void postponeFold();

 private:
  Error openFile();

  const std::string file_;
  const std::string path_;
  const JournalWriter writer_;
  const std::string unknownCode_;
  CheckpointId checkpoint_;
  std::optional<AppendFile> journal_;  // opened by the first record
  std::uint64_t end_ = 0;
  bool tail_ = false;                // bytes past end_ to cut before the next record
  bool directoryUnflushed_ = false;  // the last checkpoint's rename may not be durable yet
  std::uint64_t foldAt_ = 0;
  Error broken_;
};

}  // namespace bridge::storage
