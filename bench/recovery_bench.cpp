// Result recovery as the store grows. The executor runs it on every pass (as often as every 5
// seconds) and the store is never pruned, so its cost per call must stay linear in the number of
// held tasks. Measured with 10,000 and 100,000 held tasks in batches of four, every one of them
// settled earlier (confirmed result, history entry attached, task finished):
//
//   Idle      a pass with nothing new to settle;
//   Handful   five new "ack" results to settle per call (each: history entry, state file, store);
//   Cold      the first call of a process, which reads every held task's history entry once;
//   and, for comparison, the two whole-file writes that settling one result costs.
//
//   cmake -S . -B build -DBRIDGE_BENCH=ON && cmake --build build --target recovery_bench
//   build/recovery_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/json.h"
#include "base/private_files.h"
#include "batches/local_batches.h"
#include "delivery/result_recovery.h"
#include "service/received_history.h"
#include "worker/bridge.h"

namespace bridge::delivery {
namespace {

constexpr int kBatchSize = 4;
constexpr int kHandful = 5;
// Tasks held but not yet settled, for the Handful benchmark to settle five at a time.
constexpr int kPool = 2000;

std::string reviewMessage(int n) {
  return R"({"type":"github_pr_event","event_type":"pull_request_review_comment",)"
         R"("action":"created","comment_id":)" +
         std::to_string(900000000 + n) +
         R"(,"body":"Please handle the empty input case here.","path":"src/reader.cpp",)"
         R"("line":)" +
         std::to_string(n % 400) + R"(,"side":"RIGHT"})";
}

protocol::Task makeTask(int n) {
  protocol::Task t;
  t.id = "task-" + std::to_string(n);
  t.bindingVersion = 1;
  t.bindingId = "binding-" + std::to_string(n % 97);
  t.executionKind = "review";
  t.sourceEventId = "github:" + std::to_string(900000000 + n);
  t.title = "PR #" + std::to_string(n % 50) + ": Fix the reader's handling of empty input";
  t.createdAt = 1'700'000'000 + n;
  t.object = protocol::ObjectRef{0,
                                 "",
                                 "",
                                 {},
                                 "github",
                                 "pull_request",
                                 "acme/widgets#" + std::to_string(n % 50),
                                 "https://github.com/acme/widgets/pull/" + std::to_string(n % 50)};
  t.repositoryId = 123456;
  t.repo = "acme/widgets";
  t.prNumber = n % 50;
  t.targetSessionId = "agent:main:session";
  t.targetAgentId = "main";
  t.status = "leased";
  t.leaseToken = "lease-" + std::to_string(n);
  t.leaseUntil = 1'700'000'600 + n;
  t.attempts = 1;
  return t;
}

std::string batchFor(int n) {
  char id[65];
  std::snprintf(id, sizeof id, "%064x", n / kBatchSize + 1);
  return id;
}

storage::ResultRecord settled(const std::string& id) {
  storage::ResultRecord r;
  r.id = id;
  r.leaseToken = "lease-" + id.substr(5);
  r.action = "ack";
  r.updated = 1'700'001'000;
  r.confirmed = true;
  return r;
}

// A plain write: the fixture's 100,000 files need no flush each.
void writeQuick(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror(path.c_str());
    std::abort();
  }
  ::close(fd);
}

// A stopped bridge's files with `tasks` held tasks, all settled except the last kPool.
class World {
 public:
  explicit World(int tasks) : tasks_(tasks) {
    char pattern[] = "/tmp/recovery_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
      std::abort();
    dir_ = pattern;
    bridge.cfg.handoff_version = 2;
    bridge.cfg.artifact_bindings = true;
    bridge.cfg.device_id = "device-1";
    bridge.cfg.url = "https://service.test";
    bridge.locate(dir_ + "/bridge.json.state");

    batches::BatchDisk disk;
    storage::Disk results;
    const std::string historyDir = bridge.layout.historyDirectory();
    std::filesystem::create_directories(historyDir);
    for (int n = 0; n < tasks; ++n) {
      const bool open = n >= tasks - kPool;
      protocol::Task task = makeTask(n);
      const std::string batch = batchFor(n);
      batches::LocalBatch& b = disk.batches[batch];
      b.id = batch;
      b.scope = "[\"github:acme/widgets#" + std::to_string(n % 50) + "\"]";
      b.createdMs = b.deadlineMs = 1'700'000'000'000 + n;
      b.phase = open ? batches::kPhaseRunning : batches::kPhaseDone;
      b.members.push_back(task.id);
      b.passthrough = true;
      batches::ReceivedTask& held = disk.tasks[task.id];
      held.task = task;
      held.batchId = batch;
      held.received = true;
      held.finished = !open;

      json::Value entry = json::Value::map();
      protocol::Task payload = task;
      payload.message = reviewMessage(n);
      entry.set("batch_id", json::Value::string(batch));
      entry.set("id", json::Value::string(task.id));
      entry.set("payload", json::toValue(payload));
      entry.set("received_at", json::Value::integer(1'700'000'000));
      if (!open) {
        results.results[task.id] = settled(task.id);
        entry.set("result", json::toValue(settled(task.id)));
      }
      entry.set("version", json::Value::integer(1));
      writeQuick(bridge.layout.historyPath(task.id), *json::writeIndented(entry));
    }
    bridge.state.reset(std::move(results));
    if (Error err = storage::saveState(bridge.layout.statePath, bridge.state.disk()))
      fail(err);
    Result<std::shared_ptr<batches::LocalBatches>> store =
        batches::openLocalBatches(bridge.layout.batchesFile());
    if (!store)
      fail(store.error());
    bridge.batches = *store;
    if (Error err = bridge.batches->update([&](batches::BatchDisk& d) -> Error {
          d = std::move(disk);
          return {};
        }))
      fail(err);
    // The first call reads every entry once; later calls in the process do not.
    if (Error err = recoverHandoffResults(bridge, recovery))
      fail(err);
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Gives the next kHandful open tasks a new "ack" result; false when the pool is used up.
  bool newResults() {
    if (next_ + kHandful > kPool)
      return false;
    storage::Disk results = bridge.state.disk();
    for (int i = 0; i < kHandful; ++i, ++next_) {
      storage::ResultRecord r = settled("task-" + std::to_string(tasks_ - kPool + next_));
      r.confirmed = false;
      results.results[r.id] = r;
    }
    bridge.state.reset(std::move(results));
    return true;
  }

  Bridge bridge;
  RecoveryMemo recovery;

 private:
  [[noreturn]] static void fail(const Error& err) {
    std::fprintf(stderr, "fixture: %s\n", err.text().c_str());
    std::abort();
  }

  int tasks_;
  int next_ = 0;
  std::string dir_;
};

World& world(int tasks) {
  static std::map<int, std::unique_ptr<World>> worlds;
  std::unique_ptr<World>& w = worlds[tasks];
  if (!w)
    w = std::make_unique<World>(tasks);
  return *w;
}

// The history lines go to standard error; they are kept out of the report.
void quiet() {
  static const bool redirected = [] {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return null >= 0 && ::dup2(null, STDERR_FILENO) >= 0;
  }();
  (void)redirected;
}

void BM_RecoverIdle(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  quiet();
  for (auto _ : state) {
    if (Error err = recoverHandoffResults(w.bridge, w.recovery))
      state.SkipWithError(err.text().c_str());
  }
  state.counters["held_tasks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RecoverIdle)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_RecoverHandful(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  quiet();
  for (auto _ : state) {
    state.PauseTiming();
    const bool more = w.newResults();
    state.ResumeTiming();
    if (!more) {
      state.SkipWithError("pool of open tasks used up");
      break;
    }
    if (Error err = recoverHandoffResults(w.bridge, w.recovery))
      state.SkipWithError(err.text().c_str());
  }
  state.counters["settled_per_call"] = kHandful;
}
BENCHMARK(BM_RecoverHandful)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_RecoverCold(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  quiet();
  for (auto _ : state) {
    state.PauseTiming();
    w.recovery.closedBatches.clear();
    state.ResumeTiming();
    if (Error err = recoverHandoffResults(w.bridge, w.recovery))
      state.SkipWithError(err.text().c_str());
  }
}
BENCHMARK(BM_RecoverCold)->Arg(10'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

// What settling one result costs beside its history entry: one publish of the state file and
// one store update.
void BM_StatePublish(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (Error err = storage::saveState(w.bridge.layout.statePath, w.bridge.state.disk()))
      state.SkipWithError(err.text().c_str());
  }
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(w.bridge.layout.statePath)) / 1e6;
}
BENCHMARK(BM_StatePublish)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_StoreUpdate(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (Error err = w.bridge.batches->update([](batches::BatchDisk&) { return Error{}; }))
      state.SkipWithError(err.text().c_str());
  }
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(w.bridge.batches->file())) / 1e6;
}
BENCHMARK(BM_StoreUpdate)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bridge::delivery
