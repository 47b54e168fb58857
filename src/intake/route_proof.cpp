/*
 * Verifies a handoff's route proof step by step. It splits the proof into claims and signature,
 * checks the Ed25519 signature with the configured key and decodes the claims. It then compares
 * the claims with the configuration and the task, looks up the artifact binding, and checks that
 * the binding's work context and target match. Each step returns its own refusal code, so the
 * order of the checks decides which code a broken handoff gets.
 */
#include "intake/route_proof.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "intake/artifact_bindings.h"
#include "protocol/codes.h"

namespace bridge::intake {

namespace {

// Shared error objects for the two codes returned from several places. Each function-local static
// is built once, on first use.
const Error& proofInvalid() {
  static const Error err(kOriginProofInvalid);
  return err;
}
const Error& bindingMismatch() {
  static const Error err(kArtifactBindingMismatch);
  return err;
}

// The work-context rules between the claims, the binding link and the task.
bool contextsAgree(const RouteClaims& claims, const protocol::Link& link,
                   const protocol::Task& task) {
  // Both sides carry a work context or neither does. Without one, the claims must not name a
  // runtime.
  if (link.workContext.has_value() != task.workContext.has_value())
    return false;
  if (!link.workContext)
    return claims.runtime.empty();
  const protocol::WorkContext& bound = *link.workContext;
  if (bound != *task.workContext)
    return false;
  // The claimed runtime must be native and equal to the bound context's runtime, so "openclaw" is
  // refused here even when the contexts match.
  if (!nativeRuntime(claims.runtime) || bound.runtime != claims.runtime)
    return false;
  // The context must point at the binding's agent and session.
  if (bound.instanceId != link.agentId || bound.conversationRef != link.sessionId)
    return false;
  if (bound.sessionRef.empty())
    return false;
  // A hermes conversation keeps its own session reference beside the conversation.
  return claims.runtime == protocol::kHermes || bound.sessionRef == link.sessionId;
}

}  // namespace

bool hostedRuntime(std::string_view runtime) {
  return runtime == protocol::kDeepseekHarness || runtime == protocol::kOpencode;
}

bool nativeRuntime(std::string_view runtime) {
  return runtime == protocol::kClaudeCode || runtime == protocol::kCodex ||
         runtime == protocol::kHermes || hostedRuntime(runtime);
}

Error verifyHandoff(const storage::Config& cfg, const storage::StorageLayout& layout,
                    protocol::Task task) {
  const std::string& proof = task.routeProof;
  const std::size_t dot = proof.find('.');
  // Requires exactly one dot: a proof with no dot is refused, and so is one like "a.b.x" with a
  // second dot.
  if (dot == std::string::npos || proof.find('.', dot + 1) != std::string::npos)
    return proofInvalid();
  const std::string_view first = std::string_view(proof).substr(0, dot);
  const std::string_view second = std::string_view(proof).substr(dot + 1);

  // The key is read from member "x" and must decode to 32 bytes, the size of an Ed25519 public
  // key.
  auto keyText = cfg.route_public_key.find("x");
  if (keyText == cfg.route_public_key.end())
    return proofInvalid();
  Result<std::string> key = base64URLDecode(keyText->second);
  if (!key || key->size() != 32)
    return proofInvalid();

  Result<std::string> signature = base64URLDecode(second);
  // The signature is checked over the encoded claims text before the claims are decoded, so JSON
  // that fails the signature is never parsed.
  if (!signature || !ed25519Verify(*key, first, *signature))
    return proofInvalid();
  Result<std::string> claimsJSON = base64URLDecode(first);
  if (!claimsJSON)
    return proofInvalid();

  RouteClaims claims;
  // Compares with this bridge's configuration and the task's object by exact string equality, so a
  // difference in case is refused.
  if (json::decode(*claimsJSON, claims) || claims.service != cfg.origin_service ||
      claims.space != cfg.space_id || claims.device != cfg.device_id || !task.object ||
      claims.object != task.object->externalId) {
    return Error(kOriginBindingMismatch);
  }

  if (task.bindingVersion != 1)
    return Error(kNativeBindingRequired);

  // Checked before the binding store is read, so claims naming a session or agent, or an origin id
  // other than the binding id, are refused even with no store present.
  if (claims.v != 1 || claims.purpose != "artifact-binding" || claims.bindingId != task.bindingId ||
      task.originId != task.bindingId || !claims.session.empty() || !claims.agent.empty()) {
    return bindingMismatch();
  }

  // Errors from the lookup are returned with their own codes.
  Result<protocol::Link> link = artifactLink(cfg, layout, task);
  if (!link)
    return link.error();

  if (!contextsAgree(claims, *link, task))
    return bindingMismatch();
  if (task.targetSessionId != link->sessionId || task.targetAgentId != link->agentId)
    return bindingMismatch();
  return {};
}

}  // namespace bridge::intake
