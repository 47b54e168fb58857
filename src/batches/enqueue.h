#pragma once

// The pieces of adding a task to the batch store (LocalBatches::enqueue) that its callers and
// tests also use: a message's review events, a feedback item's identity and fingerprint, a
// task's batch scope, and a new batch id.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/records.h"

namespace bridge::batches {

// The review events of a message.
struct SourceEvents {
  std::vector<json::Value> events;
  bool reviewEvents = false;  // the message is a review-events message
};
// A message that is not a JSON object, or whose "type" is not "github_pr_event",
// "github_issue_event" or "github_feedback_batch", is no review-events message. Otherwise its
// "events" member must be an array of objects ("invalid_review_events"), and without one the
// message itself is the single event. Numbers keep their literal text.
Result<SourceEvents> sourceEvents(std::string_view message);

// True for a created, edited or submitted comment, review comment or review with a non-blank
// body.
bool substantive(const json::Value& event);
// A string's text; any other value's compact JSON.
std::string scalarID(const json::Value& value);
// The identity of a feedback item: "<event_type>:<comment_id>", "review:<review_id>", or
// "<task id>:<index>".
std::string opinionIdentity(const json::Value& event, std::string_view taskID, std::size_t index);
// Hash of the compact JSON of the event's [body, path, line, side].
std::string opinionFingerprint(const json::Value& event);
// The compact JSON list [ObjectTargetKey, target_session_id, target_agent_id, origin_id].
std::string batchScope(const protocol::Task& task);
// 64 lower-case hexadecimal characters from the cryptographic random source.
Result<std::string> newBatchID();

}  // namespace bridge::batches
