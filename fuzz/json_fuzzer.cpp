// Feeds arbitrary bytes to the JSON reader, and whatever it accepts back through both writers:
// neither may crash, and a written document must read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bridge::Result<bridge::json::Value> parsed = bridge::json::parse(text);
  if (!parsed)
    return 0;
  bridge::Result<std::string> compact = bridge::json::write(*parsed);
  bridge::Result<std::string> indented = bridge::json::writeIndented(*parsed);
  if (!compact || !indented)
    std::abort();
  bridge::Result<bridge::json::Value> again = bridge::json::parse(*compact);
  if (!again || bridge::json::write(*again).value() != *compact)
    std::abort();
  bridge::Result<bridge::json::Value> fromIndented = bridge::json::parse(*indented);
  if (!fromIndented || bridge::json::write(*fromIndented).value() != *compact)
    std::abort();
  return 0;
}
