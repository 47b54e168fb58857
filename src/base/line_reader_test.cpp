/*
 * Tests LineReader by putting input in a temporary file or a pipe and reading it through the raw
 * descriptor. readAll collects results up to the first nullopt and then calls once more, showing
 * the end stays ended. Cases cover line splitting, a line one byte under kMaxLine, an overlong
 * line that ends reading for good, lines crossing read chunks, and lines kept buffered for later
 * calls on a pipe.
 */
#include "base/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace bridge {
namespace {

using Lines = std::vector<std::optional<std::string>>;

// Reads every line `input` yields, plus one more call past the end.
Lines readAll(const std::string& input) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), std::fclose);
  EXPECT_NE(file, nullptr);
  const int fd = fileno(file.get());
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Rewinds so the reader starts at the first byte just written.
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  LineReader reader(fd);
  Lines out;
  for (;;) {
    out.push_back(reader.readLine());
    if (!out.back())
      break;
  }
  out.push_back(reader.readLine());
  return out;
}

TEST(LineReader, SplitsLinesAndStopsForGoodOnOverlongLine) {
  // kMaxLine - 1 bytes plus the newline exactly fill the limit; kMaxLine bytes cannot fit with
  // their newline.
  const std::string longest(LineReader::kMaxLine - 1, 'x');
  const std::string tooLong(LineReader::kMaxLine, 'y');
  struct Case {
    std::string name;
    std::string input;
    Lines want;
  };
  const Case cases[] = {
      {"empty", "", {std::nullopt, std::nullopt}},
      {"mixed", "a\nb\r\n\nlast", {"a", "b\r", "", "last", std::nullopt, std::nullopt}},
      {"final newline", "x\n", {"x", std::nullopt, std::nullopt}},
      {"longest line", longest + "\nnext\n", {longest, "next", std::nullopt, std::nullopt}},
      {"longest final line", longest, {longest, std::nullopt, std::nullopt}},
      {"too long", "short\n" + tooLong + "\nafter\n", {"short", std::nullopt, std::nullopt}},
      {"too long final line", tooLong, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.input), c.want);
  }
}

TEST(LineReader, LinesSpanningReadChunks) {
  std::string input;
  Lines want;
  // Lengths cycle from 0 to 36 over 3000 lines, far more than one 4096-byte read, so many lines
  // are split between reads.
  for (int i = 0; i < 3000; ++i) {
    std::string line(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26));
    input += line + "\n";
    want.push_back(line);
  }
  want.push_back(std::nullopt);
  want.push_back(std::nullopt);
  EXPECT_EQ(readAll(input), want);
}

TEST(LineReader, KeepsUnreadLinesForTheNextCallerOfAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "https://example.com\ntoken\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  LineReader reader(fds[0]);
  EXPECT_EQ(reader.readLine(), "https://example.com");
  // Written after the first line was read; the reader already holds token in its buffer and must
  // read again to get third.
  ASSERT_EQ(::write(fds[1], "third", 5), 5);
  ::close(fds[1]);
  EXPECT_EQ(reader.readLine(), "token");
  // third has no newline; closing the write end gives end of file, so it is returned as the last
  // line.
  EXPECT_EQ(reader.readLine(), "third");
  EXPECT_EQ(reader.readLine(), std::nullopt);
  ::close(fds[0]);
}

}  // namespace
}  // namespace bridge
