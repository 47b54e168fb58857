/*
 * Parses the status flags, loads the configuration, gathers a report on the files beside it and
 * prints it as text or JSON. The exit status tells whether anything waits for the user. Flag
 * complaints go to standard error whether or not parsing succeeded.
 */
#include "cli/status.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/clock.h"
#include "base/flags.h"
#include "base/platform.h"
#include "cli/status_json.h"
#include "cli/status_report.h"
#include "cli/status_text.h"
#include "storage/config.h"
#include "storage/layout.h"

namespace bridge::cli {

Result<int> runStatus(const std::string& configPath, const std::vector<std::string>& args) {
  FlagSet flags("status");
  bool& asJSON = flags.addBool("json", false, "print one JSON object");
  std::string complaint;
  Result<std::vector<std::string>> parsed = flags.parse(args, complaint);
  std::fwrite(complaint.data(), 1, complaint.size(), stderr);
  if (!parsed)
    return parsed.error();
  // Status takes no positional arguments; anything left after the flags is refused.
  if (!parsed->empty())
    return Error("unexpected_argument");

  Result<storage::Config> cfg = storage::loadConfig(configPath);
  if (!cfg)
    return cfg.error();
  // The printed commands name every file absolutely and run this very program, so that they
  // work from any folder and never reach another program called `bridge` on the PATH.
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(configPath, failed);
  // If the absolute path cannot be computed, the path is used as given.
  const std::string config = failed ? configPath : absolute.lexically_normal().string();
  Result<std::string> program = executablePath();
  const storage::StorageLayout layout = storage::StorageLayout::of(config, *cfg);
  // When the program's own path cannot be found, the report names plain bridge.
  StatusReport report =
      gatherStatus(config, layout, systemClock().unixSeconds(), program ? *program : "bridge");

  std::string out;
  if (asJSON) {
    Result<std::string> text = renderStatusJSON(report);
    if (!text)
      return text.error();
    out = std::move(*text);
  } else {
    out = renderStatusText(report);
  }
  // A short write or a failed flush is an error rather than a success with a cut-off report.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return Error("status_output_failed");
  return report.waitsForUser() ? kStatusUserWaited : kStatusNothingWaits;
}

}  // namespace bridge::cli
