/*
 * Converts between ExecutionStatus and its wire words through kStatusTexts, which both functions
 * scan. kNone and kOther have no entry, so they come only from an empty or unlisted text and turn
 * back into an empty text.
 */
#include "runtime/execution.h"

#include <array>
#include <utility>

namespace bridge::runtime {

namespace {

// Every status with a text of its own.
constexpr std::array<std::pair<ExecutionStatus, std::string_view>, 7> kStatusTexts = {{
    {ExecutionStatus::kReady, "ready"},
    {ExecutionStatus::kOk, "ok"},
    {ExecutionStatus::kError, "error"},
    {ExecutionStatus::kPending, "pending"},
    {ExecutionStatus::kUnknown, "unknown"},
    {ExecutionStatus::kDeferred, "deferred"},
    {ExecutionStatus::kWaitingUser, "waiting_user"},
}};

}  // namespace

ExecutionStatus executionStatus(std::string_view text) {
  // An empty input is kNone, kept apart from kOther.
  if (text.empty())
    return ExecutionStatus::kNone;
  for (const auto& [status, known] : kStatusTexts) {
    if (text == known)
      return status;
  }
  return ExecutionStatus::kOther;
}

std::string_view statusText(ExecutionStatus status) {
  for (const auto& [known, text] : kStatusTexts) {
    if (status == known)
      return text;
  }
  return {};
}

}  // namespace bridge::runtime
