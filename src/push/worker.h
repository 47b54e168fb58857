#pragma once

// The parts of a worker's record that the push channel and the inbox reconciler use.

#include <memory>

#include "push/hub.h"
#include "service/client.h"
#include "service/run_control.h"

namespace bridge::push {

struct PushWorker {
  const service::ServiceClient& service;  // also the configuration, through service.cfg
  service::RunControl& run;
  std::shared_ptr<PushHub> hub;  // absent when nobody listens for wakes
};

}  // namespace bridge::push
