#pragma once

// Whether a worker of the bridge may start anything new. Two things stop it: the run's drain
// context, which ends on SIGUSR1 and is shared by every worker, and the service's maintenance
// answer, which stops only the worker whose call received it.

#include <atomic>
#include <optional>

#include "base/context.h"
#include "base/wake.h"

namespace bridge::service {

struct RunControl {
  // Ends when the process is asked to drain; absent outside `run`.
  std::optional<Context> drain;
  // The service answered 503 "service_maintenance"; never cleared within the process.
  std::atomic<bool> maintenance{false};
  // Raised when `maintenance` is first set, so that a worker sleeping on this record (the batch
  // executor may wait for hours, or for the user) notices at once rather than at its next pass.
  WakeSignal maintenanceEntered;

  // True once nothing new should start: drained or in maintenance.
  bool draining() const { return maintenance.load() || (drain && drain->done()); }

  // Sets `maintenance`, raising `maintenanceEntered` the first time.
  void enterMaintenance() {
    if (!maintenance.exchange(true))
      maintenanceEntered.raise();
  }
};

}  // namespace bridge::service
