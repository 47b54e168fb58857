#pragma once

// Follows the bytes a WebSocket server sends (the answer to the upgrade, then frames) far enough
// to tell the status of its close frame.
//
// The WebSocket library refuses a close frame whose status it counts as reserved (1004 to 1006,
// 1014, 1015 and 1016 to 2999) and then reports only that it refused it, while the status itself
// decides whether the push channel tries again. The scanner sees the same bytes as they arrive
// and keeps the status whatever it is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bridge::push {

class CloseFrameScanner {
 public:
  // Takes the next bytes of the stream, in order.
  void scan(std::string_view bytes);

  // The status of the first close frame: 1005 when the frame held none, nothing when no whole
  // status has arrived (no close frame yet, or one whose payload is a single byte).
  std::optional<int> closeStatus() const { return status_; }

 private:
  void takeHeaderByte(std::uint8_t byte);
  void takePayloadByte(std::uint8_t byte);
  void startPayload();

  enum class Stage { kAnswer, kHeader, kPayload, kDone };
  Stage stage_ = Stage::kAnswer;
  unsigned answerEnd_ = 0;  // how much of the blank line that ends the answer has been seen
  std::array<std::uint8_t, 14> header_{};  // at most 2 + 8 (length) + 4 (mask) bytes
  std::size_t headerSize_ = 0;
  std::uint64_t payloadLeft_ = 0;
  std::uint64_t payloadSeen_ = 0;
  bool closeFrame_ = false;
  std::array<std::uint8_t, 2> statusBytes_{};
  std::optional<int> status_;
};

}  // namespace bridge::push
