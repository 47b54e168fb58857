/*
 * Serializes a JSON value to one newline-ended line on standard output and flushes at once; a
 * serialization error prints nothing.
 */
#include "cli/json_output.h"

#include <cstdio>

namespace bridge::cli {

Error printJSONLine(const json::Value& value) {
  Result<std::string> text = json::write(value);
  if (!text)
    return text.error();
  *text += '\n';
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  return {};
}

json::Value okObject() {
  json::Value ok = json::Value::record();
  ok.set("ok", json::Value::boolean(true));
  return ok;
}

}  // namespace bridge::cli
