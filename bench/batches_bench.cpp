// Costs of the local batch store as it grows. The store is never pruned; a change appends what
// it changed to the journal and the whole file is rewritten only when the journal has grown
// past half of it. Update, snapshot, enqueue and open are measured with 1,000, 10,000 and
// 100,000 held tasks in a realistic mix: review comments in batches of four, half of them bound
// (message held), half with a notification, one feedback item per task. Bytes written are the
// process's own write calls (wchar of /proc/self/io), journal and checkpoints together.
//
//   cmake -S . -B build -DBRIDGE_BENCH=ON && cmake --build build --target batches_bench
//   build/batches_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/private_files.h"
#include "batches/batch_codec.h"
#include "batches/enqueue.h"
#include "batches/local_batches.h"

namespace bridge::batches {
namespace {

std::string hex(std::size_t bytes) {
  return *randomHex(bytes);
}

std::string reviewMessage(int n) {
  return R"({"type":"github_pr_event","event_type":"pull_request_review_comment",)"
         R"("action":"created","comment_id":)" +
         std::to_string(900000000 + n) + R"(,"actor":"reviewer-)" + std::to_string(n % 17) +
         R"(","body":"Please handle the empty input case here; the parser returns early and the )"
         R"(caller never sees the error. A test with an empty file would catch it.",)"
         R"("path":"src/parser/reader.cpp","line":)" +
         std::to_string(n % 400) +
         R"(,"side":"RIGHT","url":"https://github.com/acme/widgets/)"
         R"(pull/12#discussion_r)" +
         std::to_string(n) + R"(","version":"2024-05-01T10:00:00Z"})";
}

protocol::Task makeTask(int n) {
  protocol::Task t;
  t.id = "task-" + hex(16);
  t.bindingVersion = 1;
  t.bindingId = "binding-" + hex(8);
  t.routeProof = n % 2 == 0 ? hex(60) : "";
  t.executionKind = "review";
  t.sourceEventId = "github:" + std::to_string(900000000 + n);
  t.title = "PR #" + std::to_string(n % 50) + ": Fix the reader's handling of empty input";
  t.sourceUrl = "https://github.com/acme/widgets/pull/12#discussion_r" + std::to_string(n);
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
  t.targetSessionId = "agent:main:" + hex(16);
  t.targetAgentId = "main";
  t.message = reviewMessage(n);
  t.status = "leased";
  t.leaseToken = hex(16);
  t.leaseUntil = 1'700'000'600 + n;
  t.updatedAt = 1'700'000'000 + n;
  t.attempts = 1;
  return t;
}

notify::NotificationPolicy benchPolicy() {
  notify::NotificationPolicy p;
  p.version = 1;
  p.enabled = true;
  p.scope = "all";
  p.targets.push_back(notify::NotificationTarget{"", "feishu", hex(32), hex(32), "Team", "app",
                                                 true, "cli_a1b2", "open_id", "ou_" + hex(16), ""});
  return p;
}

// A store with `tasks` held tasks, built directly (enqueueing them one by one would rewrite the
// file `tasks` times).
BatchDisk makeDisk(int tasks) {
  BatchDisk disk;
  notify::NotificationPolicy policy = benchPolicy();
  const auto received = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  LocalBatch* batch = nullptr;
  for (int n = 0; n < tasks; ++n) {
    protocol::Task t = makeTask(n);
    if (n % 4 == 0) {
      std::string id = hex(32);
      LocalBatch& b = disk.batches[id];
      b.id = id;
      b.scope = batchScope(t);
      b.createdMs = 1'700'000'000'000 + n;
      b.deadlineMs = b.createdMs + 10'000;
      b.phase = kPhaseDone;
      batch = &b;
    }
    Result<SourceEvents> events = sourceEvents(t.message);
    OpinionRef ref{t.id, 0, batch->scope + "|" + opinionIdentity(events->events[0], t.id, 0),
                   opinionFingerprint(events->events[0]), "2024-05-01T10:00:00Z"};
    batch->members.push_back(t.id);
    batch->opinions.push_back(ref);
    disk.latest[ref.key] = ref;
    ReceivedTask& held = disk.tasks[t.id];
    if (n % 2 == 1) {
      held.notice = notify::noticeFromTask(t, "agent", policy, received);
      held.noticeProjected = true;
    }
    if (t.routeProof.empty())
      t.message.clear();
    held.task = std::move(t);
    held.batchId = batch->id;
    held.received = true;
    held.finished = true;
  }
  return disk;
}

// One opened store per size, on disk under one temporary directory removed at exit.
struct Fixture {
  std::string dir;
  std::map<int, std::shared_ptr<LocalBatches>> stores;

  Fixture() {
    char pattern[] = "/tmp/batches_bench.XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string file(int tasks) const { return dir + "/" + std::to_string(tasks) + "/state.json"; }
  std::shared_ptr<LocalBatches>& store(int tasks) {
    auto& slot = stores[tasks];
    if (!slot) {
      Error err =
          publishPrivateBytes(file(tasks), encodeBatchDisk(makeDisk(tasks)), Publish::kRename);
      if (err)
        std::abort();
      slot = *openLocalBatches(file(tasks));
    }
    return slot;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void reportSize(benchmark::State& state, int tasks) {
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(fixture().file(tasks))) / 1e6;
}

// Bytes this process has passed to write(2) and its relatives so far.
std::uint64_t bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:")
      return value;
  }
  return 0;
}

void BM_Update(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  auto& store = fixture().store(tasks);
  const std::string first = store->snapshot().batches.begin()->first;
  bool flag = false;
  const std::uint64_t written = bytesWritten();
  for (auto _ : state) {
    flag = !flag;
    Error err = store->update([&](BatchDisk& disk) {
      disk.batches.at(first).waitReason = flag ? "previous_batch_in_progress" : "";
      return Error{};
    });
    if (err)
      state.SkipWithError(err.text().c_str());
  }
  state.counters["bytes_per_update"] =
      static_cast<double>(bytesWritten() - written) / static_cast<double>(state.iterations());
  reportSize(state, tasks);
}

// A run of updates, each timed on its own: the median, and the mean over the run including the
// updates that fold the journal into the file. The changes alternate between a batch's wait
// reason and a held task's flags, the executor's most frequent writes.
void BM_UpdateSeries(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  auto& store = fixture().store(tasks);
  const BatchDisk snapshot = store->snapshot();
  const std::string batch = snapshot.batches.begin()->first;
  const std::string task = snapshot.tasks.begin()->first;
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(count));
  const std::uint64_t written = bytesWritten();
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      auto start = std::chrono::steady_clock::now();
      Error err = store->update([&](BatchDisk& disk) {
        if (i % 2 == 0) {
          disk.batches.at(batch).waitReason = i % 4 == 0 ? "previous_batch_in_progress" : "";
        } else {
          disk.tasks.at(task).received = i % 4 == 1;
        }
        return Error{};
      });
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (err)
        state.SkipWithError(err.text().c_str());
    }
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  for (double m : ms)
    total += m;
  state.counters["median_ms"] = sorted[sorted.size() / 2];
  state.counters["max_ms"] = sorted.back();
  state.counters["mean_ms"] = total / static_cast<double>(ms.size());
  state.counters["bytes_per_update"] =
      static_cast<double>(bytesWritten() - written) / static_cast<double>(ms.size());
  reportSize(state, tasks);
}

// Folding the journal into the file: the whole file written and flushed once.
void BM_Checkpoint(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  auto& store = fixture().store(tasks);
  const std::string first = store->snapshot().batches.begin()->first;
  bool flag = false;
  for (auto _ : state) {
    state.PauseTiming();
    flag = !flag;
    Error err = store->update([&](BatchDisk& disk) {
      disk.batches.at(first).waitReason = flag ? "previous_batch_in_progress" : "";
      return Error{};
    });
    state.ResumeTiming();
    if (!err)
      err = store->checkpoint();
    if (err)
      state.SkipWithError(err.text().c_str());
  }
  reportSize(state, tasks);
}

// The store's own streaming decoder against the general one (value tree, then records).
void BM_DecodeStreaming(benchmark::State& state) {
  const std::string text =
      encodeBatchDisk(fixture().store(static_cast<int>(state.range(0)))->snapshot());
  for (auto _ : state) {
    BatchDisk disk;
    BatchFileNulls nulls;
    if (Error err = decodeBatchDisk(text, disk, nulls))
      state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(disk);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}

void BM_DecodeGeneral(benchmark::State& state) {
  const std::string text =
      encodeBatchDisk(fixture().store(static_cast<int>(state.range(0)))->snapshot());
  for (auto _ : state) {
    BatchDisk disk;
    if (Error err = json::decode(text, disk))
      state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(disk);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}

// The serialisation alone: what update costs beyond writing and flushing the file.
void BM_Encode(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  BatchDisk disk = fixture().store(tasks)->snapshot();
  std::size_t bytes = encodeBatchDisk(disk).size();
  for (auto _ : state) {
    std::string out = encodeBatchDisk(disk, bytes);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_Snapshot(benchmark::State& state) {
  auto& store = fixture().store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    BatchDisk copy = store->snapshot();
    benchmark::DoNotOptimize(copy);
  }
}

// A new bound task with a new comment, joining the open batch of its scope: the item checks,
// the batch choice and the notice walk over all held tasks, then one update.
void BM_Enqueue(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  auto& store = fixture().store(tasks);
  notify::NotificationPolicy policy = benchPolicy();
  int n = tasks;
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  for (auto _ : state) {
    state.PauseTiming();
    protocol::Task t = makeTask(n++);
    state.ResumeTiming();
    Error err = store->enqueue(std::move(t), at, &policy, false);
    if (err)
      state.SkipWithError(err.text().c_str());
  }
}

// A mutation that fails: the content is restored from the last published image.
void BM_FailedUpdate(benchmark::State& state) {
  auto& store = fixture().store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Error err = store->update([](BatchDisk& disk) {
      disk.version = 2;
      return Error("changed_meanwhile");
    });
    benchmark::DoNotOptimize(err);
  }
}

void BM_Open(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  fixture().store(tasks);
  for (auto _ : state) {
    Result<std::shared_ptr<LocalBatches>> opened = openLocalBatches(fixture().file(tasks));
    if (!opened)
      state.SkipWithError(opened.error().text().c_str());
  }
}

#define SIZES Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Update)->SIZES;
BENCHMARK(BM_Encode)->SIZES;
BENCHMARK(BM_Snapshot)->SIZES;
BENCHMARK(BM_Enqueue)->SIZES;
BENCHMARK(BM_FailedUpdate)->SIZES;
BENCHMARK(BM_Open)->SIZES;
BENCHMARK(BM_UpdateSeries)
    ->Args({1'000, 3'000})
    ->Args({10'000, 2'000})
    ->Args({100'000, 2'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Checkpoint)->SIZES->Iterations(3);
BENCHMARK(BM_DecodeStreaming)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeGeneral)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bridge::batches
