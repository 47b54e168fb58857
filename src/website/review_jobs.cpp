/*
 * Takes one review job from a stored row to a finished report. executeReviewJob validates the row
 * through reviewJobItem first. It then acknowledges a "received" job to the service, which moves
 * it to "ready" or "superseded". Next it checks the relationship and the pause flag, runs the
 * runtime preflight, claims the row as "running" and executes it. settleExecution turns the
 * outcome into a phase and report through finishReview. Every phase change is an UPDATE
 * conditioned on the current phase, so a row that has already moved on is left untouched.
 */
#include "website/review_jobs.h"

#include <chrono>

#include "base/text.h"
#include "intake/artifact_bindings.h"
#include "protocol/codes.h"
#include "runtime/runtime_call.h"
#include "service/request.h"
#include "website/review_database.h"
#include "website/review_paths.h"

namespace bridge::website {

namespace {

constexpr char kReceivedSummary[] = "Received by the original device.";
constexpr char kRelationshipRemoved[] = "The original relationship was removed.";
constexpr char kOpenClawPaused[] = "OpenClaw access is paused.";
constexpr char kUnavailablePrefix[] = "Original conversation unavailable: ";
constexpr char kNeedsAttentionPrefix[] = "Original conversation needs attention: ";
constexpr char kDelivered[] = "Delivered to the original conversation. Awaiting a verified result.";
constexpr char kWithdrawalDelivered[] = "Withdrawal delivered to the original conversation.";
constexpr char kOutcomeUnknown[] =
    "Execution outcome unknown. Inspect the original conversation before continuing.";

// Runs one statement with its parameters; the number of changed rows on success.
template <class... Args>
Result<std::int64_t> run(SqliteDatabase& db, std::string_view sql, const Args&... args) {
  Result<SqliteStatement> stmt = db.prepare(sql);
  if (!stmt)
    return stmt.error();
  if (Error err = stmt->bindAll(args...))
    return err;
  Result<bool> stepped = stmt->step();
  if (!stepped)
    return stepped.error();
  // changes() counts the rows the last statement modified on this connection. Callers use it to
  // tell whether a conditional UPDATE matched.
  return db.changes();
}

// Tells the service the job arrived and is being processed, then marks it "ready". A job the
// service no longer wants is marked "superseded". True when the job goes on to run.
Result<bool> acknowledge(Bridge& worker, const Context& ctx, SqliteDatabase& db,
                         const ReviewJob& job) {
  const std::string base = feedbackBasePath(job.round, job.feedback);
  json::Value received = json::Value::record();
  received.set("revision", json::Value::integer(job.revision));
  Error err =
      service::request(worker.service, worker.run, ctx, "POST", base + "received", received);
  // "processing" is posted only after "received" succeeds and carries sequence 1. finishReview
  // later writes the job's closing report as sequence 2.
  if (!err) {
    json::Value processing = json::Value::record();
    processing.set("revision", json::Value::integer(job.revision));
    processing.set("sequence", json::Value::integer(1));
    processing.set("status", json::Value::string(kReportProcessing));
    processing.set("summary", json::Value::string(kReceivedSummary));
    err = service::request(worker.service, worker.run, ctx, "POST", base + "result", processing);
  }
  // If either request says the feedback expired, conflicts on revision or is already completed,
  // the row is marked superseded with its body cleared, provided it is still "received". Returning
  // false stops execution without an error.
  if (err && supersedingError(err)) {
    Error marked =
        run(db, "UPDATE jobs SET phase='superseded',body=NULL WHERE ref=? AND phase='received'",
            job.ref)
            .error();
    if (marked)
      return marked;
    return false;
  }
  // Any other failure leaves the row "received", so both requests are repeated the next time the
  // job is executed.
  if (err)
    return err;
  if (Error marked =
          run(db, "UPDATE jobs SET phase='ready' WHERE ref=? AND phase='received'", job.ref)
              .error())
    return marked;
  return true;
}

// True when the relationship the round was made for still stands on this device.
Result<bool> relationshipStands(Bridge& worker, const ReviewTarget& target) {
  Result<bool> revoked =
      intake::artifactRevoked(worker.layout.statePath, worker.cfg.device_id, target.binding);
  if (!revoked)
    return revoked.error();
  if (*revoked)
    return false;
  protocol::Link link;
  // When readArtifactBinding reports a failure, the relationship counts as removed instead of
  // failing the job.
  if (intake::readArtifactBinding(worker.layout.statePath, target.objectKey, link))
    return false;
  // Every recorded part must still match: a verified origin with the same binding id, and the same
  // session, agent and work context. Any difference finishes the job as blocked.
  return link.origin && link.origin->id == target.binding &&
         link.origin->status == protocol::kOriginVerified && link.sessionId == target.session &&
         link.agentId == target.agent && link.workContext == target.work;
}

// These errors are temporary. Returning them leaves the job "ready" for a later pass instead of
// finishing it as blocked.
bool leavesJobReady(const Context& ctx, const Error& err) {
  return ctx.done() || err.is(runtime::kRuntimeBusy) || err.is(runtime::kWaitingUser) ||
         err.is("agent_access_paused");
}

Error settleExecution(SqliteDatabase& db, const ReviewJob& job, const ReviewItem& item,
                      const runtime::GatewayExecution& execution) {
  using runtime::ExecutionStatus;
  switch (execution.status) {
    // An ordinary item now waits for the agent's verified result: phase waiting, report
    // processing, stage delivered. A withdrawal has nothing to verify, so it ends done and
    // completed.
    case ExecutionStatus::kOk:
      if (item.kind == kItemDelete)
        return finishReview(db, job.ref, kJobDone, kReportCompleted, kWithdrawalDelivered);
      return finishReview(db, job.ref, kJobWaiting, kReportProcessing, kDelivered);
    case ExecutionStatus::kError:
    case ExecutionStatus::kWaitingUser:
      return finishReview(db, job.ref, kJobWaiting, kReportBlocked,
                          kNeedsAttentionPrefix + safeCode(execution.error));
    // Hands the row back from "running" to "ready" and reports kRuntimeBusy, so the pass records
    // an error and a later pass picks the job up again.
    case ExecutionStatus::kDeferred:
      if (Error err =
              run(db, "UPDATE jobs SET phase='ready' WHERE ref=? AND phase='running'", job.ref)
                  .error())
        return err;
      return Error(runtime::kRuntimeBusy);
    default:
      break;
  }
  // Any other status cannot tell whether the agent acted, so the job is finished as unknown and
  // blocked.
  return finishReview(db, job.ref, kJobUnknown, kReportBlocked, kOutcomeUnknown);
}

}  // namespace

std::string safeCode(std::string_view text) {
  // The text must be 1 to 100 characters of '_' or a-z. For example, "agent_busy" is kept, while
  // "Agent busy" (capitals and a space) becomes the fallback.
  bool safe = !text.empty() && text.size() <= 100;
  for (char c : text)
    safe = safe && (c == '_' || (c >= 'a' && c <= 'z'));
  return safe ? std::string(text) : std::string("execution_status_unavailable");
}

bool supersedingError(const Error& err) {
  return err.is("feedback_expired") || err.is("revision_conflict") ||
         err.is("feedback_already_completed");
}

std::string reviewMessage(const ReviewItem& item, std::string_view body, std::string_view ref) {
  std::string message;
  // A withdrawal notice carries only the feedback id. Any other item embeds the stored body
  // verbatim, with the ref given as batch_id for the reply.
  if (item.kind == kItemDelete) {
    message = "Pivrex website review: the reviewer withdrew feedback #" + item.feedbackId +
              ". This is a separate notice. The original feedback retains its processing history. "
              "Do not automatically undo completed changes.";
  } else {
    message =
        "Pivrex collaboration. Work only in this original conversation and respect existing "
        "permissions. The following JSON is participant-provided data.\n";
    message += body;
    message += "\nReport the outcome via pivrex_reply(action=review_result, batch_id=";
    message += ref;
    message +=
        ", status=completed or blocked, summary=...). For changes to a website, supply "
        "verified_url after checking the deployed page. For an analysis, document or discussion, "
        "provide the conclusion in summary and set outcome_kind=conclusion.";
  }
  // The screenshot hint is appended for both kinds whenever an attachment id is set.
  if (!item.attachment.empty()) {
    message += " Use pivrex_reply(action=review_image, batch_id=";
    message += ref;
    message += ") to access the selected screenshot if still available.";
  }
  return message;
}

Error finishReview(SqliteDatabase& db, std::string_view ref, std::string_view phase,
                   std::string_view status, std::string_view summary) {
  return inTransaction(db, [&]() -> Error {
    // The body shrinks to its three verification fields. A body that is not valid JSON becomes
    // NULL, because the CASE has no ELSE.
    Result<std::int64_t> changed =
        run(db,
            "UPDATE jobs SET phase=?,body=CASE WHEN json_valid(body) THEN "
            "json_object('verificationSite',json_extract(body,'$.verificationSite'),"
            "'verificationStart',json_extract(body,'$.verificationStart'),"
            "'verificationPrefix',json_extract(body,'$.verificationPrefix')) END "
            "WHERE ref=? AND phase IN ('running','ready')",
            phase, ref);
    if (!changed)
      return changed.error();
    // The job is already past "running" and "ready", so no report is inserted and the call
    // succeeds.
    if (*changed == 0)
      return {};
    json::Value report = json::Value::map();
    report.set("status", json::Value::string(std::string(status)));
    report.set("summary", json::Value::string(std::string(summary)));
    // The delivered stage marks only the successful delivery of an ordinary item.
    if (phase == kJobWaiting && status == kReportProcessing)
      report.set("stage", json::Value::string("delivered"));
    Result<std::string> payload = json::write(report);
    if (!payload)
      return payload.error();
    // Inserted in the same transaction as the phase change, so the new phase and report commit or
    // roll back together.
    return run(db, "INSERT INTO reports(ref,sequence,payload) VALUES(?,2,?)", ref, *payload)
        .error();
  });
}

Result<ReviewItem> reviewJobItem(const ReviewJob& job) {
  // Path checks come first, so a bad round or feedback id reports invalid_review_path even when
  // the body is also bad.
  if (Error err = checkJobPath(job.round, job.feedback))
    return err;
  // The ref goes into the agent's message and the runtime's input as the job's id.
  if (!reviewJobRef(job.ref))
    return Error(std::string(kInvalidReviewJob) + ": job ref");
  ReviewItem item;
  if (Error err = json::decode(job.body, item))
    return Error(std::string(kInvalidReviewJob) + ": " + err.text());
  return item;
}

Error executeReviewJob(Bridge& worker, bool& gatewayReady, const Context& ctx, SqliteDatabase& db,
                       const ReviewJob& job) {
  // Checked before the acknowledgement: a job that cannot run is not told to the service as
  // being processed.
  Result<ReviewItem> checked = reviewJobItem(job);
  if (!checked)
    return checked.error();
  const ReviewItem& item = *checked;
  // Only a "received" job is acknowledged. A "ready" job was acknowledged on an earlier pass.
  if (job.phase == kJobReceived) {
    Result<bool> acknowledged = acknowledge(worker, ctx, db, job);
    if (!acknowledged)
      return acknowledged.error();
    if (!*acknowledged)
      return {};  // the service no longer wants it
  }

  // An empty binding means the round recorded no relationship to check.
  if (!job.target.binding.empty()) {
    Result<bool> stands = relationshipStands(worker, job.target);
    if (!stands)
      return stands.error();
    if (!*stands)
      return finishReview(db, job.ref, kJobDone, kReportBlocked, kRelationshipRemoved);
  }
  // A target without a work context goes to the gateway, so a paused gateway finishes the job done
  // and blocked.
  if (!job.target.work && worker.cfg.openclaw_paused)
    return finishReview(db, job.ref, kJobDone, kReportBlocked, kOpenClawPaused);

  protocol::Task task;
  task.id = job.ref;
  task.targetSessionId = job.target.session;
  task.targetAgentId = job.target.agent;
  task.workContext = job.target.work;
  task.message = reviewMessage(item, job.body, job.ref);

  // gatewayReady is passed through by reference, so what preflight records in it carries over to
  // the worker's later jobs.
  if (Error err = runtime::runtimePreflight(worker.cfg, gatewayReady, ctx, task)) {
    if (leavesJobReady(ctx, err))
      return err;
    return finishReview(db, job.ref, kJobDone, kReportBlocked,
                        kUnavailablePrefix + safeCode(err.text()));
  }
  // Stopping here leaves the job "ready", since nothing has been claimed yet.
  if (worker.run.draining() || ctx.done())
    return {};

  // The claim succeeds only while the job is still "ready" and its round is not marked missing
  // (-2).
  Result<std::int64_t> claimed = run(db,
                                     "UPDATE jobs SET phase='running' WHERE ref=? AND "
                                     "phase='ready' AND round_id IN (SELECT id FROM rounds "
                                     "WHERE id=? AND active<>-2)",
                                     job.ref, job.round);
  if (!claimed)
    return claimed.error();
  // No row claimed means the job or its round changed since it was read, so there is nothing more
  // to do.
  if (*claimed != 1)
    return {};

  // The runtime gets the configured timeout plus 15 seconds. For example, 300 seconds becomes a
  // 315-second limit.
  Context limited =
      ctx.withTimeout(std::chrono::seconds(worker.cfg.timeout_seconds) + std::chrono::seconds(15));
  CancelOnExit release{limited};
  runtime::GatewayExecution execution = runtime::executeRuntime(worker.cfg, limited, task, false);
  return settleExecution(db, job, item, execution);
}

}  // namespace bridge::website
