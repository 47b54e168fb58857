// The command-line flag parser on arbitrary arguments (the input cut at NUL bytes). A parse
// that succeeds leaves a tail of the arguments it was given; one that fails says why and shows
// the usage; neither may crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bridge::fuzz::check;
  std::vector<std::string> args = bridge::fuzz::fields(bridge::fuzz::asText(data, size));

  bridge::FlagSet flags("fuzz");
  flags.addString("config", "", "the configuration file");
  flags.addString("task", "", "the task");
  flags.addBool("json", false, "print JSON");
  flags.addInt("pr", 0, "the pull request");
  flags.addInt("timeout", 30, "seconds");

  std::string errorOutput;
  bridge::Result<std::vector<std::string>> rest = flags.parse(args, errorOutput);
  if (rest) {
    check(rest->size() <= args.size(), "the arguments left are no more than those given");
    check(std::equal(rest->begin(), rest->end(), args.end() - rest->size()),
          "the arguments left are the tail of those given");
  } else {
    check(errorOutput.find("Usage of fuzz:") != std::string::npos,
          "a failed parse shows the usage");
  }
  return 0;
}
