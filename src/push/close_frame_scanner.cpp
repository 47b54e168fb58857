#include "push/close_frame_scanner.h"

namespace bridge::push {

namespace {

constexpr std::uint8_t kCloseOpcode = 0x8;

// The header's size once its first two bytes are known: the extended length and the mask key.
std::size_t headerSize(std::uint8_t second) {
  std::size_t size = 2;
  const std::uint8_t length = second & 0x7F;
  if (length == 126)
    size += 2;
  else if (length == 127)
    size += 8;
  if (second & 0x80)
    size += 4;
  return size;
}

}  // namespace

void CloseFrameScanner::scan(std::string_view bytes) {
  for (char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    switch (stage_) {
      case Stage::kAnswer: {
        // The answer to the upgrade ends with an empty line: "\r\n\r\n".
        const char expected = (answerEnd_ % 2 == 0) ? '\r' : '\n';
        if (c == expected)
          ++answerEnd_;
        else
          answerEnd_ = (c == '\r') ? 1 : 0;
        if (answerEnd_ == 4)
          stage_ = Stage::kHeader;
        break;
      }
      case Stage::kHeader:
        takeHeaderByte(byte);
        break;
      case Stage::kPayload:
        takePayloadByte(byte);
        break;
      case Stage::kDone:
        return;
    }
  }
}

void CloseFrameScanner::takeHeaderByte(std::uint8_t byte) {
  header_[headerSize_++] = byte;
  if (headerSize_ < 2 || headerSize_ < headerSize(header_[1]))
    return;
  startPayload();
}

void CloseFrameScanner::startPayload() {
  const std::uint8_t length = header_[1] & 0x7F;
  std::uint64_t size = length;
  if (length >= 126) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    size = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      size = (size << 8) | header_[2 + i];
  }
  closeFrame_ = (header_[0] & 0x0F) == kCloseOpcode;
  payloadLeft_ = size;
  payloadSeen_ = 0;
  headerSize_ = 0;
  if (closeFrame_ && size == 0) {
    status_ = 1005;
    stage_ = Stage::kDone;
    return;
  }
  stage_ = size == 0 ? Stage::kHeader : Stage::kPayload;
}

void CloseFrameScanner::takePayloadByte(std::uint8_t byte) {
  if (closeFrame_ && payloadSeen_ < 2) {
    // A server's frames carry no mask; one that does is read through it all the same.
    const std::size_t maskAt = headerSize(header_[1]) - 4;
    const bool masked = (header_[1] & 0x80) != 0;
    statusBytes_[payloadSeen_] =
        masked ? static_cast<std::uint8_t>(byte ^ header_[maskAt + payloadSeen_]) : byte;
    if (payloadSeen_ == 1) {
      status_ = (statusBytes_[0] << 8) | statusBytes_[1];
      stage_ = Stage::kDone;
      return;
    }
  }
  ++payloadSeen_;
  if (--payloadLeft_ == 0) {
    // A close frame ends what the server sends, with or without a whole status.
    stage_ = closeFrame_ ? Stage::kDone : Stage::kHeader;
  }
}

}  // namespace bridge::push
