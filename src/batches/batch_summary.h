#pragma once

// The batch store's file as a reader that only reports on it sees it: every batch with its
// phase, reason, times and members, and of each held task only its batch, whether it is finished
// and what it targets. The file is checked exactly as openLocalBatches checks it (every field's
// type, the version, null maps and entries, the invariants), so a file the bridge would refuse is
// refused here with the same code; but the message bodies, lease tokens, notices and the latest
// occurrences, which make up most of the file, are checked and dropped instead of kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_stream.h"
#include "batches/batch_records.h"
#include "notify/events.h"
#include "protocol/records.h"

namespace bridge::batches {

// A field whose value is checked against the type `T` when the file is read, as a field of type
// `T` would be, and then dropped.
template <class T>
using Unkept = json::Unkept<T>;

struct OpinionSummary {
  std::string taskId;
  std::int64_t index = 0;
  Unkept<std::string> key;
  Unkept<std::string> fingerprint;
  Unkept<std::string> version;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("task_id", self.taskId);
    v("index", self.index);
    v("key", self.key);
    v("fingerprint", self.fingerprint);
    v("version", self.version);
  }
};

struct BatchSummary {
  std::string waitReason;
  std::string id;
  Unkept<std::string> scope;
  std::int64_t deadlineMs = 0;
  std::int64_t createdMs = 0;
  std::string phase;
  std::vector<std::string> members;
  std::vector<OpinionSummary> opinions;
  Unkept<bool> passthrough;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("wait_reason", self.waitReason);
    v("id", self.id);
    v("scope", self.scope);
    v("deadline_ms", self.deadlineMs);
    v("created_ms", self.createdMs);
    v("phase", self.phase);
    v("members", self.members);
    v("opinions", self.opinions);
    v("passthrough", self.passthrough);
  }
};

// Of a held task's handoff: its id and its target.
struct TaskTargetSummary {
  Unkept<std::optional<protocol::WorkContext>> workContext;
  Unkept<std::int64_t> bindingVersion;
  Unkept<std::string> bindingId;
  Unkept<std::string> routeProof;
  Unkept<std::string> executionKind;
  Unkept<std::string> sourceEventId;
  Unkept<std::string> title;
  Unkept<std::string> sourceUrl;
  Unkept<std::int64_t> createdAt;
  Unkept<std::int64_t> executionStartedAt;
  std::optional<protocol::ObjectRef> object;
  Unkept<std::string> originId;
  Unkept<std::int64_t> repositoryId;
  std::string id;
  std::string repo;
  std::int64_t prNumber = 0;
  Unkept<std::string> targetSessionId;
  Unkept<std::string> targetAgentId;
  Unkept<std::string> message;
  Unkept<std::string> status;
  Unkept<std::string> leaseToken;
  Unkept<std::int64_t> leaseUntil;
  Unkept<std::int64_t> updatedAt;
  Unkept<std::int64_t> attempts;
  Unkept<std::string> lastError;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("work_context", self.workContext);
    v("binding_version", self.bindingVersion);
    v("binding_id", self.bindingId);
    v("route_proof", self.routeProof);
    v("execution_kind", self.executionKind);
    v("source_event_id", self.sourceEventId);
    v("title", self.title);
    v("source_url", self.sourceUrl);
    v("created_at", self.createdAt);
    v("execution_started_at", self.executionStartedAt);
    v("object", self.object);
    v("origin_id", self.originId);
    v("repository_id", self.repositoryId);
    v("id", self.id);
    v("repo", self.repo);
    v("pr_number", self.prNumber);
    v("target_session_id", self.targetSessionId);
    v("target_agent_id", self.targetAgentId);
    v("message", self.message);
    v("status", self.status);
    v("lease_token", self.leaseToken);
    v("lease_until", self.leaseUntil);
    v("updated_at", self.updatedAt);
    v("attempts", self.attempts);
    v("last_error", self.lastError);
  }
};

struct HeldTaskSummary {
  TaskTargetSummary task;
  std::string batchId;
  Unkept<bool> received;
  bool finished = false;
  Unkept<std::optional<notify::NotificationEvent>> notice;
  Unkept<bool> confirmedSelfReply;
  Unkept<bool> noticeProjected;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("task", self.task);
    v("batch_id", self.batchId);
    v("received", self.received);
    v("finished", self.finished);
    v("notice", self.notice);
    v("confirmed_self_reply", self.confirmedSelfReply);
    v("notice_projected", self.noticeProjected);
  }
};

// The file's content as summarised. Its keys are BatchDisk's.
struct BatchStoreSummary {
  std::int64_t version = 1;
  std::map<std::string, BatchSummary> batches;
  std::map<std::string, HeldTaskSummary> tasks;
  Unkept<std::map<std::string, OpinionRef>> latest;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("version", self.version);
    v("batches", self.batches);
    v("tasks", self.tasks);
    v("latest", self.latest);
  }
};

// The summary of the store at `file`, read without changing anything; a missing file is an
// empty store. It fails exactly where readLocalBatches fails, with the same error.
Result<BatchStoreSummary> readBatchStoreSummary(const std::string& file);

}  // namespace bridge::batches
