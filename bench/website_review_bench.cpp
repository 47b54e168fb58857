// The website review pass against a real review database and the service simulator.
//
//   IntakePass/50   one pass that takes in 50 new feedback items (their acknowledgement is
//                   refused, so that nothing is delivered and only the intake is measured):
//     transactions_per_item  write transactions committed to the review database, per item
//                            (read from the database header's change counter)
//     fsyncs_per_item        flushes to stable storage the pass made, per item
//   IdlePass/<rounds>  one pass with no new items over a database holding 10,000 finished jobs
//                   with their sent reports (the pass opens the file and reads every job and
//                   report); with 0 open rounds no request is made, with 1 the pass asks the
//                   service (a local HTTPS round trip) and gets an empty answer:
//     writes                 write transactions the pass committed (the target is none)
//
// Flushes are counted by interposing fsync and fdatasync in this executable (SQLite resolves
// these names to it too).

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/http.h"
#include "bench_support.h"
#include "protocol/keys.h"
#include "push/hub.h"
#include "support/review_database.h"
#include "website/review_database.h"
#include "website/review_pass.h"
#include "worker/bridge.h"

namespace {
std::atomic<long> flushes{0};
}  // namespace

extern "C" int fsync(int fd) {
  flushes.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  flushes.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace bridge::website {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTarget[] =
    R"({"objectKey":"o","session":"s","agent":"a","work_context":null,"binding":""})";

// The file change counter of a rollback-journal database: bumped by every committed write.
long changeCounter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[28] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return (long(header[24]) << 24) | (long(header[25]) << 16) | (long(header[26]) << 8) |
         long(header[27]);
}

std::string itemID(int n) {
  char buffer[49];
  std::snprintf(buffer, sizeof buffer, "%048x", n);
  return buffer;
}

struct World {
  fs::path dir;
  Bridge worker;
  bool gatewayReady = false;
  std::unique_ptr<testing::ReviewDatabaseFile> db;

  explicit World(const std::string& url) {
    char pattern[] = "/tmp/bridge_review_bench.XXXXXX";
    dir = ::mkdtemp(pattern);
    worker.cfg.url = url;
    worker.cfg.token = std::string(40, 't');
    worker.cfg.timeout_seconds = 60;
    worker.service.http = std::make_shared<HttpClient>(8s);
    worker.push = std::make_shared<push::PushHub>();
    worker.locate((dir / "bridge.json.state").string());
    db = std::make_unique<testing::ReviewDatabaseFile>(reviewDatabasePath(worker.layout));
    db->exec("PRAGMA user_version=1");
  }
  ~World() {
    db.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

void IntakePass(benchmark::State& state) {
  service::testing::ServiceSimProcess* sim = bench::serviceSimulator(state);
  if (!sim)
    return;
  const int items = static_cast<int>(state.range(0));
  long transactions = 0, flushed = 0, passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)sim->reset();
    World world(sim->url());
    world.db->exec(std::string("INSERT INTO rounds VALUES('r1',1,'") + kTarget + "')");
    std::string pending = R"({"items":[)";
    for (int i = 0; i < items; ++i) {
      if (i)
        pending += ",";
      pending += R"({"id":")";
      pending += itemID(i);
      pending += R"(","spaceId":"r1","revision":1,"description":"d","capture":{}})";
    }
    pending += R"(],"closed":[],"missing":[],"active":[]})";
    (void)sim->setPending(pending);
    (void)sim->script("/api/collaboration/v1/spaces/*/received",
                      R"([{"status":401,"body":{"error":"unauthorized"}}])");
    const long before = changeCounter(world.db->path());
    const long flushesBefore = flushes.load();
    state.ResumeTiming();
    {
      bench::QuietStderr quiet;
      PassResult pass = browserReviewPass(world.worker, world.gatewayReady, Context::background());
      benchmark::DoNotOptimize(pass.more);
    }
    state.PauseTiming();
    flushed += flushes.load() - flushesBefore;
    transactions += changeCounter(world.db->path()) - before;
    ++passes;
    if (world.db->number("SELECT count(*) FROM jobs") != items)
      state.SkipWithError("the pass did not take in every item");
    state.ResumeTiming();
  }
  state.counters["transactions_per_item"] = double(transactions) / double(passes * items);
  state.counters["fsyncs_per_item"] = double(flushed) / double(passes * items);
}

// A review database holding 10,000 finished jobs with their sent reports and one round, open
// (1) or closed (0), after the first pass has created round_lifecycle.
void fillIdleDatabase(World& world, bool open) {
  world.db->exec(std::string("INSERT INTO rounds VALUES('r1',") + (open ? "1" : "-1") + ",'" +
                 kTarget + "')");
  world.db->exec("BEGIN");
  for (int i = 0; i < 10000; ++i) {
    const std::string ref = protocol::Hash("r1/" + itemID(i) + "/1");
    world.db->exec("INSERT INTO jobs VALUES('" + ref + "','r1','" + itemID(i) +
                   "',1,NULL,'done');INSERT INTO reports VALUES('" + ref + "',2,'',1,'" + ref +
                   "')");
  }
  world.db->exec("COMMIT");
  bench::QuietStderr quiet;
  (void)browserReviewPass(world.worker, world.gatewayReady,
                          Context::background());  // creates round_lifecycle
}

void IdlePass(benchmark::State& state) {
  service::testing::ServiceSimProcess* sim = bench::serviceSimulator(state);
  if (!sim)
    return;
  (void)sim->reset();
  World world(sim->url());
  fillIdleDatabase(world, state.range(0) != 0);
  const long before = changeCounter(world.db->path());
  for (auto _ : state) {
    bench::QuietStderr quiet;
    PassResult pass = browserReviewPass(world.worker, world.gatewayReady, Context::background());
    if (pass.error)
      state.SkipWithError(pass.error.text().c_str());
  }
  state.counters["writes"] = double(changeCounter(world.db->path()) - before);
}

BENCHMARK(IntakePass)->Arg(50)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IdlePass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bridge::website
