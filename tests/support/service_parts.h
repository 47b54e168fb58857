#pragma once

// The parts of a worker's record that a service request uses, owned together by a test.

#include <string>

#include "service/client.h"
#include "service/run_control.h"
#include "storage/config.h"
#include "storage/layout.h"

namespace bridge::testing {

struct ServiceParts {
  storage::Config cfg;
  storage::StorageLayout layout;
  service::ServiceClient service{cfg, nullptr};
  service::RunControl run;

  ServiceParts() = default;
  ServiceParts(const ServiceParts&) = delete;
  ServiceParts& operator=(const ServiceParts&) = delete;

  // Places the files beside the state file at `statePath`, in the configuration's partition.
  void locate(const std::string& statePath) {
    layout = storage::StorageLayout{statePath, storage::storagePartition(cfg)};
  }
};

}  // namespace bridge::testing
