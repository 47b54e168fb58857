#include "cli/startup.h"

#include <chrono>
#include <optional>

#include "cli/resolve.h"
#include "cli/run.h"
#include "intake/route_proof.h"
#include "runtime/check_session.h"
#include "storage/config.h"
#include "storage/lock.h"
#include "storage/state_file.h"
#include "worker/bridge.h"

namespace bridge::cli {

namespace {

constexpr std::chrono::seconds kServiceTimeout{8};

}  // namespace

Error runConfiguredCommand(Invocation& invocation, const std::string& configPath,
                           const std::string& command, const std::vector<std::string>& args) {
  // Armed before anything else, so that a signal that arrives while the command starts up ends
  // it through its context instead of killing it half-way (for `run`, between taking the lock
  // and arming). The drain context exists from the start for the same reason.
  Context root = Context::background().withCancel();
  SignalWatcher::Arming armed = invocation.signals.cancelOnInterrupt(root);
  Context drain = Context::background().withCancel();
  std::optional<SignalWatcher::Arming> draining;
  if (command == "run")
    draining.emplace(invocation.signals.drainOnUser1(drain));

  Result<storage::Config> cfg = storage::loadConfig(configPath);
  if (!cfg)
    return cfg.error();

  Bridge bridge;
  bridge.cfg = std::move(*cfg);
  bridge.locate(configPath + ".state");

  std::optional<storage::LockFile> lock;
  if (command == "run" || command == "resolve") {
    // The commands that write: a folder of the bridge's that is a link or open to others would
    // send its files elsewhere, so it is refused before anything is written, the lock included.
    if (Error err = bridge.layout.checkOwnFolders())
      return err;
    Result<storage::LockFile> taken = storage::LockFile::acquire(
        configPath + ".lock",
        command == "run" ? "bridge_already_running" : "pause_before_resolving",
        storage::LockFile::Links::kRefuse);
    if (!taken)
      return taken.error();
    lock.emplace(std::move(*taken));
  }

  bridge.service.http = std::make_shared<HttpClient>(kServiceTimeout);
  Result<storage::StateFile> state = storage::openStateFile(configPath);
  if (!state)
    return state.error();
  bridge.state = std::move(*state);

  if (command == "run")
    return runBridge(bridge, root, drain, args, invocation.desktopChannelInherited);
  if (command == "resolve")
    return runResolve(bridge, root, configPath, args);
  if (command == "check-session") {
    if (args.size() != 2)
      return Error("session_agent_required");
    return runtime::checkSession(bridge.cfg, root, args[0], args[1]);
  }
  if (command == "origin" || command == "register")
    return Error(intake::kNativeBindingRequired);
  return Error("unknown_command");
}

}  // namespace bridge::cli
