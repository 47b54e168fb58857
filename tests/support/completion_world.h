#pragma once

// Test support for completion, the batch message, reply receipts and result recovery (included
// by tests only): a configured bridge record in a temporary directory with an open batch store,
// and short ways to put batches, held tasks, history entries and results in place.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/private_files.h"
#include "batches/local_batches.h"
#include "delivery/result_recovery.h"
#include "protocol/records.h"
#include "service/received_history.h"
#include "storage/state_file.h"
#include "support/handoff_world.h"
#include "support/state_edit.h"
#include "worker/bridge.h"

namespace bridge::delivery::testing {

using intake::testing::StderrCapture;
using intake::testing::TempDir;

inline std::string batchID(char c) {
  return std::string(64, c);
}
// The n-th of any number of batch ids: n in hexadecimal, padded with zeros.
inline std::string numberedBatch(std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string id(64, '0');
  for (std::size_t i = 63; n; --i, n /= 16)
    id[i] = digits[n % 16];
  return id;
}

// A GitHub review-events message with the given events (JSON object texts).
inline std::string reviewMessage(const std::vector<std::string>& events,
                                 const std::string& type = "github_pr_event") {
  std::string out = "{\"type\":\"" + type + "\",\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i)
    out += (i ? "," : "") + events[i];
  return out + "]}";
}

inline protocol::ObjectRef objectOf(const std::string& provider, const std::string& kind,
                                    const std::string& nativeId) {
  protocol::ObjectRef o;
  o.identityVersion = 1;
  o.provider = provider;
  o.kind = kind;
  o.nativeId = nativeId;
  o.externalId = "artifact:v1:" + provider + "::" + kind + ":" + nativeId;
  return o;
}

class CompletionWorld {
 public:
  CompletionWorld() {
    bridge.cfg.handoff_version = 2;
    bridge.cfg.artifact_bindings = true;
    bridge.cfg.local_review = true;
    bridge.cfg.device_id = "device-1";
    bridge.cfg.url = "https://service.test";
    bridge.cfg.space_id = "space-1";
    bridge.locate(dir / "bridge.json.state");
    Result<std::shared_ptr<batches::LocalBatches>> store =
        batches::openLocalBatches(bridge.layout.batchesFile());
    EXPECT_TRUE(store.ok()) << store.error().text();
    if (store)
      bridge.batches = *store;
  }

  // A task of session s1 and agent a1 on `object`.
  protocol::Task task(const std::string& id, const std::string& message,
                      std::optional<protocol::ObjectRef> object = std::nullopt) {
    protocol::Task t;
    t.id = id;
    t.message = message;
    t.object = std::move(object);
    t.repo = "owner/repo";
    t.prNumber = 7;
    t.targetSessionId = "s1";
    t.targetAgentId = "a1";
    t.leaseToken = "lease-" + id;
    t.status = "leased";
    return t;
  }

  // Holds `tasks` in a new batch `id` (phase, scope) and stores each task's history entry with
  // its full message; the held copies keep their message only when `keepMessage`.
  void addBatch(const std::string& id, const std::vector<protocol::Task>& tasks,
                std::vector<batches::OpinionRef> opinions, bool passthrough,
                const std::string& phase = batches::kPhaseRunning,
                const std::string& scope = "scope-1", bool keepMessage = false,
                std::int64_t createdMs = 1000) {
    for (const protocol::Task& t : tasks)
      ASSERT_FALSE(service::saveReceived(bridge.layout, bridge.cfg.received_ack, t.id, t));
    ASSERT_FALSE(bridge.batches->update([&](batches::BatchDisk& disk) -> Error {
      batches::LocalBatch& b = disk.batches[id];
      b.id = id;
      b.scope = scope;
      b.phase = phase;
      b.createdMs = b.deadlineMs = createdMs;
      b.opinions = std::move(opinions);
      b.passthrough = passthrough;
      for (const protocol::Task& t : tasks) {
        b.members.push_back(t.id);
        batches::ReceivedTask& held = disk.tasks[t.id];
        held.task = t;
        if (!keepMessage)
          held.task.message.clear();
        held.batchId = id;
        held.received = true;
      }
      return {};
    }));
  }

  // Puts a result for `id` into the state in memory; `more` changes it further.
  void result(const std::string& id, const std::string& action, const std::string& error = "",
              bool confirmed = false,
              const std::function<void(storage::ResultRecord&)>& more = {}) {
    bridge::testing::editState(bridge.state, [&](storage::Disk& state) {
      storage::ResultRecord& r = state.results[id];
      r.id = id;
      r.leaseToken = "lease-" + id;
      r.action = action;
      r.error = error;
      r.confirmed = confirmed;
      r.updated = 1700000000;
      if (more)
        more(r);
    });
  }

  // The state as a reader finds it on disk: the file with its journal replayed.
  storage::Disk savedState() const {
    storage::Disk disk;
    EXPECT_FALSE(storage::readState(dir / "bridge.json", disk));
    return disk;
  }

  json::Value history(const std::string& taskID) const {
    std::string text;
    EXPECT_FALSE(readPrivateText(bridge.layout.historyPath(taskID), text));
    Result<json::Value> v = json::parse(text);
    EXPECT_TRUE(v.ok());
    return v ? *v : json::Value();
  }

  std::size_t feedRecords() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(bridge.layout.domainFeedDirectory(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  TempDir dir;
  Bridge bridge;
  // What result recovery remembers between calls, as the executor keeps it.
  RecoveryMemo recovery;
};

}  // namespace bridge::delivery::testing
