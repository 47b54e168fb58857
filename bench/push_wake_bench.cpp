// The push half of a wake-up inside the bridge: the push simulator is told to send a "changed"
// message; the time runs until the hub's `tasks` signal is raised by the connection's reader.
// The figure includes the simulator's own work (reading the command from its pipe, framing and
// encrypting the message), so it is an upper bound of the bridge's share.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIDGE_BENCH=ON
//   cmake --build build-bench -j2 --target push_wake_bench && build-bench/push_wake_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/wake.h"
#include "push/hub.h"
#include "push/push.h"
#include "support/push_parts.h"
#include "support/push_sim_driver.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

void BM_PushChangedToTasksSignal(benchmark::State& state) {
  bridge::push::testing::PushSimDriver sim;
  std::string problem;
  if (!sim.start(problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  setenv("SSL_CERT_FILE", sim.caFile().c_str(), 1);
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");

  bridge::testing::PushParts record;
  record.cfg.url = sim.origin();
  record.cfg.token = "bench-token";
  record.service.http = std::make_shared<bridge::HttpClient>(8s);
  record.push = std::make_shared<bridge::push::PushHub>();
  bridge::Context ctx = bridge::Context::background().withCancel();
  std::future<bridge::Error> connection = std::async(std::launch::async, [&] {
    return bridge::push::pushConnectionWithHeartbeat(record.worker(), ctx, 60s, 20s);
  });
  for (int i = 0; i < 500 && !record.push->connected.load(); ++i)
    std::this_thread::sleep_for(10ms);
  if (!record.push->connected.load()) {
    state.SkipWithError("the push connection did not come up");
    return;
  }

  // The waker records when the signal came up; the driver thread measures from just before it
  // asks the simulator to send.
  std::mutex mutex;
  std::condition_variable changed;
  Steady::time_point wokenAt{};
  bool woken = false;
  std::jthread waker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      bridge::WaitOutcome outcome = bridge::waitFor(
          ctx, bridge::systemClock(), bridge::systemClock().now() + 1s, {&record.push->tasks});
      if (outcome.reason == bridge::WakeReason::kDone)
        return;
      if (outcome.reason != bridge::WakeReason::kSignal)
        continue;
      std::lock_guard lock(mutex);
      wokenAt = Steady::now();
      woken = true;
      changed.notify_all();
    }
  });
  std::this_thread::sleep_for(100ms);  // let the connect wake-up pass
  {
    std::lock_guard lock(mutex);
    woken = false;
  }

  const std::string send = R"({"op":"text","index":0,"data":"{\"v\":1,\"type\":\"changed\"}"})";
  std::vector<double> samples;
  for (auto _ : state) {
    Steady::time_point sent = Steady::now();
    bridge::json::Value reply = sim.command(send);
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 5s, [&] { return woken; })) {
      state.SkipWithError("no wake-up within 5 s");
      break;
    }
    double seconds = std::chrono::duration<double>(wokenAt - sent).count();
    woken = false;
    lock.unlock();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
    (void)reply;
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
      return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = samples.back();
  }
  ctx.cancel();
  connection.wait();
  waker.request_stop();
}

BENCHMARK(BM_PushChangedToTasksSignal)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
