// The website review service's pending answer and the feedback items in it. The answer is read
// from its text, as the pass reads it, against one open round of each state; every item it lets
// through is encoded as a job's body, which reads back to the same text and makes the message
// delivered to the agent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "website/review_jobs.h"
#include "website/review_pass.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bridge::fuzz::check;
  namespace website = bridge::website;
  const std::string_view text = bridge::fuzz::asText(data, size);
  bridge::Result<bridge::json::Value> parsed = bridge::json::parse(text);
  if (!parsed)
    return 0;
  website::PendingAnswer answer;
  if (website::readPendingAnswer(*parsed, text, answer))
    return 0;
  bridge::fuzz::checkRoundTrip(answer);
  check(answer.sent.size() == answer.items.size(), "each item comes with its parts as sent");

  const std::map<std::string, website::OpenRound> rounds = {
      {"r1", {1, ""}}, {"r2", {2, "e2"}}, {"r3", {3, "e3"}}};
  bridge::Result<std::map<std::string, std::int64_t>> plan =
      website::planRoundTransitions(answer, rounds);
  if (!plan)
    return 0;
  for (const auto& [id, state] : *plan)
    check(rounds.count(id) == 1 && (state == -2 || state == -1 || state == 1),
          "a planned round is open and gets a known state");

  for (std::size_t i = 0; i < answer.items.size(); ++i) {
    bridge::Result<website::ReviewItem> item =
        website::validReviewItem(answer.items[i], answer.sent[i], rounds, *plan);
    if (!item)
      continue;
    check(rounds.count(item->round) == 1 && item->revision >= 1 && !item->description.empty(),
          "an item let through names an open round, a revision and a description");
    bridge::Result<std::string> body = bridge::json::writeTyped(*item, false);
    check(body.ok(), "an item let through is encoded");
    website::ReviewItem stored;
    check(!bridge::json::decode(*body, stored), "a job's body reads back");
    bridge::Result<std::string> again = bridge::json::writeTyped(stored, false);
    check(again.ok() && *again == *body, "a job's body reads back to the same text");
    (void)website::reviewMessage(stored, *body, "ref");
  }
  return 0;
}
