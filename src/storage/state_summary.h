#pragma once

// The state file as a reader that only reports on it sees it: each task's action and the time
// of its outcome. The file is checked exactly as readState checks it (every field's type, the
// version), so a file the bridge would refuse is refused here too; the other fields of each
// outcome and the local bindings are checked and dropped instead of kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_stream.h"
#include "protocol/records.h"

namespace bridge::storage {

struct ResultSummary {
  json::Unkept<std::vector<std::string>> permissionTools;
  json::Unkept<std::string> resolution;
  json::Unkept<std::string> skipReason;
  json::Unkept<bool> recordOnly;
  json::Unkept<std::string> failureCause;
  json::Unkept<std::int64_t> startedAt;
  json::Unkept<std::optional<std::int64_t>> exitCode;
  json::Unkept<std::int64_t> durationMs;
  json::Unkept<std::string> error;
  json::Unkept<std::string> id;
  json::Unkept<std::string> leaseToken;
  std::string action;
  std::int64_t updated = 0;
  json::Unkept<bool> confirmed;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("permission_tools", self.permissionTools);
    v("resolution", self.resolution);
    v("skip_reason", self.skipReason);
    v("record_only", self.recordOnly);
    v("failure_cause", self.failureCause);
    v("started_at", self.startedAt);
    v("exit_code", self.exitCode);
    v("duration_ms", self.durationMs);
    v("error", self.error);
    v("id", self.id);
    v("lease_token", self.leaseToken);
    v("action", self.action);
    v("updated", self.updated);
    v("confirmed", self.confirmed);
  }
};

struct StateSummary {
  std::int64_t version = 1;
  json::Unkept<std::map<std::string, protocol::Link>> links;
  std::map<std::string, ResultSummary> results;  // keyed by task identifier

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("version", self.version);
    v("links", self.links);
    v("results", self.results);
  }
};

// readState for a report: the summary of `<configPath>.state` with its journal replayed into
// `state` (a missing file gives an empty one). A file or journal readState refuses is refused
// with the same code; on failure `state` is left unchanged.
Error readStateSummary(const std::string& configPath, StateSummary& state);

}  // namespace bridge::storage
