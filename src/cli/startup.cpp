#include "cli/startup.h"

#include <chrono>
#include <optional>

#include "bridge.h"
#include "cli/config.h"
#include "cli/lock.h"
#include "cli/run.h"
#include "cli/state.h"
#include "runtime/check_session.h"

namespace bridge::cli {

namespace {

constexpr std::chrono::seconds kServiceTimeout{8};

}  // namespace

Error runConfiguredCommand(Invocation& invocation, const std::string& configPath,
                           const std::string& command, const std::vector<std::string>& args) {
  Result<Config> cfg = loadConfig(configPath);
  if (!cfg)
    return cfg.error();

  std::optional<LockFile> lock;
  if (command == "run" || command == "resolve") {
    Result<LockFile> taken =
        LockFile::acquire(configPath + ".lock",
                          command == "run" ? "bridge_already_running" : "pause_before_resolving");
    if (!taken)
      return taken.error();
    lock.emplace(std::move(*taken));
  }

  Bridge bridge;
  bridge.cfg = std::move(*cfg);
  bridge.path = configPath + ".state";
  bridge.client = std::make_shared<HttpClient>(kServiceTimeout);
  if (Error err = loadState(configPath, bridge.state))
    return err;

  Context root = Context::background().withCancel();
  SignalWatcher::Arming armed = invocation.signals.cancelOnInterrupt(root);

  if (command == "run")
    return runBridge(invocation, bridge, root, args);
  if (command == "resolve")
    return Error("command_unavailable: resolve");
  if (command == "check-session") {
    if (args.size() != 2)
      return Error("session_agent_required");
    return runtime::checkSession(bridge, root, args[0], args[1]);
  }
  if (command == "origin" || command == "register")
    return Error("native_binding_required");
  return Error("unknown_command");
}

}  // namespace bridge::cli
