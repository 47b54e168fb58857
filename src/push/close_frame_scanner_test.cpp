/*
 * Checks CloseFrameScanner against streams built from an upgrade answer followed by frames made by
 * frame(). Each case is scanned whole and again split into two scan calls at many cut points. A
 * second test feeds one byte at a time and checks when the status first shows.
 */
#include "push/close_frame_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bridge::push {
namespace {

const std::string kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// Builds a server frame with FIN set (0x80 | opcode). A payload under 126 bytes puts its length in
// the second byte. Up to 0xFFFF bytes, the marker 126 is followed by two big-endian bytes, so 300
// gives 0x7E 0x01 0x2C. Larger payloads use 127 and eight bytes. When masked, the top bit of the
// second byte is set, the key follows, and each payload byte is XORed with key[i % 4].
std::string frame(std::uint8_t opcode, const std::string& payload, bool masked = false) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const std::size_t size = payload.size();
  const char mask = masked ? static_cast<char>(0x80) : 0;
  if (size < 126) {
    out += static_cast<char>(mask | static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    out += static_cast<char>(mask | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF);
  }
  const std::string key = "\x12\x34\x56\x78";
  if (masked)
    out += key;
  for (std::size_t i = 0; i < size; ++i)
    out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return out;
}

// Gives the code as two big-endian bytes, so 1014 becomes 0x03 0xF6.
std::string status(int code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

TEST(CloseFrameScannerTest, FindsTheStatusWhereverTheReadsSplitTheStream) {
  struct Case {
    const char* name;
    std::string stream;
    std::optional<int> expected;
  };
  // A status byte pair in a text message's payload must not be taken for a close frame's.
  const std::string looksLikeClose = std::string("\x88\x02", 2) + status(1014);
  // The 70000-byte message needs the eight-byte length form. The one-byte close frame never
  // completes a status, so it expects nothing.
  const Case cases[] = {
      {"reserved status after messages",
       kAnswer + frame(0x1, "hello") + frame(0x2, std::string(300, 'x')) +
           frame(0x1, looksLikeClose) + frame(0x8, status(1014) + "bye"),
       1014},
      {"after a message with a 64-bit length",
       kAnswer + frame(0x2, std::string(70000, 'y')) + frame(0x8, status(2000)), 2000},
      {"masked close frame", kAnswer + frame(0x8, status(4001), true), 4001},
      {"after a ping", kAnswer + frame(0x9, "p") + frame(0x8, status(1000)), 1000},
      {"close frame without a status", kAnswer + frame(0x8, ""), 1005},
      {"close frame with one byte", kAnswer + frame(0x8, "\x03"), std::nullopt},
      {"the first close frame counts",
       kAnswer + frame(0x8, status(1014)) + frame(0x8, status(1000)), 1014},
      {"no close frame", kAnswer + frame(0x1, "x"), std::nullopt},
      {"answer only", kAnswer, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, then split in two at every byte of the last 40 (where the close frame lies).
    CloseFrameScanner whole;
    whole.scan(c.stream);
    EXPECT_EQ(whole.closeStatus(), c.expected);
    // For streams of 40 bytes or fewer every cut from 0 is tried. Cut 0 and cut == size make one
    // of the two scan calls empty.
    const std::size_t from = c.stream.size() > 40 ? c.stream.size() - 40 : 0;
    for (std::size_t cut = from; cut <= c.stream.size(); ++cut) {
      CloseFrameScanner split;
      split.scan(std::string_view(c.stream).substr(0, cut));
      split.scan(std::string_view(c.stream).substr(cut));
      EXPECT_EQ(split.closeStatus(), c.expected) << "cut at " << cut;
    }
  }
}

TEST(CloseFrameScannerTest, ByteByByteAndBeforeTheFrameEnds) {
  const std::string stream = kAnswer + frame(0x1, "abc") + frame(0x8, status(1014) + "reason");
  CloseFrameScanner scanner;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    // The status is known once its two bytes arrived, not before.
    const bool statusArrived = i >= kAnswer.size() + 5 + 2 + 2;
    EXPECT_EQ(scanner.closeStatus().has_value(), statusArrived) << "byte " << i;
    scanner.scan(stream.substr(i, 1));
  }
  EXPECT_EQ(scanner.closeStatus(), 1014);
}

}  // namespace
}  // namespace bridge::push
