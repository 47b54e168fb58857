#pragma once

// The records that the collaboration service, the desktop client and the bridge exchange as
// JSON. Keys are written in the order of each `fields` list; kOmitEmpty leaves a key out when
// its value is empty, zero, false or absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace bridge::protocol {

using json::kOmitEmpty;

// Where an agent conversation lives. All six keys are always written.
struct WorkContext {
  std::string runtime;  // "openclaw", "claude-code", "codex", "hermes", "opencode", ...
  std::string instanceId;
  std::string profile;
  std::string conversationRef;
  std::string sessionRef;
  std::string host;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("runtime", self.runtime);
    v("instanceId", self.instanceId);
    v("profile", self.profile);
    v("conversationRef", self.conversationRef);
    v("sessionRef", self.sessionRef);
    v("host", self.host);
  }
  friend bool operator==(const WorkContext&, const WorkContext&) = default;
};

// An external object such as a pull request, a document or a comment thread.
struct ObjectRef {
  std::int64_t identityVersion = 0;  // 1: externalId alone identifies the object
  std::string instance;              // host instance of a self-hosted code host
  std::string nativeId;
  std::map<std::string, std::string> location;
  std::string provider;  // "github", "gitlab", "gitee", "notion", "feishu", "lark", ...
  std::string kind;
  std::string externalId;
  std::string url;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("identity_version", self.identityVersion, kOmitEmpty);
    v("instance", self.instance, kOmitEmpty);
    v("native_id", self.nativeId, kOmitEmpty);
    v("location", self.location, kOmitEmpty);
    v("provider", self.provider);
    v("kind", self.kind);
    v("externalId", self.externalId);
    v("url", self.url);
  }
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// A bound origin of a link.
struct Origin {
  std::int64_t bindingVersion = 0;
  std::string proof;
  std::string id;
  std::string marker;
  std::string status;  // "verified" for a verified origin

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("binding_version", self.bindingVersion, kOmitEmpty);
    v("proof", self.proof, kOmitEmpty);
    v("id", self.id);
    v("marker", self.marker);
    v("status", self.status);
  }
  friend bool operator==(const Origin&, const Origin&) = default;
};

// A handoff task as the service hands it out and as the batch store keeps it.
struct Task {
  // Absent: an OpenClaw session addressed by targetSessionId and targetAgentId.
  std::optional<WorkContext> workContext;
  std::int64_t bindingVersion = 0;  // 1: bound to a local artifact binding
  std::string bindingId;
  std::string routeProof;
  std::string executionKind;
  std::string sourceEventId;
  std::string title;
  std::string sourceUrl;
  std::int64_t createdAt = 0;  // Unix seconds
  std::int64_t executionStartedAt = 0;
  std::optional<ObjectRef> object;
  std::string originId;
  std::int64_t repositoryId = 0;  // 0 when unknown
  std::string id;
  std::string repo;  // "owner/repository"
  std::int64_t prNumber = 0;
  std::string targetSessionId;
  std::string targetAgentId;
  std::string message;
  std::string status;
  std::string leaseToken;
  std::int64_t leaseUntil = 0;
  std::int64_t updatedAt = 0;
  std::int64_t attempts = 0;
  std::string lastError;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("work_context", self.workContext, kOmitEmpty);
    v("binding_version", self.bindingVersion, kOmitEmpty);
    v("binding_id", self.bindingId, kOmitEmpty);
    v("route_proof", self.routeProof, kOmitEmpty);
    v("execution_kind", self.executionKind, kOmitEmpty);
    v("source_event_id", self.sourceEventId, kOmitEmpty);
    v("title", self.title, kOmitEmpty);
    v("source_url", self.sourceUrl, kOmitEmpty);
    v("created_at", self.createdAt, kOmitEmpty);
    v("execution_started_at", self.executionStartedAt, kOmitEmpty);
    v("object", self.object, kOmitEmpty);
    v("origin_id", self.originId, kOmitEmpty);
    v("repository_id", self.repositoryId, kOmitEmpty);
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
    v("last_error", self.lastError, kOmitEmpty);
  }
  friend bool operator==(const Task&, const Task&) = default;
};

// A binding of an external object or pull request to the session and agent that produced it.
struct Link {
  std::optional<WorkContext> workContext;
  std::optional<ObjectRef> object;
  std::optional<Origin> origin;
  std::string headSha;  // the delivered commit
  std::int64_t repositoryId = 0;
  std::string repo;
  std::int64_t prNumber = 0;
  std::string sessionId;
  std::string agentId;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("work_context", self.workContext, kOmitEmpty);
    v("object", self.object, kOmitEmpty);
    v("origin", self.origin, kOmitEmpty);
    v("head_sha", self.headSha, kOmitEmpty);
    v("repository_id", self.repositoryId, kOmitEmpty);
    v("repo", self.repo);
    v("pr_number", self.prNumber);
    v("session_id", self.sessionId);
    v("agent_id", self.agentId);
  }
  friend bool operator==(const Link&, const Link&) = default;
};

}  // namespace bridge::protocol
