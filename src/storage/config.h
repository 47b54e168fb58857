/*
 * The bridge's configuration: one field per key, and a static fields() that hands each key, its
 * member and, for most, kOmitEmpty to a visitor, with Self standing for a const or non-const
 * Config. The order of the calls in fields() is the order of the keys. loadConfig reads the file
 * at a path into a Config, fills an empty token from the environment, then runs validate, which
 * returns the first rule that fails. A Config that comes back from loadConfig has passed validate.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace bridge::storage {

// The private configuration file, written by `init` or by the desktop client. Keys are written
// in this order; empty, false and zero values are left out except for the five keys `init`
// always writes.
struct Config {
  bool openclaw_paused = false;
  std::vector<std::string> runtime_ids;
  // validate fails unless this map or the field named below runtime_node's group (the binary path
  // near the end) is non-empty.
  std::map<std::string, std::string> runtime_manifests;
  std::map<std::string, std::vector<std::string>> runtime_connection_hosts;
  std::string runtime_node;
  std::string runtime_helper;
  bool gitee_references = false;
  bool gitlab_references = false;
  bool notion_database_references = false;
  bool google_docs_feedback = false;
  bool workspace_feedback = false;
  bool batch2_events = false;
  std::int64_t google_docs_reference_version = 0;
  bool notion_references = false;
  bool lark_references = false;
  bool feishu_references = false;
  // Only the value 2 matters to storagePartition: it then hashes url, space_id and device_id
  // instead of the token.
  std::int64_t handoff_version = 0;
  bool artifact_bindings = false;
  std::string space_id;
  std::string origin_service;
  std::map<std::string, std::string> route_public_key;
  bool local_review = false;
  bool received_ack = false;
  // validate fails when push_required is set but this is false.
  bool push_enabled = false;
  bool push_required = false;
  std::int64_t dispatch_version = 0;
  // validate accepts only an https origin with a host and an optional port: no user, path, query
  // or fragment, and a "?" or "#" anywhere fails.
  std::string url;
  // validate needs at least 32 characters; when empty, applyTokenEnvironment may fill it from the
  // one environment variable it reads, and only if token_env names exactly that variable.
  std::string token;
  std::string token_env;
  std::string device_id;
  // validate fails when this and runtime_manifests are both empty.
  std::string openclaw_bin;
  // validate needs at least 5, so the default of 0 fails and the file must set it.
  std::int64_t poll_seconds = 0;
  // validate needs at least 1; like poll_seconds, the default of 0 fails.
  std::int64_t timeout_seconds = 0;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    using json::kOmitEmpty;
    v("openclaw_paused", self.openclaw_paused, kOmitEmpty);
    v("runtime_ids", self.runtime_ids, kOmitEmpty);
    v("runtime_manifests", self.runtime_manifests, kOmitEmpty);
    v("runtime_connection_hosts", self.runtime_connection_hosts, kOmitEmpty);
    v("runtime_node", self.runtime_node, kOmitEmpty);
    v("runtime_helper", self.runtime_helper, kOmitEmpty);
    v("gitee_references", self.gitee_references, kOmitEmpty);
    v("gitlab_references", self.gitlab_references, kOmitEmpty);
    v("notion_database_references", self.notion_database_references, kOmitEmpty);
    v("google_docs_feedback", self.google_docs_feedback, kOmitEmpty);
    v("workspace_feedback", self.workspace_feedback, kOmitEmpty);
    v("batch2_events", self.batch2_events, kOmitEmpty);
    v("google_docs_reference_version", self.google_docs_reference_version, kOmitEmpty);
    v("notion_references", self.notion_references, kOmitEmpty);
    v("lark_references", self.lark_references, kOmitEmpty);
    v("feishu_references", self.feishu_references, kOmitEmpty);
    v("handoff_version", self.handoff_version, kOmitEmpty);
    v("artifact_bindings", self.artifact_bindings, kOmitEmpty);
    v("space_id", self.space_id, kOmitEmpty);
    v("origin_service", self.origin_service, kOmitEmpty);
    v("route_public_key", self.route_public_key, kOmitEmpty);
    v("local_review", self.local_review, kOmitEmpty);
    v("received_ack", self.received_ack, kOmitEmpty);
    v("push_enabled", self.push_enabled, kOmitEmpty);
    v("push_required", self.push_required, kOmitEmpty);
    v("dispatch_version", self.dispatch_version, kOmitEmpty);
    // These five keys carry no kOmitEmpty, so they are written even when empty or zero.
    v("url", self.url);
    v("token", self.token);
    v("token_env", self.token_env, kOmitEmpty);
    v("device_id", self.device_id, kOmitEmpty);
    v("openclaw_bin", self.openclaw_bin);
    v("poll_seconds", self.poll_seconds);
    v("timeout_seconds", self.timeout_seconds);
  }
};

// Checks the configuration; the first failing rule gives the error.
Error validate(const Config& cfg);

// Fills an empty token from PIVREX_API_KEY when `token_env` names exactly that variable.
void applyTokenEnvironment(Config& cfg);

// Reads, completes and validates the configuration file at `path`.
Result<Config> loadConfig(const std::string& path);

}  // namespace bridge::storage
