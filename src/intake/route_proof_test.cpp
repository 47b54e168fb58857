/*
 * Tests verifyHandoff case by case. run() builds a Draft from a fresh HandoffWorld's default task
 * and claims and lets the case change the task, claims, proof writer or link. It then signs,
 * optionally stores the binding, and returns verifyHandoff's error, whose text must equal the
 * expected code. The cases follow the checks in order: proof text and key, claims, binding
 * version, binding lookup, then work contexts. Another test has an independent Python helper sign
 * proofs and write stores, and expects them to verify; a last test pins the runtime classes.
 */
#include "intake/route_proof.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/crypto.h"

#include "support/handoff_world.h"

namespace bridge::intake {
namespace {

using testing::Claims;
using testing::HandoffWorld;
using testing::SigningKey;

// One handoff being built: the test case changes what it needs before the proof is signed and
// the binding stored.
struct Draft {
  // A reference, so a case can change the world's configuration, such as the route key, before
  // verification.
  HandoffWorld& world;
  protocol::Task task;
  Claims claims;
  std::optional<std::string> claimsJSON;                       // replaces `claims`
  std::function<std::string(const std::string& json)> prover;  // replaces the normal signing
  std::function<void(protocol::Link&)> changeLink;             // after the proof is known
  // Turned off for cases refused before the store is read, and for cases that write their own
  // store.
  bool storeBinding = true;
};

// A work context that fits the default binding: instance agent-1 and conversation session-1.
// sessionRef defaults to session-1, which every runtime but hermes needs; the hermes cases pass
// another reference.
protocol::WorkContext context(std::string runtime, std::string sessionRef = "session-1") {
  protocol::WorkContext c;
  c.runtime = std::move(runtime);
  c.instanceId = "agent-1";
  c.profile = "default";
  c.conversationRef = "session-1";
  c.sessionRef = std::move(sessionRef);
  c.host = "desktop";
  return c;
}

// A context case: the task and the binding both carry `ctx`, the claims name `runtime`.
std::function<void(Draft&)> withContext(protocol::WorkContext ctx, std::string runtime) {
  // Captures copies, so the returned function stays usable after the caller's values are gone and
  // can be applied to any Draft.
  return [ctx, runtime](Draft& s) {
    s.task.workContext = ctx;
    s.claims.runtime = runtime;
  };
}

Error run(HandoffWorld& world, const std::function<void(Draft&)>& arrange) {
  // Starts with empty claims, no overrides and storing on. The claims are then derived from the
  // task, so an untouched draft verifies.
  Draft s{world, world.task(), {}, {}, {}, {}, true};
  s.claims = world.claimsFor(s.task);
  arrange(s);
  // A case's raw JSON replaces the serialized claims, so a case can send text that Claims cannot
  // produce.
  const std::string json =
      s.claimsJSON ? *s.claimsJSON : json::write(json::toValue(s.claims)).value();
  // The proof is made from the final JSON, so any change that arrange made to the claims is
  // signed.
  s.task.routeProof = s.prover ? s.prover(json) : testing::signProof(world.key, json);
  // The link is built after the proof from the possibly edited task, and changeLink then alters
  // it, so a case can make the stored binding disagree with a correctly signed handoff.
  protocol::Link link = world.linkFor(s.task);
  if (s.changeLink)
    s.changeLink(link);
  if (s.storeBinding)
    world.storeBinding(link);
  return verifyHandoff(world.bridge.cfg, world.bridge.layout, s.task);
}

TEST(RouteProof, Cases) {
  // A key other than the world's, for the proof signed by the wrong key.
  const SigningKey other(99);
  struct Case {
    const char* name;
    std::function<void(Draft&)> arrange;
    std::string code;  // empty: accepted
  };
  const Case cases[] = {
      {"valid without work context", [](Draft&) {}, ""},

      // Proof text and key
      {"three parts",
       [](Draft& s) {
         // Appending ".x" adds a third part, which is refused before anything is decoded.
         s.prover = [&](const std::string& j) { return testing::signProof(s.world.key, j) + ".x"; };
       },
       "origin_proof_invalid"},
      {"one part",
       [](Draft& s) { s.prover = [](const std::string& j) { return base64URLEncode(j); }; },
       "origin_proof_invalid"},
      {"empty proof", [](Draft& s) { s.prover = [](const std::string&) { return std::string(); }; },
       "origin_proof_invalid"},
      {"padding in the claims part",
       [](Draft& s) {
         s.prover = [&](const std::string& j) {
           // The padding is part of the signed text, so the signature verifies and only decoding
           // the "=" refuses the proof.
           const std::string first = base64URLEncode(j) + "=";
           return first + "." + base64URLEncode(s.world.key.sign(first));
         };
       },
       "origin_proof_invalid"},
      {"padding in the signature part",
       [](Draft& s) {
         // Here the padding makes the signature part fail to decode.
         s.prover = [&](const std::string& j) { return testing::signProof(s.world.key, j) + "="; };
       },
       "origin_proof_invalid"},
      {"standard alphabet instead of URL-safe",
       [](Draft& s) {
         // An unknown member of "~" characters makes the standard encoding hold "+".
         s.claimsJSON =
             "{\"pad\":\"~~~~~~\"," + json::write(json::toValue(s.claims)).value().substr(1);
         s.prover = [&](const std::string& j) {
           // Standard base64 with its padding stripped. The check below makes sure the text really
           // holds "+" or "/", so the refusal comes from the alphabet.
           std::string first = base64Encode(j);
           first.erase(first.find_last_not_of('=') + 1);
           if (first.find_first_of("+/") == std::string::npos)
             ADD_FAILURE() << "no standard-only character in " << first;
           return first + "." + base64URLEncode(s.world.key.sign(first));
         };
       },
       "origin_proof_invalid"},
      {"signature over the decoded JSON",
       [](Draft& s) {
         s.prover = [&](const std::string& j) {
           // Signing the decoded JSON instead of its encoded text fails, because the signature
           // must cover the first part's characters.
           return base64URLEncode(j) + "." + base64URLEncode(s.world.key.sign(j));
         };
       },
       "origin_proof_invalid"},
      {"signed by another key",
       [&](Draft& s) {
         s.prover = [&](const std::string& j) { return testing::signProof(other, j); };
       },
       "origin_proof_invalid"},
      {"signature of another proof",
       [](Draft& s) {
         s.prover = [&](const std::string& j) {
           const std::string good = testing::signProof(s.world.key, j);
           // A signature valid for the unchanged claims is attached to claims with a trailing
           // space, so the signature no longer matches.
           return base64URLEncode(j + " ") + good.substr(good.find('.'));
         };
       },
       "origin_proof_invalid"},
      {"key without member x",
       [](Draft& s) {
         // Moving the key to member "y" leaves no "x" to read.
         auto& keys = s.world.bridge.cfg.route_public_key;
         keys["y"] = keys["x"];
         keys.erase("x");
       },
       "origin_proof_invalid"},
      {"key of 31 bytes",
       [](Draft& s) {
         // 31 bytes, and 33 bytes in the next case, sit on either side of the required 32.
         s.world.bridge.cfg.route_public_key["x"] =
             base64URLEncode(s.world.key.publicKey().substr(0, 31));
       },
       "origin_proof_invalid"},
      {"key of 33 bytes",
       [](Draft& s) {
         s.world.bridge.cfg.route_public_key["x"] = base64URLEncode(s.world.key.publicKey() + "!");
       },
       "origin_proof_invalid"},
      {"key not base64", [](Draft& s) { s.world.bridge.cfg.route_public_key["x"] = "not base64!"; },
       "origin_proof_invalid"},

      // Claims against the configuration and the task
      {"claims not JSON", [](Draft& s) { s.claimsJSON = "{\"v\":1,"; }, "origin_binding_mismatch"},
      {"claims not an object", [](Draft& s) { s.claimsJSON = "[1]"; }, "origin_binding_mismatch"},
      {"claims version not an integer",
       [](Draft& s) {
         // The claims are serialized and the five characters "v":1 are replaced with a string
         // value. The text stays valid JSON, but the integer v no longer decodes.
         s.claimsJSON = json::write(json::toValue(s.claims)).value();
         s.claimsJSON->replace(s.claimsJSON->find("\"v\":1"), 5, "\"v\":\"1\"");
       },
       "origin_binding_mismatch"},
      {"wrong service", [](Draft& s) { s.claims.service = "other"; }, "origin_binding_mismatch"},
      {"service differing in case", [](Draft& s) { s.claims.service = "Pivrex"; },
       "origin_binding_mismatch"},
      {"wrong space", [](Draft& s) { s.claims.space = "space-2"; }, "origin_binding_mismatch"},
      {"wrong device", [](Draft& s) { s.claims.device = "device-2"; }, "origin_binding_mismatch"},
      {"wrong object", [](Draft& s) { s.claims.object = testing::githubPR("43").externalId; },
       "origin_binding_mismatch"},
      {"task without object",
       [](Draft& s) {
         // Storing is off because the refusal comes before the store is read.
         s.task.object.reset();
         s.storeBinding = false;
       },
       "origin_binding_mismatch"},
      {"binding version 0",
       [](Draft& s) {
         // The binding version is checked right after the claims and before the store, so no
         // binding is stored.
         s.task.bindingVersion = 0;
         s.storeBinding = false;
       },
       "native_binding_required"},
      {"claims version 2", [](Draft& s) { s.claims.v = 2; }, "artifact_binding_mismatch"},
      {"claims version 0", [](Draft& s) { s.claims.v = 0; }, "artifact_binding_mismatch"},
      {"other purpose", [](Draft& s) { s.claims.purpose = "session-binding"; },
       "artifact_binding_mismatch"},
      {"claims for another binding",
       [](Draft& s) { s.claims.binding_id = HandoffWorld::bindingIdFor("77"); },
       "artifact_binding_mismatch"},
      // These three are refused before the binding store is read (there is none).
      {"session in the claims",
       [](Draft& s) {
         s.claims.session = "session-1";
         s.storeBinding = false;
       },
       "artifact_binding_mismatch"},
      {"agent in the claims",
       [](Draft& s) {
         s.claims.agent = "agent-1";
         s.storeBinding = false;
       },
       "artifact_binding_mismatch"},
      {"origin id differs from binding id",
       [](Draft& s) {
         s.task.originId = HandoffWorld::bindingIdFor("77");
         s.storeBinding = false;
       },
       "artifact_binding_mismatch"},

      // The binding lookup
      {"no binding row",
       [](Draft& s) {
         // An empty store without a row for the object makes the lookup return its own code, which
         // passes through unchanged.
         s.storeBinding = false;
         testing::createBindingStore(s.world.storePath());
       },
       "artifact_local_binding_missing"},
      {"revoked binding",
       [](Draft& s) {
         testing::createBindingStore(s.world.storePath());
         // A revocation for this device and binding id makes the lookup refuse with its own code,
         // even though the binding row is stored afterwards.
         testing::insertRevocation(s.world.storePath(), "device-1", s.task.bindingId);
       },
       "relationship_deleted"},
      {"target session differs from the binding",
       [](Draft& s) { s.changeLink = [](protocol::Link& l) { l.sessionId = "session-2"; }; },
       "artifact_binding_mismatch"},
      {"target agent differs from the binding",
       [](Draft& s) { s.changeLink = [](protocol::Link& l) { l.agentId = "agent-2"; }; },
       "artifact_binding_mismatch"},

      // Work contexts
      {"codex", withContext(context("codex"), "codex"), ""},
      {"claude-code", withContext(context("claude-code"), "claude-code"), ""},
      {"opencode (hosted)", withContext(context("opencode"), "opencode"), ""},
      {"deepseek-harness (hosted)", withContext(context("deepseek-harness"), "deepseek-harness"),
       ""},
      {"hermes with its own session reference",
       withContext(context("hermes", "hermes-7"), "hermes"), ""},
      {"codex with another session reference", withContext(context("codex", "other"), "codex"),
       "artifact_binding_mismatch"},
      {"hermes without session reference", withContext(context("hermes", ""), "hermes"),
       "artifact_binding_mismatch"},
      {"codex without session reference", withContext(context("codex", ""), "codex"),
       "artifact_binding_mismatch"},
      {"openclaw with a work context", withContext(context("openclaw"), "openclaw"),
       "artifact_binding_mismatch"},
      {"runtime in the claims without a work context",
       [](Draft& s) { s.claims.runtime = "openclaw"; }, "artifact_binding_mismatch"},
      {"claims runtime differs from the context", withContext(context("codex"), "claude-code"),
       "artifact_binding_mismatch"},
      {"context instance is not the agent",
       [](Draft& s) {
         // agent-2 differs from the binding's agent, so the context is refused although the claims
         // and runtime match.
         protocol::WorkContext c = context("codex");
         c.instanceId = "agent-2";
         withContext(c, "codex")(s);
       },
       "artifact_binding_mismatch"},
      {"context conversation is not the session",
       [](Draft& s) {
         // A hermes context with its own session reference "h", which is allowed, but with a
         // conversation other than the binding's session.
         protocol::WorkContext c = context("hermes", "h");
         c.conversationRef = "session-2";
         withContext(c, "hermes")(s);
       },
       "artifact_binding_mismatch"},
      {"binding has a context, the task none",
       [](Draft& s) { s.changeLink = [](protocol::Link& l) { l.workContext = context("codex"); }; },
       "artifact_binding_mismatch"},
      {"task has a context, the binding none",
       [](Draft& s) {
         // The task carries a codex context while the stored link's context is removed, so only
         // one side has a context.
         withContext(context("codex"), "codex")(s);
         s.changeLink = [](protocol::Link& l) { l.workContext.reset(); };
       },
       "artifact_binding_mismatch"},
      {"contexts differ in one field",
       [](Draft& s) {
         withContext(context("codex"), "codex")(s);
         // Changing only host on the stored side shows that the whole contexts are compared, not
         // just the fields checked one by one.
         s.changeLink = [](protocol::Link& l) { l.workContext->host = "laptop"; };
       },
       "artifact_binding_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, since cases change its configuration and its store.
    HandoffWorld world;
    Error err = run(world, c.arrange);
    EXPECT_EQ(err.text(), c.code);
  }
}

// Runs the test helper tests/sim/route_proofs.py, an independent writer of proofs and binding
// stores, and returns its standard output without the final newline.
std::string routeProofsTool(const std::string& args) {
  // The tests directory lies three levels above this source file, found from __FILE__.
  const std::string tests =
      (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tests")
          .string();
  // PYTHONPATH makes the sim package importable, and PYTHONDONTWRITEBYTECODE stops Python from
  // writing bytecode files.
  const std::string command =
      "PYTHONPATH='" + tests + "' PYTHONDONTWRITEBYTECODE=1 python3 -m sim.route_proofs " + args;
  // If popen fails, the empty output makes the comparisons that follow fail.
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (!pipe)
    return out;
  char buffer[4096];
  // Reads until fread returns 0, at end of stream or on error.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  // A non-zero exit status from the helper fails the test.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// Wraps the text in single quotes so the JSON passes to the shell as one argument.
std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// Proofs and stores from the independent helper are accepted exactly like our own.
TEST(RouteProof, AgreesWithTheIndependentSigner) {
  HandoffWorld world;
  std::string keyHex;
  // The seed bytes 7 to 38, hex-encoded for the helper. The public key the helper derives from
  // them must equal the configured member "x".
  for (int i = 0; i < 32; ++i)
    keyHex += hexEncode(std::string(1, static_cast<char>(7 + i)));
  EXPECT_EQ(routeProofsTool("pubkey " + keyHex), world.bridge.cfg.route_public_key["x"]);

  protocol::Task task = world.task();
  const std::string claims = json::write(json::toValue(world.claimsFor(task))).value();
  task.routeProof = routeProofsTool("sign " + keyHex + " " + quoted(claims));
  // Comparing with the world's own signing works because Ed25519 signatures are deterministic.
  EXPECT_EQ(task.routeProof, testing::signProof(world.key, claims));  // Ed25519 is deterministic

  // The store description holds one binding row, the task's link on device-1, which the helper
  // writes in place of world.storeBinding.
  json::Value layout = json::Value::record();
  json::Value row = json::Value::record();
  row.set("link", json::toValue(world.linkFor(task)));
  row.set("device", json::Value::string("device-1"));
  layout.set("bindings", json::Value::array({row}));
  routeProofsTool("store " + world.storePath() + " " + quoted(json::write(layout).value()));
  // A false Error means the helper's proof and store pass every check.
  EXPECT_FALSE(verifyHandoff(world.bridge.cfg, world.bridge.layout, task));
}

TEST(RouteProof, RuntimeClasses) {
  for (const char* r : {"deepseek-harness", "opencode"}) {
    EXPECT_TRUE(hostedRuntime(r)) << r;
    EXPECT_TRUE(nativeRuntime(r)) << r;
  }
  for (const char* r : {"claude-code", "codex", "hermes"}) {
    EXPECT_FALSE(hostedRuntime(r)) << r;
    EXPECT_TRUE(nativeRuntime(r)) << r;
  }
  // Comparisons are exact, so the empty string, a different case and a trailing space fall in
  // neither class.
  for (const char* r : {"openclaw", "", "Codex", "codex "}) {
    EXPECT_FALSE(hostedRuntime(r)) << r;
    EXPECT_FALSE(nativeRuntime(r)) << r;
  }
}

}  // namespace
}  // namespace bridge::intake
