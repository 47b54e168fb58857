#include "cli/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/platform.h"
#include "base/thread.h"
#include "cli/desktop_register.h"
#include "cli/feishu.h"
#include "cli/init.h"
#include "cli/notifications.h"
#include "cli/run.h"
#include "cli/signals.h"
#include "cli/startup.h"
#include "cli/status.h"
#include "desktop/relationship_deletion.h"

namespace bridge::cli {

namespace {

constexpr char kVersion[] = "0.2.0-beta.1";
constexpr char kUsage[] = "usage: bridge [-config path] init|register|run";

// A command that does not read the configuration.
struct PlainCommand {
  const char* name;
  std::function<Error(const std::vector<std::string>& args)> run;
};

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Runs the command and gives its exit status; an error ends it with status 1.
Result<int> dispatch(Invocation& invocation, const std::string& configDir, int argc, char** argv) {
  FlagSet global("bridge");
  std::string& configPath =
      global.addString("config", configDir + "/tarnwick/bridge.json", "private config file");
  std::string complaint;
  Result<std::vector<std::string>> rest =
      global.parse(std::vector<std::string>(argv + 1, argv + argc), complaint);
  writeErr(complaint);
  if (!rest)
    return rest.error();
  if (rest->empty())
    return Error(kUsage);

  const std::string command = rest->front();
  const std::vector<std::string> args(rest->begin() + 1, rest->end());

  const PlainCommand plain[] = {
      {"notifications", [&](const auto& a) { return runNotifications(invocation.signals, a); }},
      {"feishu", [&](const auto& a) { return runFeishu(a); }},
      {"version",
       [&](const auto&) {
         writeOut(std::string(kVersion) + "\n");
         return Error{};
       }},
      {"desktop-register", [&](const auto& a) { return runDesktopRegister(configDir, a); }},
      {"init", [&](const auto& a) { return runInit(invocation.signals, configPath, a); }},
      {"delete-relationship",
       [&](const auto& a) {
         if (a.size() != 3)
           return Error("invalid_relationship_request");
         return desktop::deleteRelationshipOffline(configPath, a[0], a[1], a[2]);
       }},
  };
  // `status` reads the configuration but takes no lock and loads nothing for writing.
  if (command == "status")
    return runStatus(configPath, args);
  Error err;
  auto found = std::find_if(std::begin(plain), std::end(plain),
                            [&](const PlainCommand& entry) { return command == entry.name; });
  if (found != std::end(plain))
    err = found->run(args);
  else
    err = runConfiguredCommand(invocation, configPath, command, args);
  if (err)
    return err;
  return 0;
}

}  // namespace

// Descriptor 3 may be the desktop client's control channel. It is never passed on to a child,
// whatever the command.
bool claimDesktopChannel() {
  int flags = ::fcntl(kDesktopControlFd, F_GETFD);
  if (flags < 0)
    return false;
  ::fcntl(kDesktopControlFd, F_SETFD, flags | FD_CLOEXEC);
  return true;
}

int main(int argc, char** argv) {
  bool desktopChannel = claimDesktopChannel();
  // Before any other thread exists: every later thread inherits the blocked signals.
  SignalWatcher signals;
  Invocation invocation{signals, desktopChannel};
  // The command runs on a thread of the bridge's own stack size, as all its work does, so that
  // how deep a command may recurse does not depend on the stack limit the process inherited.
  Result<int> status = Error("command_not_run");
  Thread command([&] {
    Result<std::string> configDir = userConfigDir();
    status =
        configDir ? dispatch(invocation, *configDir, argc, argv) : Result<int>(configDir.error());
  });
  command.join();
  if (status)
    return *status;
  writeErr(status.error().text() + "\n");
  return 1;
}

}  // namespace bridge::cli
