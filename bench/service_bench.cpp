// Costs of talking to the collaboration service and of keeping what it sends.
//
//   RequestRoundTrip/reuse       one `request` to the simulator on loopback over TLS, on a
//                                client that keeps its connection
//   RequestRoundTrip/new_client  the same with a new client (new connection and handshake)
//                                for every request
//   SaveReceived                 saveReceived (history file, feed record, history line) for one
//                                new item; bench/service_fsync_count.sh counts its fsync calls
//
// Progress lines go to /dev/null while the benchmarks run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "service/received_history.h"
#include "service/request.h"
#include "support/service_sim_process.h"
#include "worker/bridge.h"

namespace bridge::service {
namespace {

using bench::QuietStderr;
using bench::serviceSimulator;

void RequestRoundTrip(benchmark::State& state, bool reuse) {
  testing::ServiceSimProcess* sim = serviceSimulator(state);
  if (!sim)
    return;
  Bridge bridge;
  bridge.cfg.url = sim->url();
  bridge.cfg.token = "tok";
  bridge.cfg.device_id = "bench";
  bridge.service.http = std::make_shared<HttpClient>(std::chrono::seconds(8));
  QuietStderr quiet;
  json::Value answer;
  for (auto _ : state) {
    if (!reuse)
      bridge.service.http = std::make_shared<HttpClient>(std::chrono::seconds(8));
    Error err = request(bridge.service, bridge.run, Context::background(), "GET",
                        "/api/v1/inbox/status", std::nullopt, into(answer));
    if (err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
}
BENCHMARK_CAPTURE(RequestRoundTrip, reuse, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RequestRoundTrip, new_client, false)->Unit(benchmark::kMicrosecond);

void SaveReceived(benchmark::State& state) {
  char pattern[] = "/tmp/bridge_service_bench.XXXXXX";
  if (!::mkdtemp(pattern)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string dir = pattern;
  Bridge bridge;
  bridge.locate(dir + "/bridge.json.state");
  bridge.cfg.token = "tok";
  bridge.cfg.received_ack = true;
  // A claimed handoff of a typical size.
  Result<json::Value> item = json::parse(
      R"({"id":"","repo":"owner/repo","pr_number":7,"target_session_id":"s-1",)"
      R"("target_agent_id":"main","status":"leased","lease_token":"lease","lease_until":1,)"
      R"("updated_at":1,"attempts":0,"message":")" +
      std::string(2000, 'm') + R"("})");
  QuietStderr quiet;
  std::int64_t n = 0;
  for (auto _ : state) {
    std::string id = "task-" + std::to_string(n++);
    if (Error err = service::saveReceived(bridge.layout, bridge.cfg.received_ack, id, *item)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(SaveReceived)->Unit(benchmark::kMicrosecond);
// A fixed count, for counting system calls per item.
BENCHMARK(SaveReceived)->Name("SaveReceived/fixed")->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bridge::service
