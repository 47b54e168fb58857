#pragma once

// What the fuzz targets share: the input as text or as fields, a broken invariant that ends the
// run, and the round trip of a typed record through both writers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace bridge::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Ends the run with the invariant's name; libFuzzer keeps the input that broke it.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds)
    fail(what);
}

// The input cut at every NUL byte (a trailing NUL gives a last empty field).
inline std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t cut = text.find('\0');
    out.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos)
      return out;
    text.remove_prefix(cut + 1);
  }
}

// A record read from outside input is written by the value writer and by the typed writer: both
// give the same text, and that text reads back into a record that writes it again unchanged.
template <class T>
void checkRoundTrip(const T& record) {
  Result<std::string> tree = json::write(json::toValue(record));
  Result<std::string> typed = json::writeTyped(record, false);
  check(tree.ok() && typed.ok(), "a record that was read can be written");
  check(*tree == *typed, "the value writer and the typed writer agree");
  T again;
  check(!json::decode(*tree, again), "a written record reads back");
  Result<std::string> second = json::writeTyped(again, false);
  check(second.ok() && *second == *tree, "a written record reads back to the same text");
}

}  // namespace bridge::fuzz
