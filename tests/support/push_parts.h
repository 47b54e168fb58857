#pragma once

// The parts of a worker's record that the push channel uses, owned together by a test.

#include <memory>

#include "push/hub.h"
#include "push/worker.h"
#include "service/client.h"
#include "service/run_control.h"
#include "storage/config.h"

namespace bridge::testing {

struct PushParts {
  storage::Config cfg;
  service::ServiceClient service{cfg, nullptr};
  service::RunControl run;
  std::shared_ptr<push::PushHub> push;

  PushParts() = default;
  PushParts(const PushParts&) = delete;
  PushParts& operator=(const PushParts&) = delete;

  push::PushWorker worker() { return push::PushWorker{service, run, push}; }
};

}  // namespace bridge::testing
