// The OpenClaw gateway's answers. The input is cut at NUL bytes: the first field is the output
// of an agent call, read for its reply envelope under the run id in the second field (a fixed one
// when absent); the same output is read as the session list, looking for the session in the
// third field owned by the agent in the fourth; the fifth is a help text searched for an option.
// Results are only the documented ones, and nothing may crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "runtime/gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bridge::fuzz::check;
  std::vector<std::string> in = bridge::fuzz::fields(bridge::fuzz::asText(data, size));
  in.resize(std::max<std::size_t>(in.size(), 5));
  const std::string runID = in[1].empty() ? "pivrex-run" : in[1];

  std::string status = bridge::runtime::gatewayEnvelope(in[0], runID);
  check(status.empty() || status == "ok" || status == "error",
        "an envelope's status is ok, error or nothing");

  bridge::Error listed = bridge::runtime::checkSessionListAnswer(in[0], in[2], in[3]);
  if (in[2].empty())
    check(listed.failed(), "an empty target names no session");

  (void)bridge::runtime::sessionCLIOption(in[4], "expect-final");
  (void)bridge::runtime::sessionCLIOption(in[4], in[3]);
  return 0;
}
