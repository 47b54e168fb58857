#pragma once

// Benchmark support (included by bench/*_bench.cpp only): quiet progress lines and the one
// collaboration service simulator that the benchmarks of an executable share.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "support/service_sim_process.h"

namespace bridge::bench {

// Sends standard error to /dev/null for the life of the guard, so that the progress lines of the
// code being measured neither cost terminal time nor mix with the results.
class QuietStderr {
 public:
  QuietStderr() {
    saved_ = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// The service simulator, started on first use (its authority then trusted through
// SSL_CERT_FILE) and ended when the executable exits; null, with the benchmark skipped, when it
// does not start.
inline service::testing::ServiceSimProcess* serviceSimulator(benchmark::State& state) {
  using service::testing::ServiceSimProcess;
  static const std::unique_ptr<ServiceSimProcess> sim = [] {
    auto started = std::make_unique<ServiceSimProcess>();
    if (started->start())
      return std::unique_ptr<ServiceSimProcess>();
    ::setenv("SSL_CERT_FILE", started->caCert().c_str(), 1);
    return started;
  }();
  if (!sim)
    state.SkipWithError("the service simulator did not start");
  return sim.get();
}

}  // namespace bridge::bench
