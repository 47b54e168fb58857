#pragma once

// Reply manifests and receipts.
//
// When the agent answers feedback it posts public replies on the outside service, and records
// each one through the reply tool `pivrex_reply`, which keeps one receipt file per batch. Before
// a batch is delivered the bridge writes the batch's manifest (what the batch is: scope, device,
// session, agent, artifact, thread); before the next batch of the same scope goes out it checks
// the receipts of the earlier ones and drops from the new batch the feedback that is the agent's
// own confirmed replies. A batch whose replies are in an unknown state holds back the later
// batches of its scope.
//
//   <state path>.reply-manifests/<batch id>.json   ReplyManifest, written here once per batch
//   <state path>.reply-receipts/<batch id>.json    ReplyReceiptDisk, written by the reply tool;
//                                                  here only the closing receipt of a batch that
//                                                  certainly never reached the agent

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "batches/batch_records.h"
#include "protocol/records.h"
#include "worker/bridge.h"

namespace bridge::replies {

// The fixed record of what a batch is, against which its receipts are checked.
struct ReplyManifest {
  std::optional<protocol::WorkContext> workContext;
  std::string pageId;        // Notion database comments
  std::string propertyId;    // Notion database comments
  std::string discussionId;  // the thread replies must go to (Notion, GitLab, workspace feedback)
  std::int64_t version = 1;
  std::string batchId;
  std::string scope;
  std::string deviceId;
  std::string sessionId;
  std::string agentId;
  std::optional<protocol::ObjectRef> object;  // written as null when absent
  std::int64_t repositoryId = 0;
  std::int64_t prNumber = 0;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    using json::kOmitEmpty;
    v("work_context", self.workContext, kOmitEmpty);
    v("page_id", self.pageId, kOmitEmpty);
    v("property_id", self.propertyId, kOmitEmpty);
    v("discussion_id", self.discussionId, kOmitEmpty);
    v("version", self.version);
    v("batch_id", self.batchId);
    v("scope", self.scope);
    v("device_id", self.deviceId);
    v("session_id", self.sessionId);
    v("agent_id", self.agentId);
    v("object", self.object);
    v("repository_id", self.repositoryId, kOmitEmpty);
    v("pr_number", self.prNumber, kOmitEmpty);
  }
};

// The kinds of reply the reply tool records.
enum class ReplyKind {
  kOther,                     // any other word: valid on no artifact that names its kinds
  kIssueComment,              // "issue_comment"
  kPullRequestReviewComment,  // "pull_request_review_comment"
  kPullRequestReview,         // "pull_request_review"
  kDocumentReply,             // "document_reply"
};

// The code of a reply kind as the reply tool writes it (matched exactly).
ReplyKind decodeReplyKind(std::string_view kind);

// The status of an operation whose posting the agent confirmed.
inline constexpr char kOperationConfirmed[] = "confirmed";

// One reply the agent posted (or is about to post).
struct ReplyOperation {
  std::string id;
  std::string kind;      // see ReplyKind
  std::string parentId;  // the thread or comment replied to; empty for top-level replies
  std::string nativeId;  // the id the outside service gave the posted reply
  std::string status;    // kOperationConfirmed once the agent confirmed the posting
  // Not in the file: for Notion artifacts the page the reply sits on (the manifest's page_id,
  // else the object's native id).
  std::string page;

  ReplyKind kindCode() const { return decodeReplyKind(kind); }
  bool confirmed() const { return status == kOperationConfirmed; }

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("id", self.id);
    v("kind", self.kind);
    v("parent_id", self.parentId);
    v("native_id", self.nativeId);
    v("status", self.status);
  }
};

// A batch's receipt file, as far as the bridge reads it.
struct ReplyReceiptDisk {
  std::int64_t version = 0;
  std::string batchId;
  bool complete = false;  // the agent called complete: no further replies will be added
  // Keyed by the agent's operation key; absent (or null) makes the receipt invalid.
  std::optional<std::map<std::string, ReplyOperation>> operations;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("version", self.version);
    v("batch_id", self.batchId);
    v("complete", self.complete);
    v("operations", self.operations);
  }
};

// Writes the batch's manifest for the task about to be delivered, once: a second call with the
// same content succeeds without writing, one with different content fails with
// "reply_manifest_mismatch". A Google Docs comment gets no manifest. The thread of a Notion,
// GitLab or workspace-feedback task is read from its prepared message ("invalid_notion_reference",
// "invalid_gitlab_reference", "invalid_collaboration_feedback").
Error createReplyManifest(const storage::Config& cfg, const storage::StorageLayout& layout,
                          const batches::LocalBatch& batch, const protocol::Task& delivered);

struct ReconcileResult {
  bool ready = false;  // false: an earlier batch of the scope has no complete receipt yet
  Error error;         // the receipts are invalid, or the store update failed
};

// Checks the receipts of every other batch of the scope that has a manifest, and removes from
// `batch` the feedback items and pass-through members that are the agent's own confirmed replies
// (one store update; tasks left with nothing are marked confirmed_self_reply).
ReconcileResult reconcileReplyReceipts(const Bridge& bridge, const batches::LocalBatch& batch,
                                       const batches::BatchDisk& snapshot);

// True when `event` (a review event) is the reply `operation` posted.
bool replyEventMatches(const json::Value& event, const ReplyOperation& operation);

// True when `result` says for certain that its task never reached the agent.
bool settledAsUndelivered(const storage::ResultRecord& result);

// Writes the closing receipt {complete, no operations} of a batch whose every member certainly
// never reached the agent, so that the later batches of its scope can go on. Never fails
// outward: problems appear as "waiting" task diagnostics. Settled at most once per process:
// `closed` holds the batches already closed, and takes this one once it is; true once it is
// (now or before).
bool closeUndeliveredReplies(const Bridge& bridge, std::set<std::string>& closed,
                             const batches::LocalBatch& batch);

// The instruction about the reply tool that the batch message gives the agent.
std::string replyReceiptInstructions(std::string_view batchID, const protocol::Task& task);

// True when `operation` has the kind, thread and id form of a reply on the artifact of
// `manifest` (its status is checked apart).
bool validReplyOperation(const ReplyManifest& manifest, const ReplyOperation& operation);

}  // namespace bridge::replies
