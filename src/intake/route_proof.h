#pragma once

// The route proof of a handoff: the collaboration service signs, for every artifact binding,
// claims that name the service, space, device, artifact and binding the handoff is meant for.
// A handoff reaches an agent only when that proof verifies under the configured key, its
// claims fit this bridge and the handoff, and the desktop client's verified binding agrees.
//
// Proof text: base64url(claims JSON) "." base64url(Ed25519 signature), both without padding;
// the signature covers the first part's characters, not the decoded JSON.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "protocol/records.h"
#include "storage/config.h"
#include "storage/layout.h"

namespace bridge::intake {

// The claims record inside a route proof; other keys are ignored.
struct RouteClaims {
  std::int64_t v = 0;
  std::string service;
  std::string space;
  std::string device;
  std::string object;
  std::string session;
  std::string agent;
  std::string purpose;
  std::string bindingId;
  std::string runtime;

  template <class V, class Self>
  static void fields(V& vis, Self& self) {
    vis("v", self.v);
    vis("service", self.service);
    vis("space", self.space);
    vis("device", self.device);
    vis("object", self.object);
    vis("session", self.session);
    vis("agent", self.agent);
    vis("purpose", self.purpose);
    vis("binding_id", self.bindingId);
    vis("runtime", self.runtime);
  }
};

// Runtimes hosted by the desktop client: "deepseek-harness" and "opencode".
bool hostedRuntime(std::string_view runtime);
// Runtimes reached through a work context: "claude-code", "codex", "hermes" and the hosted
// runtimes. "openclaw" is in neither class.
bool nativeRuntime(std::string_view runtime);

// The refusals of verifyHandoff that concern the handoff alone.
inline constexpr char kOriginProofInvalid[] = "origin_proof_invalid";
inline constexpr char kOriginBindingMismatch[] = "origin_binding_mismatch";
inline constexpr char kNativeBindingRequired[] = "native_binding_required";

// Checks a handoff's route proof, its claims and its binding; the first failing step decides:
//   "origin_proof_invalid"       not two parts, unusable key (member "x", 32 bytes), a part that
//                                does not decode, or a signature that does not verify;
//   "origin_binding_mismatch"    claims that are not JSON or name another service, space,
//                                device or object (or a task without object);
//   "native_binding_required"    the task is not bound through an artifact binding;
//   "artifact_binding_mismatch"  claims version, purpose, binding id, session or agent, the
//                                task's origin id, the work contexts or the target disagree;
//   the binding lookup's own errors (artifactLink) pass through unchanged.
Error verifyHandoff(const storage::Config& cfg, const storage::StorageLayout& layout,
                    protocol::Task task);

}  // namespace bridge::intake
