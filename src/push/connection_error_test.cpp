/*
 * Checks the event lines that push connection errors produce: three errors are emitted while
 * stderr is captured, the time member is masked, and each line is compared as an exact string,
 * which also fixes the order of the members.
 */
#include "push/connection_error.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/unit_support.h"

namespace bridge::push {
namespace {

using bridge::testing::StderrCapture;

// The lines in `text` with the time member replaced, so that they compare exactly.
std::vector<std::string> linesWithoutTime(const std::string& text) {
  // Matches the member with its quoted value, so any timestamp becomes the fixed "T".
  static const std::regex time(R"re("time":"[^"]*")re");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(std::regex_replace(line, time, R"("time":"T")"));
  return out;
}

TEST(PushConnectionErrorTest, PushEventLinesCarryThePhaseAndDurations) {
  StderrCapture capture;
  emit("push", "reconnecting",
       pushConnectionError("push_heartbeat_timeout", "heartbeat", 20000, 61000));
  // Phase "tls" is not a connected phase, so its expected line has duration_ms but no
  // connection_ms, and the defaulted 0 never shows.
  emit("push", "reconnecting", pushConnectionError("push_dial_failed", "tls", 12));
  // Under another module the info adds nothing: the expected line has only error, module, status
  // and time.
  emit("review-inbox", "needs_attention", pushConnectionError("push_dial_failed", "tls", 12));
  capture.restore();
  const std::vector<std::string> want = {
      R"({"connection_ms":61000,"duration_ms":20000,"error":"push_heartbeat_timeout","module":"push","phase":"heartbeat","status":"reconnecting","time":"T"})",
      R"({"duration_ms":12,"error":"push_dial_failed","module":"push","phase":"tls","status":"reconnecting","time":"T"})",
      R"({"error":"push_dial_failed","module":"review-inbox","status":"needs_attention","time":"T"})",
  };
  EXPECT_EQ(linesWithoutTime(capture.text()), want);
}

}  // namespace
}  // namespace bridge::push
