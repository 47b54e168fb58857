/*
 * Separates the agent's own public replies from the input of later batches. createReplyManifest
 * stores, once per batch id, what a delivered batch may reply to, and validReplyOperation and
 * replyEventMatches check receipt operations against that manifest and against source events.
 * reconcileReplyReceipts gathers the confirmed operations of the scope's other batches and removes
 * from a batch the opinions and pass-through state those replies produced; it waits while any such
 * receipt is missing or incomplete. closeUndeliveredReplies writes an empty complete receipt for a
 * batch whose members all settled as undelivered, and replyReceiptInstructions builds the agent's
 * reply instructions.
 */
#include "replies/reply_receipts.h"

#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/event_log.h"
#include "base/private_files.h"
#include "base/text.h"
#include "batches/batch_history.h"
#include "batches/enqueue.h"
#include "batches/local_batches.h"
#include "intake/artifact_identity.h"
#include "intake/notion_reference.h"
#include "intake/workspace_feedback.h"
#include "notify/events.h"
#include "protocol/codes.h"

namespace bridge::replies {

using protocol::Provider;

// Exact, case-sensitive lookup in the table. Any other text, including an empty one, gives kOther,
// so "pull_request_review" and "pull_request_review_comment" never map to each other.
ReplyKind decodeReplyKind(std::string_view kind) {
  static constexpr std::pair<std::string_view, ReplyKind> kKinds[] = {
      {"issue_comment", ReplyKind::kIssueComment},
      {"pull_request_review_comment", ReplyKind::kPullRequestReviewComment},
      {"pull_request_review", ReplyKind::kPullRequestReview},
      {"document_reply", ReplyKind::kDocumentReply},
  };
  for (const auto& [word, code] : kKinds) {
    if (kind == word)
      return code;
  }
  return ReplyKind::kOther;
}

namespace {

constexpr char kManifestMismatch[] = "reply_manifest_mismatch";
constexpr char kReceiptInvalid[] = "reply_receipt_invalid";
constexpr char kInvalidGitlabReference[] = "invalid_gitlab_reference";

// The form of a batch id: 64 lower-case hexadecimal digits. Batch ids name files here.
bool noticeID(std::string_view id) {
  return hexDigits(id, 64, HexCase::kLower);
}

// `reference` of a Notion prepared message, as far as the manifest needs it.
struct NotionReference {
  // Only a version 3 reference has its page and property ids copied into the manifest.
  std::int64_t version = 0;
  std::string pageId;
  std::string propertyId;
  std::string discussionId;

  // Lists each member with its JSON key for the visitor V. Self is deduced as const or non-const,
  // so one list serves both reading and writing.
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("version", self.version);
    v("page_id", self.pageId);
    v("property_id", self.propertyId);
    v("discussion_id", self.discussionId);
  }
};

// `reference` of a GitLab prepared message: only its thread is read.
struct DiscussionReference {
  std::string discussionId;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("discussion_id", self.discussionId);
  }
};

template <class Reference>
struct PreparedMessage {
  Reference reference;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("reference", self.reference);
  }
};

// `reference` of a pass-through member, compared with the reply operations.
struct MemberReference {
  std::string discussionId;
  std::string pageId;
  std::string commentId;
  std::string noteId;
  std::string replyId;
  std::string id;
  std::string parent;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("discussion_id", self.discussionId);
    v("page_id", self.pageId);
    v("comment_id", self.commentId);
    v("note_id", self.noteId);
    v("reply_id", self.replyId);
    v("id", self.id);
    v("parent", self.parent);
  }
};

// The member's reference, or nothing when its message carries none that can be read: a message
// that is not a JSON object, has no `reference`, or a reference of another shape cannot be the
// agent's own reply, and must not hold the later batches of its scope.
std::optional<MemberReference> memberReference(const std::string& message) {
  Result<json::Value> parsed = json::parse(message);
  if (!parsed || !parsed->isObject())
    return std::nullopt;
  const json::Value* reference = parsed->find("reference");
  if (!reference || !reference->isObject())
    return std::nullopt;
  MemberReference out;
  // fromValue returns an error on failure, and a reference it rejects is treated like a missing
  // one.
  if (json::fromValue(*reference, out))
    return std::nullopt;
  return out;
}

// Provider-specific forms are tried first, and a document reply that fails them still gets the two
// generic forms. Example: a document reply with parentId c1 and nativeId r9 matches a reference
// whose comment_id is c1 and reply_id is r9, for any provider. Other kinds can match only through
// the Gitee issue-comment rule.
bool operationMatchesMember(const ReplyOperation& op, Provider provider,
                            const MemberReference& ref) {
  const ReplyKind kind = op.kindCode();
  if (provider == Provider::kGitee && kind == ReplyKind::kIssueComment &&
      op.nativeId == ref.commentId)
    return true;
  if (provider == Provider::kGitlab && kind == ReplyKind::kDocumentReply &&
      op.parentId == ref.discussionId && op.nativeId == ref.noteId)
    return true;
  if (intake::isWorkspaceProvider(provider) && kind == ReplyKind::kDocumentReply &&
      op.parentId == ref.parent && op.nativeId == ref.id)
    return true;
  if (kind != ReplyKind::kDocumentReply)
    return false;
  return (op.parentId == ref.commentId && op.nativeId == ref.replyId) ||
         (op.page == ref.pageId && op.parentId == ref.discussionId && op.nativeId == ref.commentId);
}

// The checks of a stored manifest of batch `batchID` in `scope`.
bool manifestBelongs(const ReplyManifest& m, std::string_view batchID, std::string_view scope,
                     std::string_view deviceID) {
  // The version must be exactly 1. Callers preset 0 before reading, so a stored manifest without a
  // version fails.
  return m.version == 1 && m.batchId == batchID && m.scope == scope && m.deviceId == deviceID;
}

}  // namespace

// Example: a confirmed fail result with error kRuntimeNotStarted counts. The same result
// unconfirmed, or with another action, does not. The runtime code also counts when it appears only
// as failureCause.
bool settledAsUndelivered(const storage::ResultRecord& r) {
  if (!r.confirmed || r.action != storage::kActionFail)
    return false;
  return r.error == storage::kConfirmedNotDelivered || r.error == storage::kOpenClawNotStarted ||
         r.error == storage::kRuntimeNotStarted || r.failureCause == storage::kRuntimeNotStarted;
}

namespace {

// Two fragments spliced into replyReceiptInstructions: how to choose kind and parent_id, and what
// to put in native_id.
struct KindTexts {
  std::string_view kind;
  std::string_view nativeID;
};

// The provider comes from the task's notification, not from its object. GitHub alone also varies
// with the object, issue or pull request. Unlisted providers get no kind guidance and the
// decimal-id text.
KindTexts kindTexts(const protocol::Task& task) {
  constexpr std::string_view kDecimalReply = "平台返回的新回复 ID（十进制字符串）";
  constexpr std::string_view kInThread =
      "在原讨论回复使用 kind=document_reply，parent_id 填本次 discussion_id。";
  switch (protocol::decodeProvider(notify::notificationProvider(task))) {
    case Provider::kFeishu:
    case Provider::kLark:
      return {"在原评论线程回复使用 kind=document_reply，parent_id 填本次 comment_id。",
              "平台返回的新 reply_id（十进制字符串）"};
    case Provider::kGitee:
      return {"在 Gitee PR 总览回复使用 kind=issue_comment，省略 parent_id。", kDecimalReply};
    case Provider::kGithub:
      if (task.object && task.object->kind == protocol::kObjectIssue)
        return {"在 GitHub Issue 下回复使用 kind=issue_comment，省略 parent_id。",
                "GitHub 返回的新评论 ID（十进制字符串）"};
      return {
          "GitHub PR 总览使用 kind=issue_comment。行内回复使用 "
          "kind=pull_request_review_comment，parent_id 填讨论根评论 ID。提交 Review 使用 "
          "kind=pull_request_review。只有行内回复填写 parent_id。",
          "GitHub 返回的新评论或 Review ID（十进制字符串）"};
    case Provider::kGitlab:
      return {"在 GitLab 原讨论回复使用 kind=document_reply，parent_id 填本次 discussion_id。",
              "GitLab 返回的新 note ID（十进制字符串）"};
    case Provider::kNotion:
      return {"在 Notion 原讨论回复使用 kind=document_reply，parent_id 填本次 discussion_id。",
              "Notion 返回的新评论 UUID"};
    case Provider::kLinear:
      return {kInThread, "Linear 返回的新评论 UUID"};
    case Provider::kFigma:
    case Provider::kClickUp:
    case Provider::kFrameio:
    case Provider::kBitbucket:
      return {kInThread, kDecimalReply};
    default:
      return {"", kDecimalReply};
  }
}

}  // namespace

Error createReplyManifest(const storage::Config& cfg, const storage::StorageLayout& layout,
                          const batches::LocalBatch& batch, const protocol::Task& delivered) {
  // Google Docs comment batches get no manifest and report success; reconcileReplyReceipts
  // likewise skips a batch whose first member is of this kind.
  if (delivered.executionKind == protocol::kKindGoogleDocsComment)
    return {};
  if (!noticeID(batch.id))
    return Error(batches::kInvalidLocalBatchState);

  ReplyManifest manifest;
  manifest.workContext = delivered.workContext;
  manifest.batchId = batch.id;
  manifest.scope = batch.scope;
  manifest.deviceId = cfg.device_id;
  manifest.sessionId = delivered.targetSessionId;
  manifest.agentId = delivered.targetAgentId;
  manifest.object = delivered.object;
  manifest.repositoryId = delivered.repositoryId;
  manifest.prNumber = delivered.prNumber;

  // The provider branches check the thread id that replies must answer. For Notion, a reference of
  // any version other than 3 leaves pageId empty, and reconcileReplyReceipts then uses the
  // object's native id as the page.
  const Provider provider = protocol::decodeProvider(delivered.object);
  if (provider == Provider::kNotion) {
    PreparedMessage<NotionReference> prepared;
    if (json::decode(delivered.message, prepared) ||
        !intake::matchesNotionNativeID(prepared.reference.discussionId))
      return Error(intake::kInvalidNotionReference);
    manifest.discussionId = prepared.reference.discussionId;
    if (prepared.reference.version == 3) {
      manifest.pageId = prepared.reference.pageId;
      manifest.propertyId = prepared.reference.propertyId;
    }
  } else if (provider == Provider::kGitlab) {
    PreparedMessage<DiscussionReference> prepared;
    if (json::decode(delivered.message, prepared) ||
        !intake::matchesArtifactToken(prepared.reference.discussionId))
      return Error(kInvalidGitlabReference);
    manifest.discussionId = prepared.reference.discussionId;
  }
  // This runs after the provider branches, so for a collaboration push its discussion id is the
  // one stored.
  if (delivered.executionKind == protocol::kKindCollaborationPush) {
    PreparedMessage<intake::CollaborationFeedback> prepared;
    if (json::decode(delivered.message, prepared) ||
        !intake::validWorkspaceReplyID(provider, prepared.reference.discussionId))
      return Error(intake::kInvalidCollaborationFeedback);
    manifest.discussionId = prepared.reference.discussionId;
  }

  const std::string path = layout.replyManifestPath(batch.id);
  ReplyManifest stored;
  stored.version = 0;  // a stored manifest without a version is not version 1
  Error err = readPrivate(path, stored);
  // When no manifest is stored, this one is published by rename; any other read error is returned
  // unchanged.
  if (err) {
    if (!isNotFound(err))
      return err;
    return publishPrivateJSON(path, manifest, Publish::kRename);
  }
  // A stored manifest is compared through its serialized JSON. An identical one succeeds without
  // writing, so preparing the same batch again passes. Any changed field, such as a new target
  // session, gives kManifestMismatch.
  Result<std::string> before = json::write(json::toValue(stored));
  Result<std::string> now = json::write(json::toValue(manifest));
  if (!before)
    return before.error();
  if (!now)
    return now.error();
  if (*before != *now)
    return Error(kManifestMismatch);
  return {};
}

// Example: for Gitee, nativeId 123 with kind issue_comment and no parent passes, while the same
// operation with a parent fails. Providers not named here check only that nativeId passes
// matchesArtifactNumber and leave kind and parent unchecked.
bool validReplyOperation(const ReplyManifest& manifest, const ReplyOperation& op) {
  const Provider provider = protocol::decodeProvider(manifest.object);
  const ReplyKind kind = op.kindCode();
  if (provider == Provider::kNotion)
    return kind == ReplyKind::kDocumentReply && intake::matchesNotionNativeID(op.nativeId) &&
           intake::matchesNotionNativeID(op.parentId) && op.parentId == manifest.discussionId;
  if (provider == Provider::kGitlab)
    return intake::matchesArtifactNumber(op.nativeId) && kind == ReplyKind::kDocumentReply &&
           op.parentId == manifest.discussionId;
  if (provider == Provider::kGitee)
    return intake::matchesArtifactNumber(op.nativeId) && kind == ReplyKind::kIssueComment &&
           op.parentId.empty();
  if (intake::isWorkspaceProvider(provider))
    return kind == ReplyKind::kDocumentReply && op.parentId == manifest.discussionId &&
           intake::validWorkspaceReplyID(provider, op.nativeId);
  return intake::matchesArtifactNumber(op.nativeId);
}

bool replyEventMatches(const json::Value& event, const ReplyOperation& op) {
  // Only a confirmed operation with a native id can match, and only an object event whose
  // event_type is a string equal to op.kind.
  if (!op.confirmed() || op.nativeId.empty() || !event.isObject())
    return false;
  const json::Value* type = event.find("event_type");
  if (!type || !type->isString() || type->text() != op.kind)
    return false;
  // An absent member reads as null, as a decoded event would give it.
  auto scalar = [&](std::string_view key) {
    const json::Value* v = event.find(key);
    return batches::scalarID(v ? *v : json::Value());
  };
  // Reviews match by review_id, every other kind by comment_id. Example: kind
  // pull_request_review_comment, nativeId 77 and parentId 70 match an event of that type whose
  // comment_id and in_reply_to_id give 77 and 70 through scalarID. With an empty parentId,
  // in_reply_to_id is ignored.
  const std::string id =
      scalar(op.kindCode() == ReplyKind::kPullRequestReview ? "review_id" : "comment_id");
  if (id != op.nativeId)
    return false;
  return op.parentId.empty() || scalar("in_reply_to_id") == op.parentId;
}

ReconcileResult reconcileReplyReceipts(const Bridge& bridge, const batches::LocalBatch& batch,
                                       const batches::BatchDisk& snapshot) {
  // With no artifact bindings there is nothing to reconcile, and the first field of the result
  // stays true.
  if (!bridge.cfg.artifact_bindings)
    return {true, {}};
  if (!batch.members.empty()) {
    auto first = snapshot.tasks.find(batch.members.front());
    if (first != snapshot.tasks.end() &&
        first->second.task.executionKind == protocol::kKindGoogleDocsComment)
      return {true, {}};
  }

  // The confirmed replies of the other batches of the scope.
  std::vector<ReplyOperation> operations;
  // Each other batch of the scope decides the outcome. A batch with no manifest is skipped. A
  // manifest that does not belong, or a malformed receipt, is an error. A missing or incomplete
  // receipt returns false with no error, so this batch waits until that receipt is complete.
  for (const auto& [id, other] : snapshot.batches) {
    if (id == batch.id || other.scope != batch.scope)
      continue;
    if (!noticeID(id))
      return {false, Error(kManifestMismatch)};
    ReplyManifest manifest;
    manifest.version = 0;
    if (Error err = readPrivate(bridge.layout.replyManifestPath(id), manifest)) {
      if (isNotFound(err))
        continue;  // never prepared for delivery
      return {false, err};
    }
    if (!manifestBelongs(manifest, id, batch.scope, bridge.cfg.device_id))
      return {false, Error(kManifestMismatch)};
    ReplyReceiptDisk receipt;
    if (Error err = readPrivate(bridge.layout.replyReceiptPath(id), receipt)) {
      if (isNotFound(err))
        return {false, {}};
      return {false, err};
    }
    if (receipt.version != 1 || receipt.batchId != id || !receipt.operations)
      return {false, Error(kReceiptInvalid)};
    if (!receipt.complete)
      return {false, {}};
    const bool notion = protocol::decodeProvider(manifest.object) == Provider::kNotion;
    // One unconfirmed or invalid operation rejects the whole receipt, not just that operation.
    for (const auto& [key, op] : *receipt.operations) {
      if (!op.confirmed() || !validReplyOperation(manifest, op))
        return {false, Error(kReceiptInvalid)};
      ReplyOperation collected = op;
      // Notion member references carry a page, so each Notion operation is given one for the page
      // comparison in operationMatchesMember.
      if (notion)
        collected.page = manifest.pageId.empty() ? manifest.object->nativeId : manifest.pageId;
      operations.push_back(std::move(collected));
    }
  }
  if (operations.empty())
    return {true, {}};

  // Full messages, read at most once per task.
  std::map<std::string, protocol::Task> loaded;
  // Tasks are cached by id. Pointers into a std::map stay valid when later tasks are inserted, so
  // earlier results remain usable.
  auto fullTask = [&](const std::string& taskID) -> Result<const protocol::Task*> {
    if (auto hit = loaded.find(taskID); hit != loaded.end())
      return &hit->second;
    auto held = snapshot.tasks.find(taskID);
    if (held == snapshot.tasks.end())
      return Error(batches::kLocalBatchSourceMissing);
    Result<protocol::Task> full = batches::loadReceivedTask(bridge.layout, held->second.task);
    if (!full)
      return full.error();
    return &loaded.emplace(taskID, std::move(*full)).first->second;
  };

  std::set<std::string> selfReplies;
  std::vector<batches::OpinionRef> kept;
  std::map<std::string, std::vector<json::Value>> eventsOf;
  // Each opinion names an event of a task's message, and each task's events are parsed once. An
  // opinion whose event is one of the collected replies is dropped, and its task is marked as a
  // self reply.
  for (const batches::OpinionRef& opinion : batch.opinions) {
    auto events = eventsOf.find(opinion.taskId);
    if (events == eventsOf.end()) {
      Result<const protocol::Task*> task = fullTask(opinion.taskId);
      if (!task)
        return {false, task.error()};
      Result<batches::SourceEvents> source = batches::sourceEvents((*task)->message);
      if (!source)
        return {false, Error(batches::kLocalBatchSourceMissing)};
      events = eventsOf.emplace(opinion.taskId, std::move(source->events)).first;
    }
    if (opinion.index < 0 || static_cast<std::size_t>(opinion.index) >= events->second.size())
      return {false, Error(batches::kLocalBatchSourceMissing)};
    const json::Value& event = events->second[static_cast<std::size_t>(opinion.index)];
    bool mine = false;
    for (const ReplyOperation& op : operations) {
      if (replyEventMatches(event, op)) {
        mine = true;
        break;
      }
    }
    if (mine) {
      selfReplies.insert(opinion.taskId);
    } else {
      kept.push_back(opinion);
    }
  }

  bool passthrough = batch.passthrough;
  // A pass-through batch also checks each member's own reference. Any match marks that member and
  // ends pass-through for the batch.
  if (batch.passthrough) {
    for (const std::string& member : batch.members) {
      Result<const protocol::Task*> task = fullTask(member);
      if (!task)
        return {false, task.error()};
      std::optional<MemberReference> ref = memberReference((*task)->message);
      if (!ref)
        continue;
      const Provider provider = protocol::decodeProvider((*task)->object);
      for (const ReplyOperation& op : operations) {
        if (operationMatchesMember(op, provider, *ref)) {
          selfReplies.insert(member);
          passthrough = false;
        }
      }
    }
  }

  // When nothing was dropped and pass-through is unchanged, no write is needed.
  if (kept.size() == batch.opinions.size() && passthrough == batch.passthrough)
    return {true, {}};
  // A task that still has a kept opinion is not marked. Example: task T with opinions at event 0,
  // the agent's reply, and event 1, another person's, keeps opinion 1 and stays unmarked.
  for (const batches::OpinionRef& opinion : kept)
    selfReplies.erase(opinion.taskId);
  // The update finds the batch again by id in the current disk state and replaces its opinions and
  // pass-through with the values computed from the snapshot; tasks no longer present are skipped.
  // Without a batch store the error is kLocalBatchSourceMissing. Either way the first field is
  // true.
  Error err = bridge.batches ? bridge.batches->update([&](batches::BatchDisk& disk) -> Error {
    auto found = disk.batches.find(batch.id);
    if (found == disk.batches.end())
      return Error(batches::kLocalBatchSourceMissing);
    for (const std::string& id : selfReplies) {
      if (auto held = disk.tasks.find(id); held != disk.tasks.end())
        held->second.confirmedSelfReply = true;
    }
    found->second.opinions = kept;
    found->second.passthrough = passthrough;
    return {};
  })
                             : Error(batches::kLocalBatchSourceMissing);
  return {true, err};
}

bool closeUndeliveredReplies(const Bridge& bridge, std::set<std::string>& closed,
                             const batches::LocalBatch& batch) {
  // closed holds the batch ids already resolved, so a repeated call returns true at once.
  if (closed.count(batch.id))
    return true;
  if (batch.members.empty())
    return false;
  // Every member needs its own result, with a matching id, that settledAsUndelivered accepts. A
  // batch with no members never closes.
  for (const std::string& member : batch.members) {
    auto result = bridge.state.disk().results.find(member);
    if (result == bridge.state.disk().results.end() || result->second.id != member ||
        !settledAsUndelivered(result->second))
      return false;
  }
  if (!noticeID(batch.id))
    return false;

  ReplyManifest manifest;
  manifest.version = 0;
  Error err = readPrivate(bridge.layout.replyManifestPath(batch.id), manifest);
  if (err && !isNotFound(err)) {
    eventLog().emitBatchDiagnostic(batch.members, "waiting", kManifestMismatch);
    return false;
  }
  // With no manifest the batch was never prepared, so reconcileReplyReceipts already skips it and
  // no receipt is written, but the batch is still recorded as closed.
  if (!err) {
    if (!manifestBelongs(manifest, batch.id, batch.scope, bridge.cfg.device_id)) {
      eventLog().emitBatchDiagnostic(batch.members, "waiting", kManifestMismatch);
      return false;
    }
    // A complete receipt with an empty operation list passes reconcileReplyReceipts without adding
    // any replies.
    ReplyReceiptDisk closing;
    closing.version = 1;
    closing.batchId = batch.id;
    closing.complete = true;
    closing.operations.emplace();
    // Created only when the reply tool has written nothing: its own receipt always wins.
    Error published =
        publishPrivateJSON(bridge.layout.replyReceiptPath(batch.id), closing, Publish::kHardLink);
    // EEXIST means a receipt is already there, which counts as closed; any other failure leaves
    // the batch waiting.
    if (published && published.sysErrno() != EEXIST) {
      eventLog().emitBatchDiagnostic(batch.members, "waiting", "resolution_write_failed");
      return false;
    }
  }
  closed.insert(batch.id);
  return true;
}

// The text gives the batch id and asks for a prepare call with a stable, unique operation key
// before each reply and a confirm call with the native id after it. It forbids resending after a
// timeout or a can_send=false answer and requires complete even when nothing is posted. The kind
// and native-id parts come from kindTexts.
std::string replyReceiptInstructions(std::string_view batchID, const protocol::Task& task) {
  const KindTexts texts = kindTexts(task);
  std::string out = "本轮 batch_id=";
  out += batchID;
  out +=
      "。每次公开回帖前先调用 pivrex_reply(action=prepare, batch_id, operation_key, kind, "
      "parent_id)。";
  out += "operation_key 用本轮稳定且唯一的名称。持久化成功且 can_send=true 才能发送一次。";
  out += texts.kind;
  out +=
      "不在正文加入 Pivrex 标记或尾注。发送后调用 pivrex_reply(action=confirm, batch_id, "
      "operation_key, operation_id, native_id)，native_id 填";
  out += texts.nativeID;
  out += "。";
  out += "发送超时或重复 prepare 返回 can_send=false 时不能重发，先查明原发送结果再补回执。";
  out +=
      "所有回帖结束调用 pivrex_reply(action=complete, batch_id)。本轮无需回帖也必须 "
      "complete。结果不明或缺少回执会暂停本产物后续自动执行。";
  return out;
}

}  // namespace bridge::replies
