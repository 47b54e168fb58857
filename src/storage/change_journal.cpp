#include "storage/change_journal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace bridge::storage {

namespace {

constexpr char kMagic[3] = {'B', 'J', 'R'};
constexpr unsigned char kRecordVersion = 1;

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t get64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

bool allZero(std::string_view bytes) {
  for (char c : bytes) {
    if (c != 0)
      return false;
  }
  return true;
}

Error unreadable(std::string_view code, std::string_view name, std::size_t offset,
                 std::string_view why) {
  return Error(std::string(code) + ": " + std::string(name) + ": record at byte " +
               std::to_string(offset) + ": " + std::string(why));
}

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

CheckpointId checkpointIdOf(std::string_view bytes) {
  if (bytes.empty())
    return {};
  return CheckpointId{bytes.size(), crc32(bytes)};
}

std::string encodeJournalRecord(const CheckpointId& base, std::string_view removals,
                                std::string_view changes) {
  std::string out;
  out.reserve(kJournalHeaderSize + removals.size() + changes.size());
  out.append(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kRecordVersion));
  put32(out, static_cast<std::uint32_t>(removals.size()));
  put32(out, static_cast<std::uint32_t>(changes.size()));
  put64(out, base.size);
  put32(out, base.crc);
  put32(out, crc32(changes, crc32(removals)));
  put32(out, crc32(out));
  out.append(removals);
  out.append(changes);
  return out;
}

Error scanJournal(std::string_view bytes, std::string_view name, std::string_view invalidCode,
                  const std::function<Error(const JournalRecord&)>& visit, std::size_t& intact) {
  std::size_t pos = 0;
  intact = 0;
  while (pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    if (rest.size() < kJournalHeaderSize)
      break;  // a header cut short: the record was being written
    const char* h = rest.data();
    if (get32(h + 28) != crc32(rest.substr(0, 28))) {
      if (allZero(rest))
        break;  // the file grew but the record never reached the disk
      return unreadable(invalidCode, name, pos, "bad header checksum");
    }
    if (std::memcmp(h, kMagic, sizeof kMagic) != 0 ||
        static_cast<unsigned char>(h[3]) != kRecordVersion)
      return unreadable(invalidCode, name, pos, "unknown record version");
    const std::uint64_t removalsLen = get32(h + 4);
    const std::uint64_t changesLen = get32(h + 8);
    const std::uint64_t bodyLen = removalsLen + changesLen;
    if (rest.size() - kJournalHeaderSize < bodyLen)
      break;  // the texts were cut short
    const std::string_view body = rest.substr(kJournalHeaderSize, bodyLen);
    if (get32(h + 24) != crc32(body)) {
      if (kJournalHeaderSize + bodyLen == rest.size())
        break;  // the last record, torn
      return unreadable(invalidCode, name, pos, "bad checksum");
    }
    JournalRecord record{CheckpointId{get64(h + 12), get32(h + 20)}, body.substr(0, removalsLen),
                         body.substr(removalsLen)};
    if (Error err = visit(record))
      return unreadable(invalidCode, name, pos, err.text());
    pos += kJournalHeaderSize + bodyLen;
    intact = pos;
  }
  return {};
}

namespace {

// Past this length (or half the file's size, whichever is more) the journal is folded into the
// file: a fold writes at most about twice what the records it replaces wrote.
constexpr std::uint64_t kMinFoldBytes = 1 << 20;

std::uint64_t foldThreshold(const CheckpointId& checkpoint, std::uint64_t end) {
  return end + std::max<std::uint64_t>(kMinFoldBytes, checkpoint.size / 2);
}

}  // namespace

Journal::Journal(std::string file, std::string path, Found found, JournalWriter writer,
                 std::string unknownCode)
    : file_(std::move(file)),
      path_(std::move(path)),
      writer_{writer.append ? std::move(writer.append) : appendDurably,
              writer.truncate ? std::move(writer.truncate) : truncateDurably},
      unknownCode_(std::move(unknownCode)),
      checkpoint_(found.checkpoint),
      end_(found.end),
      tail_(found.tail),
      foldAt_(foldThreshold(found.checkpoint, 0)) {}

Error Journal::openFile() {
  if (journal_)
    return {};
  Result<AppendFile> opened = AppendFile::open(path_);
  if (!opened)
    return opened.error();
  journal_.emplace(std::move(*opened));
  return {};
}

Error Journal::append(std::string_view removals, std::string_view changes) {
  if (broken_)
    return broken_;
  if (directoryUnflushed_) {
    // Records name the file now in place; they must not outlive its name.
    if (Error err = flushPrivateDirectory(file_))
      return err;
    directoryUnflushed_ = false;
  }
  if (Error err = openFile())
    return err;
  if (tail_) {
    // A torn record (or records of an older file) past the intact ones: a new record must
    // follow the last intact one directly.
    if (Error err = writer_.truncate(*journal_, end_))
      return err;
    tail_ = false;
  }
  const std::string record = encodeJournalRecord(checkpoint_, removals, changes);
  Error err = writer_.append(*journal_, record);
  if (!err) {
    end_ += record.size();
    return {};
  }
  // Part of the record may be in the file: cut it away, or refuse to go on past an end that
  // is no longer known.
  if (Error cut = writer_.truncate(*journal_, end_)) {
    broken_ = Error::wrap(unknownCode_ + ": " + err.text() + "; cutting it away: " + cut.text(),
                          Error::join({err, cut}));
    return broken_;
  }
  return err;
}

Error Journal::checkpointed(const CheckpointId& id, const Error& published) {
  if (!publishLanded(published))
    return published;  // the old file and the journal still hold everything
  checkpoint_ = id;
  foldAt_ = foldThreshold(checkpoint_, 0);
  if (published) {
    // The new file is in place but its name may not be durable: keep the journal (its records
    // extend the old file, which a crash could bring back) until the directory is flushed.
    directoryUnflushed_ = true;
    tail_ = tail_ || end_ > 0;
    end_ = 0;
    return published;
  }
  directoryUnflushed_ = false;
  if (end_ > 0 || tail_) {
    // Every record now names an older file and would be skipped; empty the journal so that
    // reading it costs nothing. If that fails, the next record cuts it first.
    tail_ = true;
    end_ = 0;
    if (openFile())
      return {};
    if (!writer_.truncate(*journal_, 0))
      tail_ = false;
  }
  return {};
}

void Journal::postponeFold() {
  foldAt_ = foldThreshold(checkpoint_, end_);
}

}  // namespace bridge::storage
