#pragma once

// Every call to the collaboration service goes through `request`: it builds the authenticated
// JSON request, maps every failure to a short lower-case code, stores claimed items in the
// received history before the caller sees them, and reports the call to the service-health log.

#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "service/client.h"
#include "service/run_control.h"
#include "storage/layout.h"
#include "storage/skipped_entries.h"

namespace bridge::service {

// Largest answer body accepted (one byte more is "response_too_large").
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;
// How much of a failed answer's body is read for its error code.
inline constexpr std::size_t kMaxErrorBodyBytes = 8192;
// The code of a 503 answer that puts the bridge into maintenance.
inline constexpr char kServiceMaintenance[] = "service_maintenance";

// Where a successful answer is decoded: it gets the parsed answer and the answer's text as sent
// (for values that are carried along as they came). An empty Output means the answer is
// discarded unread.
using Output = std::function<Error(const json::Value& answer, std::string_view text)>;

// Decodes the answer into `destination` (a json::Value or a typed record); the destination
// must outlive the call.
template <class T>
Output into(T& destination) {
  return [&destination](const json::Value& answer, std::string_view) {
    return json::fromValue(answer, destination);
  };
}

// Where a claim keeps what it receives: the layout of the received history, and the register of
// the elements gone around because their own history entry cannot be stored.
struct KeepReceived {
  const storage::StorageLayout& layout;
  storage::SkippedEntries& skipped;
};

// Sends `method` to the configured `url` followed by `path` (query included; it must start with
// "/"), with `input` as the compact JSON body when given, and decodes a 2xx answer into
// `output`. The result is success or a code:
//   - no answer: the serviceNetworkReason code (a cancelled call keeps contextCanceled() or
//     contextDeadlineExceeded() as its cause);
//   - a non-2xx answer: the well-formed code from its JSON body (`error` when it is a string,
//     else `data.error`, else `statusMessage`), else "server_http_<status>"; a 503
//     "service_maintenance" also enters maintenance in `run`;
//   - a 2xx answer over 8 MiB: "response_too_large"; unreadable or not the expected JSON:
//     "service_response_invalid" (or a more specific transport code);
//   - with `keepReceived` (for the claim), every element of `items` then `tasks` of the answer
//     is stored with saveReceived under that layout before the call returns: an element without a
//     non-empty string `id` gives "invalid_received_payload", a storing failure of the disk
//     "local_history_write_failed" (the elements after it are not stored). An element whose own
//     entry cannot be stored (no content, or a file in its place that is refused or does not
//     parse: see historyEntryFault) is registered as skipped under its id and the others are
//     stored; the caller must not act on it, and the service offers it again later.
// Every call writes one service-health line, except: nothing when the bridge is draining or in
// maintenance and `ctx` was cancelled; nothing for "server_http_404" and "server_http_409" under
// /api/openclaw/; a healthy line for a local storing failure. Failures that were reported as
// failures come back wrapped in serviceRequestError.
//
// Safe to call from several threads with the same client and run control: it only reads them,
// apart from setting the atomic maintenance flag.
Error request(const ServiceClient& client, RunControl& run, const Context& ctx,
              std::string_view method, std::string_view path,
              const std::optional<json::Value>& input = std::nullopt, const Output& output = {},
              const KeepReceived* keepReceived = nullptr);

}  // namespace bridge::service
