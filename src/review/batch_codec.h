#pragma once

// Reading and writing the batch store's file. The file holds every batch and task ever seen and
// is rewritten whole on every change, so both directions work in time linear in its size.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "review/batch_records.h"

namespace bridge::review {

// The file's bytes: exactly json::writeIndented(json::toValue(disk)), written straight from the
// records without building a value tree. `sizeHint` (for example the size of the previous
// encoding) is reserved up front so that a large store is not copied while the text grows.
std::string encodeBatchDisk(const BatchDisk& disk, std::size_t sizeHint = 0);

// Parses JSON text exactly as json::parse does (objects as maps, numbers as their literal text,
// invalid UTF-8 as U+FFFD, of duplicate keys the last value in the place of the first), in time
// linear in the size of the text however large an object is.
Result<json::Value> parseLargeJSON(std::string_view text);

}  // namespace bridge::review
