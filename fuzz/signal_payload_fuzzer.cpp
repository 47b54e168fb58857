// The payload of a GitHub signal row in the desktop client's signal store. A payload that reads
// writes back and reads again unchanged, and its GitHub message is read for its review events the
// way routing reads it: a review-events message gives objects only, and nothing may crash.
#include <cstddef>
#include <cstdint>

#include "batches/enqueue.h"
#include "batches/local_batches.h"
#include "fuzz_support.h"
#include "intake/artifact_identity.h"
#include "intake/github_signals.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bridge::fuzz::check;
  bridge::intake::GithubSignal signal;
  if (bridge::json::decode(bridge::fuzz::asText(data, size), signal))
    return 0;
  bridge::fuzz::checkRoundTrip(signal);
  (void)bridge::intake::validArtifactObject(signal.object);

  bridge::Result<bridge::batches::SourceEvents> events =
      bridge::batches::sourceEvents(signal.githubMessage);
  if (!events)
    return 0;
  for (std::size_t i = 0; i < events->events.size(); ++i) {
    const bridge::json::Value& event = events->events[i];
    check(!events->reviewEvents || event.isObject(), "a review event is an object");
    (void)bridge::batches::substantive(event);
    (void)bridge::batches::opinionIdentity(event, signal.id, i);
  }
  return 0;
}
