#include "batches/batch_codec.h"

namespace bridge::batches {

std::string encodeBatchDisk(const BatchDisk& disk, std::size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint + sizeHint / 16 + 4096);
  // The store's records hold no raw JSON, so the writer cannot fail here.
  json::TextWriter writer(out, /*indented=*/true);
  writer.value(disk);
  return out;
}

Result<json::Value> parseLargeJSON(std::string_view text) {
  return json::parse(text);
}

}  // namespace bridge::batches
