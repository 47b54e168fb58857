/*
 * Renders a StatusReport as one JSON line: a private wrapper exposes the report's parts under
 * fixed keys, plus the waits-for-user flag, and the writer's output gets a trailing newline.
 */
#include "cli/status_json.h"

namespace bridge::cli {

namespace {

// The report under its documented keys.
struct StatusDocument {
  const StatusReport& report;
  // Computed once before writing, since the report keeps no field for it.
  bool waitsForUser;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("waits_for_user", self.waitsForUser);
    v("running", self.report.running);
    v("waiting_outcomes", self.report.waiting);
    v("held_batches", self.report.held);
    v("notification_deliveries", self.report.deliveries);
    v("skipped_entries", self.report.skipped);
    v("counts", self.report.counts);
    v("problems", self.report.problems);
  }
};

}  // namespace

Result<std::string> renderStatusJSON(const StatusReport& report) {
  Result<std::string> text = json::writeTyped(StatusDocument{report, report.waitsForUser()}, false);
  if (!text)
    return text.error();
  return *text + "\n";
}

}  // namespace bridge::cli
