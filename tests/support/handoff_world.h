#pragma once

// Test support for the intake tests (included by tests only): temporary directories, a signing
// key for route proofs, binding stores written the way the desktop client writes them, and a
// configured bridge record with one valid handoff that each test then breaks in its own way.

#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "intake/artifact_identity.h"
#include "protocol/records.h"
#include "support/unit_support.h"
#include "worker/bridge.h"

namespace bridge::intake::testing {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/intake_test.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
      ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Standard error captured for the life of the guard; the intake tests read the progress lines.
using bridge::testing::StderrCapture;

// Two well-formed UUIDs, for the identifiers of the providers that use them.
inline const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kUUID2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Concatenation without operator+ (which trips a false -Wrestrict in g++ 12 here).
inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts)
    out.append(p);
  return out;
}

// A member's text ("<absent>" when missing).
inline std::string member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v ? v->text() : "<absent>";
}

using bridge::testing::readFile;

// An Ed25519 key made from fixed private key bytes, so that proofs are reproducible.
class SigningKey {
 public:
  explicit SigningKey(unsigned char firstByte = 7) {
    unsigned char raw[32];
    for (unsigned char& b : raw)
      b = firstByte++;
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw));
  }
  std::string publicKey() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1)
      ADD_FAILURE() << "no public key";
    return std::string(reinterpret_cast<const char*>(raw), len);
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      ADD_FAILURE() << "signing failed";
    }
    return std::string(reinterpret_cast<const char*>(sig), len);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// The claims inside a route proof, with every member written.
struct Claims {
  std::int64_t v = 1;
  std::string service, space, device, object, session, agent;
  std::string purpose = "artifact-binding";
  std::string binding_id, runtime;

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
    vis("binding_id", self.binding_id);
    vis("runtime", self.runtime);
  }
};

// base64url(claims JSON) "." base64url(signature over that first part's text).
inline std::string signProof(const SigningKey& key, const std::string& claimsJSON) {
  const std::string first = base64URLEncode(claimsJSON);
  return first + "." + base64URLEncode(key.sign(first));
}
inline std::string signProof(const SigningKey& key, const Claims& claims) {
  return signProof(key, json::write(json::toValue(claims)).value());
}

inline void sqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
  }
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    ADD_FAILURE() << "sql failed: " << (message ? message : "?") << "\n" << sql;
  sqlite3_free(message);
  sqlite3_close(db);
}

// Runs one statement with text parameters.
inline void sqliteRun(const std::string& path, const std::string& sql,
                      const std::vector<std::optional<std::string>>& params) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    ADD_FAILURE() << sqlite3_errmsg(db);
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i]) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i]->c_str(),
                        static_cast<int>(params[i]->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, static_cast<int>(i + 1));
    }
  }
  if (sqlite3_step(stmt) != SQLITE_DONE)
    ADD_FAILURE() << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// A binding store as the desktop client creates it.
inline void createBindingStore(const std::string& path, int userVersion = 1,
                               bool revocations = true) {
  std::string sql =
      "CREATE TABLE artifact_bindings(object_key TEXT PRIMARY KEY, payload TEXT, binding_id "
      "TEXT, device_id TEXT, status TEXT);";
  if (revocations)
    sql += "CREATE TABLE artifact_revocations(device_id TEXT, binding_id TEXT);";
  sql += "PRAGMA user_version=" + std::to_string(userVersion) + ";";
  sqliteExec(path, sql);
  ::chmod(path.c_str(), 0600);
}

inline void insertBindingRow(const std::string& path, const std::optional<std::string>& objectKey,
                             const std::optional<std::string>& payload,
                             const std::optional<std::string>& bindingId,
                             const std::optional<std::string>& deviceId,
                             const std::optional<std::string>& status) {
  sqliteRun(path,
            "INSERT OR REPLACE INTO artifact_bindings(object_key,payload,binding_id,device_id,"
            "status) VALUES(?,?,?,?,?)",
            {objectKey, payload, bindingId, deviceId, status});
}

inline void insertRevocation(const std::string& path, const std::string& device,
                             const std::string& binding) {
  sqliteRun(path, "INSERT INTO artifact_revocations(device_id,binding_id) VALUES(?,?)",
            {device, binding});
}

// A valid-looking artifact: its external id is built from the other members.
inline protocol::ObjectRef artifact(std::string provider, std::string_view instance,
                                    std::string kind, std::string nativeId, std::string url) {
  protocol::ObjectRef o;
  o.identityVersion = 1;
  o.provider = std::move(provider);
  o.instance = std::string(instance);
  o.kind = std::move(kind);
  o.nativeId = std::move(nativeId);
  o.externalId = artifactExternalID(o.provider, o.instance, o.kind, o.nativeId);
  o.url = std::move(url);
  return o;
}

inline protocol::ObjectRef githubPR(const std::string& number = "42") {
  protocol::ObjectRef o;
  o.identityVersion = 1;
  o.provider = "github";
  o.instance = std::string(hosts::kGitHub);
  o.kind = "pull_request";
  o.nativeId = number;
  o.externalId = artifactExternalID(o.provider, o.instance, o.kind, o.nativeId);
  o.url = "https://github.com/o/r/pull/" + number;
  return o;
}

// A configured bridge with a signing key, and builders for a consistent handoff and binding.
class HandoffWorld {
 public:
  HandoffWorld() {
    config = dir / "bridge.json";
    bridge.cfg.artifact_bindings = true;
    bridge.cfg.handoff_version = 2;
    bridge.cfg.received_ack = true;
    bridge.cfg.local_review = true;
    bridge.cfg.device_id = "device-1";
    bridge.cfg.space_id = "space-1";
    bridge.cfg.origin_service = "pivrex";
    bridge.cfg.url = "https://service.test";
    bridge.cfg.token = std::string(40, 't');
    bridge.cfg.route_public_key["x"] = base64URLEncode(key.publicKey());
    bridge.locate(config + ".state");
  }

  std::string storePath() const { return bridge.layout.bindingStorePath(); }

  // The claims that fit `task`.
  Claims claimsFor(const protocol::Task& task) const {
    Claims c;
    c.service = bridge.cfg.origin_service;
    c.space = bridge.cfg.space_id;
    c.device = bridge.cfg.device_id;
    c.object = task.object ? task.object->externalId : "";
    c.binding_id = task.bindingId;
    c.runtime = task.workContext ? task.workContext->runtime : "";
    return c;
  }

  // A handoff bound through an artifact binding, with a proof signed by `key`.
  protocol::Task task(const std::string& id = "task-1", const std::string& number = "42",
                      std::optional<protocol::WorkContext> context = std::nullopt) const {
    protocol::Task t;
    t.id = id;
    t.bindingVersion = 1;
    t.bindingId = bindingIdFor(number);
    t.originId = t.bindingId;
    t.executionKind = "github_comment";
    t.object = githubPR(number);
    t.workContext = std::move(context);
    t.targetSessionId = "session-1";
    t.targetAgentId = "agent-1";
    t.message = "{\"type\":\"note\",\"text\":\"hello " + id + "\"}";
    t.leaseToken = "lease-" + id;
    t.leaseUntil = 2000000000;
    t.routeProof = signProof(key, claimsFor(t));
    return t;
  }

  static std::string bindingIdFor(const std::string& number) {
    std::string id = "0123456789abcdef0123456789ab" + number;
    id.resize(32, '0');
    return id;
  }

  // The link the desktop client stores for `task`.
  protocol::Link linkFor(const protocol::Task& task) const {
    protocol::Link link;
    link.object = task.object;
    link.workContext = task.workContext;
    link.origin = protocol::Origin{};
    link.origin->bindingVersion = 1;
    link.origin->id = task.bindingId;
    link.origin->status = "verified";
    link.origin->proof = task.routeProof;
    link.sessionId = task.targetSessionId;
    link.agentId = task.targetAgentId;
    return link;
  }

  // The payload JSON: the link's members plus device_id (and whatever `extra` adds).
  std::string payloadFor(const protocol::Link& link, const std::string& device,
                         const json::Value& extra = json::Value()) const {
    json::Value v = json::toValue(link);
    v.set("device_id", json::Value::string(device));
    if (extra.isObject()) {
      for (const json::Member& m : extra.members())
        v.set(m.key, m.value);
    }
    return json::write(v).value();
  }

  // Creates the store (when absent) and writes the binding row of `link`.
  void storeBinding(const protocol::Link& link, const json::Value& extra = json::Value()) {
    if (::access(storePath().c_str(), F_OK) != 0)
      createBindingStore(storePath());
    insertBindingRow(storePath(), link.object ? link.object->externalId : "",
                     payloadFor(link, bridge.cfg.device_id, extra),
                     link.origin ? link.origin->id : "", bridge.cfg.device_id,
                     link.origin ? link.origin->status : "");
  }
  void storeBinding(const protocol::Task& task) { storeBinding(linkFor(task)); }

  TempDir dir;
  SigningKey key;
  std::string config;
  Bridge bridge;
};

}  // namespace bridge::intake::testing
