#pragma once

// The records and error codes the website review worker's files share: a feedback item as the
// service sends it, where a round's jobs go, and a job as read from the review database.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "protocol/records.h"

namespace bridge::website {

// The review database is open to group or others, or is not a regular file.
inline constexpr char kReviewStoragePermissions[] = "review_storage_permissions";
// The service's pending answer cannot be stored as it stands.
inline constexpr char kInvalidReviewDelivery[] = "invalid_review_delivery";
// A round id or feedback id that cannot be one segment of a service path.
inline constexpr char kInvalidReviewPath[] = "invalid_review_path";
// A round's stored target is not a review target.
inline constexpr char kInvalidReviewTarget[] = "invalid_review_target";
// A job's stored body is not a review item.
inline constexpr char kInvalidReviewJob[] = "invalid_review_job";
// A stored report cannot be sent as it stands.
inline constexpr char kReviewReportInvalid[] = "review_report_invalid";

// The phases of a review job in the review database (`jobs.phase`).
inline constexpr char kJobReceived[] = "received";  // stored, not yet told to the service
inline constexpr char kJobReady[] = "ready";        // told, waiting for its delivery
inline constexpr char kJobRunning[] = "running";    // its delivery is under way
inline constexpr char kJobWaiting[] = "waiting";    // delivered, waiting for the agent's report
inline constexpr char kJobDone[] = "done";
inline constexpr char kJobUnknown[] = "unknown";  // its delivery's outcome cannot be known

// The statuses of a report to the service.
inline constexpr char kReportProcessing[] = "processing";
inline constexpr char kReportCompleted[] = "completed";
inline constexpr char kReportBlocked[] = "blocked";

// The kind of a feedback item that withdraws an earlier one.
inline constexpr char kItemDelete[] = "delete";

// One feedback item as the service sends it; the body stored for a job is this record encoded.
struct ReviewItem {
  std::string verificationSite;
  std::string verificationStart;
  std::string verificationPrefix;
  std::string kind;  // "delete" marks a withdrawal
  std::string feedbackId;
  std::string id;
  std::string round;
  std::int64_t revision = 0;
  std::string description;
  json::Value capture;
  std::string attachment;
  json::Value followup;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("verificationSite", self.verificationSite, json::kOmitEmpty);
    v("verificationStart", self.verificationStart, json::kOmitEmpty);
    v("verificationPrefix", self.verificationPrefix, json::kOmitEmpty);
    v("kind", self.kind, json::kOmitEmpty);
    v("feedbackId", self.feedbackId, json::kOmitEmpty);
    v("id", self.id);
    v("spaceId", self.round);
    v("revision", self.revision);
    v("description", self.description);
    v("capture", self.capture);
    v("attachmentId", self.attachment);
    v("followup", self.followup);
  }
};

// Where a round's jobs are delivered (the round's `target` column).
struct ReviewTarget {
  std::string objectKey;
  std::string session;
  std::string agent;
  std::optional<protocol::WorkContext> work;  // absent: the OpenClaw gateway
  std::string binding;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("objectKey", self.objectKey);
    v("session", self.session);
    v("agent", self.agent);
    v("work_context", self.work);
    v("binding", self.binding);
  }
};

// One job row as read for execution.
struct ReviewJob {
  std::string ref;
  std::string round;
  std::string feedback;
  std::string phase;
  std::int64_t revision = 0;
  std::string body;
  ReviewTarget target;
};

}  // namespace bridge::website
