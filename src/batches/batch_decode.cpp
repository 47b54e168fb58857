// Decoding the batch store's file straight into its records (or its summary). The file grows
// with every task ever held; building a generic value tree first would cost several times the
// memory and time.

#include "base/json_stream.h"
#include "batches/batch_codec.h"
#include "batches/batch_summary.h"

namespace bridge::batches {

Error decodeBatchDisk(std::string_view text, BatchDisk& disk, BatchFileNulls& nulls) {
  return json::decodeStreaming(text, disk, nulls);
}

Error decodeBatchStoreSummary(std::string_view text, BatchStoreSummary& summary,
                              BatchFileNulls& nulls) {
  return json::decodeStreaming(text, summary, nulls);
}

}  // namespace bridge::batches
