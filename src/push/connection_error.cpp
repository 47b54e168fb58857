/*
 * Builds push connection errors whose attached PushConnectionInfo writes the failed phase and its
 * timings into event lines logged under module "push".
 */
#include "push/connection_error.h"

#include <memory>
#include <utility>

namespace bridge::push {

void PushConnectionInfo::addToEventLine(std::string_view module, json::Value& line) const {
  // Under any other module the info adds nothing, so the same error there logs only its code.
  if (module != "push")
    return;
  line.set("phase", json::Value::string(phase));
  line.set("duration_ms", json::Value::integer(durationMs));
  // A dial failure such as phase "tls" with 12 ms writes only phase and duration_ms.
  if (phase == "heartbeat" || phase == "stream")
    line.set("connection_ms", json::Value::integer(connectionMs));
}

Error pushConnectionError(std::string code, std::string phase, std::int64_t durationMs,
                          std::int64_t connectionMs) {
  auto info = std::make_shared<PushConnectionInfo>();
  info->phase = std::move(phase);
  info->durationMs = durationMs;
  info->connectionMs = connectionMs;
  return Error::withData(std::move(code), std::move(info));
}

}  // namespace bridge::push
