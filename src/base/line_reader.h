#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace bridge {

// Reads lines from a file descriptor with buffered reads. One reader serves every prompt of a
// command, so input typed ahead is not lost between prompts. The reader does not own the
// descriptor.
class LineReader {
 public:
  // A line and its "\n" must fit in this many bytes.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its "\n" (a "\r" before it is kept); a last line without "\n" counts.
  // Nullopt at end of input (a read error counts as the end), and once a line too long was met:
  // from then on every call returns nullopt.
  std::optional<std::string> readLine();

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // where unread data begins in buffer_
  bool eof_ = false;
  bool ended_ = false;
};

}  // namespace bridge
