// The bytes a push server sends, as the close-frame scanner follows them. However the reads split
// the stream, the scanner finds the same status; a status it finds is a 16-bit number.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.h"
#include "push/close_frame_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bridge::fuzz::check;
  if (size == 0)
    return 0;
  // The first byte chooses where the reads split the rest.
  const std::size_t step = data[0] % 7 + 1;
  std::string_view stream = bridge::fuzz::asText(data + 1, size - 1);

  bridge::push::CloseFrameScanner whole;
  whole.scan(stream);
  bridge::push::CloseFrameScanner pieces;
  for (std::size_t at = 0; at < stream.size(); at += step)
    pieces.scan(stream.substr(at, step));
  check(whole.closeStatus() == pieces.closeStatus(), "split reads find the same status");
  if (std::optional<int> status = whole.closeStatus())
    check(*status >= 0 && *status <= 0xFFFF, "a status is a 16-bit number");
  return 0;
}
