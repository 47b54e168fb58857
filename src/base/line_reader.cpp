#include "base/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace bridge {

std::optional<std::string> LineReader::readLine() {
  if (ended_)
    return std::nullopt;
  std::size_t scanned = start_;  // bytes before this are known to hold no "\n"
  for (;;) {
    const std::size_t newline = buffer_.find('\n', scanned);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(start_, newline - start_);
      start_ = newline + 1;
      return line;
    }
    scanned = buffer_.size();
    if (eof_) {
      ended_ = true;
      if (start_ == buffer_.size())
        return std::nullopt;
      std::string line = buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      return line;
    }
    // Drop consumed bytes before reading more.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned -= start_;
      start_ = 0;
    }
    if (buffer_.size() >= kMaxLine) {
      ended_ = true;
      buffer_.clear();
      return std::nullopt;
    }
    char chunk[4096];
    const std::size_t want = std::min(sizeof chunk, kMaxLine - buffer_.size());
    const ssize_t got = ::read(fd_, chunk, want);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {  // a read error ends the input like end of file
      eof_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
}

}  // namespace bridge
