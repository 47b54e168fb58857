// Cost of one handoff collection pass that claims 50 valid handoffs from the collaboration
// service simulator (loopback, TLS) and accepts them all: route proof, binding store, enqueue,
// history, notification journal, acknowledgement.
//
//   CollectionPass/50   wall time of the pass; counters:
//     fsyncs_per_item   flushes to stable storage the pass made, per accepted item
//     floor_per_item    the least that the pass's durability needs (see kDurableWrites)
//     ratio             fsyncs_per_item / floor_per_item
//
//   SignalPass/20        wall time of the signal step of a pass that routes 20 pending GitHub
//                        signals from the desktop client's signal store; counters:
//     fsyncs_per_signal  flushes of the bridge's own files, per routed signal
//     floor_per_signal   the least its durability needs (see kSignalDurableWrites)
//     ratio              fsyncs_per_signal / floor_per_signal
//     store_fsyncs_per_signal  flushes SQLite makes for the signal store (the mark's commit)
//
// Flushes are counted by interposing fsync and fdatasync in this executable (strace -f -c -e
// trace=fsync,fdatasync on the benchmark sees the same calls, plus those of the setup). Every
// iteration runs in a fresh directory that a one-item pass has warmed up, so directory creation is
// not part of the figure. Progress lines go to /dev/null.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "batches/local_batches.h"
#include "bench_support.h"
#include "intake/artifact_identity.h"
#include "intake/github_signals.h"
#include "intake/handoff.h"
#include "protocol/keys.h"
#include "support/service_sim_process.h"
#include "worker/bridge.h"

namespace {

std::atomic<long> flushes{0};
// Flushes that SQLite makes for the desktop client's signal store: the store, its journal and
// the folder that holds them (the only files there).
std::atomic<long> signalStoreFlushes{0};

void count(int fd) {
  flushes.fetch_add(1, std::memory_order_relaxed);
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  const std::string_view path(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (path.find("/signals-") != std::string_view::npos || path.ends_with("/data"))
    signalStoreFlushes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Every flush of the process comes through here (the bridge's code is linked into this
// executable, and SQLite resolves these names to it too).
extern "C" int fsync(int fd) {
  count(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  count(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace bridge::intake {
namespace {

// The durable writes one accepted handoff needs, each a file flush and a directory flush:
//   1. its received-history entry, stored as the claim answer arrives (before anything uses it)
//   2. the data-domain feed record announcing that entry
//   3. the batch store with the task enqueued
//   4. the history entry with its batch attached
//   5. the feed record announcing that change
//   6. its notification event in the journal
//   7. the batch store with the task marked received (after the acknowledgement)
constexpr int kDurableWrites = 7;
constexpr int kFloorPerItem = 2 * kDurableWrites;

// The durable writes of the bridge's own files that one routed signal needs, each a file flush
// and a directory flush (the mark of the signal is SQLite's to make durable):
//   1. its received-history entry
//   2. the feed record announcing that entry
//   3. the batch store with the task enqueued (acknowledged: the service never handed it over)
//   4. the history entry with its batch attached
//   5. the feed record announcing that change
constexpr int kSignalDurableWrites = 5;
constexpr int kSignalFloor = 2 * kSignalDurableWrites;

using bench::QuietStderr;
using bench::serviceSimulator;

class Signer {
 public:
  Signer() {
    unsigned char raw[32];
    for (int i = 0; i < 32; ++i)
      raw[i] = static_cast<unsigned char>(i + 1);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  std::string publicKey() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base64URLEncode(std::string(reinterpret_cast<char*>(raw), len));
  }
  std::string proof(const std::string& claims) const {
    const std::string first = base64URLEncode(claims);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(first.data()),
                   first.size());
    EVP_MD_CTX_free(ctx);
    return first + "." + base64URLEncode(std::string(reinterpret_cast<char*>(sig), len));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// One iteration's world: a directory, a configured record with its store, and the handoffs
// with their bindings.
struct World {
  std::string dir;
  Bridge bridge;
  std::vector<protocol::Task> tasks;

  World(const Signer& signer, service::testing::ServiceSimProcess& sim) {
    char pattern[] = "/tmp/bridge_intake_bench.XXXXXX";
    dir = ::mkdtemp(pattern);
    bridge.locate(dir + "/bridge.json.state");
    bridge.cfg.url = sim.url();
    bridge.cfg.token = "tok";
    bridge.cfg.handoff_version = 2;
    bridge.cfg.artifact_bindings = bridge.cfg.local_review = bridge.cfg.received_ack = true;
    bridge.cfg.device_id = "device-1";
    bridge.cfg.space_id = "space-1";
    bridge.cfg.origin_service = "pivrex";
    bridge.cfg.route_public_key["x"] = signer.publicKey();
    bridge.service.http = std::make_shared<HttpClient>(std::chrono::seconds(8));
    bridge.batches = *batches::openLocalBatches(bridge.layout.batchesFile());
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Handoffs numbered [first, first + count) and their verified bindings in the store.
  std::vector<protocol::Task> handoffs(const Signer& signer, int first, int count) {
    const std::string store = bridge.layout.statePath + ".bindings.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS artifact_bindings(object_key TEXT PRIMARY KEY, "
                 "payload TEXT, binding_id TEXT, device_id TEXT, status TEXT);"
                 "PRAGMA user_version=1; BEGIN;",
                 nullptr, nullptr, nullptr);
    std::vector<protocol::Task> out;
    for (int i = first; i < first + count; ++i) {
      protocol::Task t;
      t.id = "task-" + std::to_string(i);
      const std::string number = std::to_string(1000 + i);
      t.bindingVersion = 1;
      t.bindingId = std::string(28, 'b') + number;
      t.originId = t.bindingId;
      t.executionKind = "github_comment";
      protocol::ObjectRef o;
      o.identityVersion = 1;
      o.provider = "github";
      o.instance = std::string(hosts::kGitHub);
      o.kind = "pull_request";
      o.nativeId = number;
      o.externalId = artifactExternalID(o.provider, o.instance, o.kind, o.nativeId);
      o.url = "https://github.com/o/r/pull/" + number;
      t.object = o;
      t.targetSessionId = "session-1";
      t.targetAgentId = "agent-1";
      t.message = R"({"type":"note","text":")" + std::string(500, 'm') + "\"}";
      json::Value claims = json::Value::record();
      auto str = [&](const char* k, const std::string& v) {
        claims.set(k, json::Value::string(v));
      };
      claims.set("v", json::Value::integer(1));
      str("service", "pivrex");
      str("space", "space-1");
      str("device", "device-1");
      str("object", o.externalId);
      str("purpose", "artifact-binding");
      str("binding_id", t.bindingId);
      t.routeProof = signer.proof(json::write(claims).value());

      protocol::Link link;
      link.object = o;
      link.origin = protocol::Origin{1, t.routeProof, t.bindingId, "", "verified"};
      link.sessionId = t.targetSessionId;
      link.agentId = t.targetAgentId;
      json::Value payload = json::toValue(link);
      payload.set("device_id", json::Value::string("device-1"));
      const std::string payloadText = json::write(payload).value();
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO artifact_bindings VALUES(?,?,?,?,?)", -1, &insert,
                         nullptr);
      sqlite3_bind_text(insert, 1, o.externalId.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, payloadText.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, t.bindingId.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, "device-1", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, "verified", -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_finalize(insert);
      out.push_back(std::move(t));
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::chmod(store.c_str(), 0600);
    return out;
  }
};

void CollectionPass(benchmark::State& state) {
  service::testing::ServiceSimProcess* sim = serviceSimulator(state);
  if (!sim)
    return;
  const int items = static_cast<int>(state.range(0));
  Signer signer;
  QuietStderr quiet;
  long passFlushes = 0;
  std::int64_t accepted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    World world(signer, *sim);
    SignalStoreHold signals;
    // Warm-up: one handoff creates every directory the pass writes into.
    Error err = sim->addTasks(json::write(json::toValue(world.handoffs(signer, 0, 1))).value());
    if (!err)
      err = collectHandoffPass(world.bridge, signals, Context::background()).error();
    if (!err)
      err = sim->addTasks(json::write(json::toValue(world.handoffs(signer, 1, items))).value());
    if (err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    const long before = flushes.load();
    state.ResumeTiming();

    Result<bool> more = collectHandoffPass(world.bridge, signals, Context::background());

    state.PauseTiming();
    passFlushes += flushes.load() - before;
    err = more.error();
    if (err || !*more ||
        world.bridge.batches->snapshot().tasks.size() != static_cast<std::size_t>(items) + 1) {
      state.SkipWithError(err ? err.text().c_str() : "not every handoff was accepted");
      break;
    }
    accepted += items;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(accepted);
  const double perItem = accepted ? static_cast<double>(passFlushes) / accepted : 0;
  state.counters["fsyncs_per_item"] = perItem;
  state.counters["floor_per_item"] = kFloorPerItem;
  state.counters["ratio"] = perItem / kFloorPerItem;
}
BENCHMARK(CollectionPass)->Arg(50)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The desktop client's signal store with one pending signal per handoff, as the client writes
// it, for the bridge's consumer.
void writeSignals(const std::string& path, const std::vector<protocol::Task>& tasks) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS signal(id TEXT PRIMARY KEY, source_id TEXT NOT NULL, "
               "payload TEXT NOT NULL, received_at INTEGER NOT NULL);"
               "CREATE TABLE IF NOT EXISTS consumer_delivery(signal_id TEXT NOT NULL, "
               "consumer_id TEXT NOT NULL, status TEXT NOT NULL, "
               "PRIMARY KEY(signal_id, consumer_id)); BEGIN;",
               nullptr, nullptr, nullptr);
  for (const protocol::Task& task : tasks) {
    GithubSignal s;
    s.sourceEventId = "delivery-" + task.id;
    s.id = protocol::Hash("github:" + s.sourceEventId).substr(0, 32);
    s.localBindingId = task.bindingId;
    s.object = task.object;
    s.repository = "o/r";
    s.repositoryId = "77";
    s.number = std::stoll(task.object->nativeId);
    s.receivedAt = 1'700'000'000;
    s.githubMessage = R"({"type":"github_pr_event","events":[{"event_type":"issue_comment",)"
                      R"("action":"created","comment_id":)" +
                      s.object->nativeId + R"(,"body":"please rename this"}]})";
    const std::string payload = json::write(json::toValue(s)).value();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO signal VALUES(?,'github',?,?)", -1, &insert, nullptr);
    sqlite3_bind_text(insert, 1, s.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, s.receivedAt);
    sqlite3_step(insert);
    sqlite3_finalize(insert);
    sqlite3_prepare_v2(db, "INSERT INTO consumer_delivery VALUES(?,?,'pending')", -1, &insert,
                       nullptr);
    sqlite3_bind_text(insert, 1, s.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, kGithubSignalConsumer, -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_finalize(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ::chmod(path.c_str(), 0600);
}

void SignalPass(benchmark::State& state) {
  service::testing::ServiceSimProcess* sim = serviceSimulator(state);
  if (!sim)
    return;
  const int signals = static_cast<int>(state.range(0));
  Signer signer;
  QuietStderr quiet;
  long bridgeFlushes = 0;
  long storeFlushes = 0;
  std::int64_t routed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    World world(signer, *sim);
    const std::string store = world.bridge.layout.signalStorePath();
    // Warm-up: one signal creates every directory the step writes into.
    writeSignals(store, world.handoffs(signer, 0, 1));
    SignalStoreHold hold;
    Error err = collectGithubSignals(world.bridge, hold);
    if (!err)
      writeSignals(store, world.handoffs(signer, 1, signals));
    if (err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    const long before = flushes.load();
    const long storeBefore = signalStoreFlushes.load();
    state.ResumeTiming();

    err = collectGithubSignals(world.bridge, hold);

    state.PauseTiming();
    const long storeDelta = signalStoreFlushes.load() - storeBefore;
    storeFlushes += storeDelta;
    bridgeFlushes += flushes.load() - before - storeDelta;
    if (err ||
        world.bridge.batches->snapshot().tasks.size() != static_cast<std::size_t>(signals) + 1) {
      state.SkipWithError(err ? err.text().c_str() : "not every signal was routed");
      break;
    }
    routed += signals;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(routed);
  const double perSignal = routed ? static_cast<double>(bridgeFlushes) / routed : 0;
  state.counters["fsyncs_per_signal"] = perSignal;
  state.counters["floor_per_signal"] = kSignalFloor;
  state.counters["ratio"] = perSignal / kSignalFloor;
  state.counters["store_fsyncs_per_signal"] =
      routed ? static_cast<double>(storeFlushes) / routed : 0;
}
BENCHMARK(SignalPass)->Arg(20)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bridge::intake
