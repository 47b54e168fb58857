#include "storage/state_summary.h"

#include "base/private_files.h"
#include "storage/state_file.h"

namespace bridge::storage {

Error readStateSummary(const std::string& configPath, StateSummary& state) {
  const std::string path = configPath + ".state";
  std::string text;
  if (Error err = readPrivateText(path, text)) {
    if (isNotFound(err)) {
      state = StateSummary{};
      return {};
    }
    return err;
  }
  StateSummary loaded;
  json::NullMarks nulls;  // null leaves a field at its default here, as in readState
  if (Error err = json::decodeStreaming(text, loaded, nulls))
    return Error::wrap(path + ": " + err.text(), err);
  if (loaded.version > 1 || loaded.version < 0)
    return Error(kUnsupportedDataVersion);
  state = std::move(loaded);
  return {};
}

}  // namespace bridge::storage
