#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event_log.h"
#include "base/json.h"

namespace bridge::push {

// The failure a push connection attempt ended with: the code as text, the phase it failed in
// ("ticket", "dns", "tcp", "tls", "handshake", "heartbeat", "stream"), how long that phase took,
// and how long the connection had been up.
struct PushConnectionInfo : EventLineData {
  std::string phase;
  std::int64_t durationMs = 0;
  std::int64_t connectionMs = 0;

  // Under module "push": the phase and its duration, and for a connection that was up
  // ("heartbeat", "stream") how long it had been.
  void addToEventLine(std::string_view module, json::Value& line) const override;
};
Error pushConnectionError(std::string code, std::string phase, std::int64_t durationMs,
                          std::int64_t connectionMs = 0);

}  // namespace bridge::push
