/*
 * Writes a prepared JSON value into the task's message, assigning only after the write succeeds.
 */
#include "intake/prepared_message.h"

namespace bridge::intake {

Error setPreparedMessage(protocol::Task& task, const json::Value& prepared) {
  Result<std::string> text = json::write(prepared);
  if (!text)
    return text.error();
  task.message = std::move(*text);
  return {};
}

}  // namespace bridge::intake
