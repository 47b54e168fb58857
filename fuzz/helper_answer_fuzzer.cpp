// The runtime helper's answer on its standard output. An answer that is read has a valid error
// code or none, and writes back and reads again unchanged.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "runtime/runtime_call.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bridge::fuzz::check;
  bridge::Result<bridge::runtime::RuntimeResult> answer =
      bridge::runtime::readRuntimeAnswer(bridge::fuzz::asText(data, size));
  if (!answer) {
    check(answer.error().is("runtime_response_unavailable"),
          "an unreadable answer is runtime_response_unavailable");
    return 0;
  }
  check(answer->error.empty() || bridge::runtime::validRuntimeCode(answer->error),
        "an answer's error code is valid");
  bridge::fuzz::checkRoundTrip(*answer);
  return 0;
}
