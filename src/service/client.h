#pragma once

// How a worker reaches the collaboration service: the address and credentials of the
// configuration, and the process's one HTTP client, shared by every worker so that connections
// are reused.

#include <memory>

#include "base/http.h"
#include "storage/config.h"

namespace bridge::service {

struct ServiceClient {
  const storage::Config& cfg;
  std::shared_ptr<HttpClient> http;  // absent: every call fails as unreachable
};

}  // namespace bridge::service
