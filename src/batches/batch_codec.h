#pragma once

// Reading and writing the batch store's file. The file holds every batch and task ever seen and
// is rewritten whole on every change, so both directions work in time linear in its size.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_stream.h"
#include "batches/batch_records.h"

namespace bridge::batches {

// The file's bytes: exactly json::writeIndented(json::toValue(disk)), written straight from the
// records without building a value tree. `sizeHint` (for example the size of the previous
// encoding) is reserved up front so that a large store is not copied while the text grows.
std::string encodeBatchDisk(const BatchDisk& disk, std::size_t sizeHint = 0);

// What the file says beyond its records: `batches`, `tasks` or `latest` given as null, and null
// entries inside them. Both are lost in the records (null leaves a field at its default).
using BatchFileNulls = json::NullMarks;

// Decodes the file's text into `disk` with the rules of json::decode (unknown keys ignored, the
// last of duplicate keys wins, null leaves a field at its default, integers only from in-range
// integer literals, keys matched exactly and else case-insensitively, invalid UTF-8 as U+FFFD),
// straight into the records without building a value tree. Malformed JSON or a value of the
// wrong type fails.
Error decodeBatchDisk(std::string_view text, BatchDisk& disk, BatchFileNulls& nulls);

// decodeBatchDisk into the summary of batch_summary.h: the same checks and the same errors, with
// the fields the summary leaves unkept dropped once checked.
struct BatchStoreSummary;
Error decodeBatchStoreSummary(std::string_view text, BatchStoreSummary& summary,
                              BatchFileNulls& nulls);

// The shared JSON reader (objects as maps, numbers as their literal text,
// invalid UTF-8 as U+FFFD, of duplicate keys the last value in the place of the first), in time
// linear in the size of the text however large an object is.
Result<json::Value> parseLargeJSON(std::string_view text);

}  // namespace bridge::batches
