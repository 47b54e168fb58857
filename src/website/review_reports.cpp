#include "website/review_reports.h"

#include <set>
#include <string>
#include <vector>

#include "base/event_log.h"
#include "protocol/keys.h"
#include "service/request.h"
#include "website/review_jobs.h"
#include "website/review_paths.h"

namespace bridge::website {

namespace {

struct Report {
  std::string ref;
  std::string round;
  std::string feedback;
  std::int64_t rev = 0;
  std::int64_t seq = 0;
  std::optional<std::string> payload;
};

Result<std::vector<Report>> unsentReports(SqliteDatabase& db, std::string_view ref) {
  std::string sql =
      "SELECT p.ref,j.round_id,j.feedback,j.revision,p.sequence,p.payload FROM reports p JOIN jobs "
      "j ON j.ref=p.ref JOIN rounds r ON r.id=j.round_id WHERE p.sent=0 AND r.active<>-2";
  if (!ref.empty())
    sql += " AND p.ref=?";
  // The unary "+" keeps the same order but stops SQLite from walking the (ref, sequence) key to
  // avoid the sort: that walk fetches every report row, sent or not, one lookup at a time, which
  // costs several milliseconds once thousands of sent reports have piled up.
  sql += " ORDER BY +p.ref,+p.sequence";
  Result<SqliteStatement> stmt = db.prepare(sql);
  if (!stmt)
    return stmt.error();
  if (!ref.empty()) {
    if (Error err = stmt->bind(1, ref))
      return err;
  }
  std::vector<Report> reports;
  for (;;) {
    Result<bool> row = stmt->step();
    if (!row)
      return row.error();
    if (!*row)
      return reports;
    reports.push_back(Report{stmt->columnText(0).value_or(""), stmt->columnText(1).value_or(""),
                             stmt->columnText(2).value_or(""), stmt->columnInt(3),
                             stmt->columnInt(4), stmt->columnText(5)});
  }
}

// The report as sent: its stored object with the job's revision and the report's sequence. A
// payload that is not a JSON object fails this report alone.
Result<json::Value> reportBody(const Report& report) {
  if (!report.payload)
    return Error(std::string(kReviewReportInvalid) + ": no payload");
  Result<json::Value> body = json::parse(*report.payload);
  if (!body)
    return Error(std::string(kReviewReportInvalid) + ": " + body.error().text());
  if (!body->isObject())
    return Error(std::string(kReviewReportInvalid) + ": payload is not an object");
  body->set("revision", json::Value::integer(report.rev));
  body->set("sequence", json::Value::integer(report.seq));
  return body;
}

}  // namespace

Error flushReviewReports(Bridge& worker, const Context& ctx, SqliteDatabase& db,
                         std::string_view ref, ReviewSkips& skips) {
  Result<std::vector<Report>> reports = unsentReports(db, ref);
  if (!reports)
    return reports.error();

  std::vector<Error> failures;
  std::set<std::string> failedJobs;
  bool accepted = false;
  Error fatal;
  for (const Report& report : *reports) {
    if (failedJobs.count(report.ref) != 0)
      continue;
    const std::string key = report.ref + "/" + std::to_string(report.seq);
    Error err = checkJobPath(report.round, report.feedback);
    Result<json::Value> body = err ? Result<json::Value>(err) : reportBody(report);
    if (!body) {
      // The report's own data: it stays unsent, and so do the job's later reports, which are
      // sent in order after it.
      skips.skip(key, "reports", body.error(),
                 "Mend or delete the report in the review database; it is sent on the next pass.");
      failedJobs.insert(report.ref);
      continue;
    }
    err = service::request(worker.service, worker.run, ctx, "POST",
                           feedbackBasePath(report.round, report.feedback) + "result", *body);
    if (err && !supersedingError(err)) {
      failures.push_back(err);
      failedJobs.insert(report.ref);
      continue;
    }
    accepted = accepted || !err;
    Result<SqliteStatement> mark =
        db.prepare("UPDATE reports SET sent=1,payload='',fingerprint=? WHERE ref=? AND sequence=?");
    if (!mark) {
      fatal = mark.error();
      break;
    }
    Error marked =
        mark->bindAll(protocol::Hash(report.payload.value_or("")), report.ref, report.seq);
    if (!marked) {
      Result<bool> stepped = mark->step();
      marked = stepped.error();
    }
    if (marked) {
      fatal = marked;
      break;
    }
    skips.passed(key);
  }
  if (accepted)
    emit("browser-review", "events_changed");
  if (fatal)
    return fatal;
  return Error::join(std::move(failures));
}

}  // namespace bridge::website
