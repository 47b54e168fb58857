/*
 * Registers a delivered pull request with the desktop client through its socket. It reads flags
 * into references handed out by the FlagSet, so their values are read only after parse has filled
 * them. It then checks the required fields, builds an ArtifactRegistration and passes it to
 * desktop::registerArtifact, printing one confirmation line only when that returns no error.
 */
#include "cli/desktop_register.h"

#include <cstdio>

#include "base/context.h"
#include "base/flags.h"
#include "desktop/registration.h"

namespace bridge::cli {

namespace {

constexpr char kRequired[] = "socket_repo_pr_session_service_space_required";
constexpr char kRegistered[] = "Pivrex artifact registered with the verified original session.\n";

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Error runDesktopRegister(const std::string& configDir, const std::vector<std::string>& args) {
  FlagSet flags("desktop-register");
  std::string& socket =
      flags.addString("socket", configDir + "/Pivrex/agent.sock", "Pivrex private desktop socket");
  std::string& repo = flags.addString("repo", "", "owner/repository");
  std::int64_t& pr = flags.addInt("pr", 0, "PR number");
  std::string& session = flags.addString("session", "", "original session ID");
  std::string& agent = flags.addString("agent", "", "Agent ID");
  std::string& headSHA = flags.addString("head-sha", "", "delivered commit SHA");
  std::string& service = flags.addString("service", "", "expected service origin");
  std::string& space = flags.addString("space", "", "expected space");
  std::string complaint;
  Result<std::vector<std::string>> parsed = flags.parse(args, complaint);
  write(stderr, complaint);
  if (!parsed)
    return parsed.error();

  // The socket must be an absolute path and pr must be positive, so the default 0 fails; agent and
  // head-sha may stay empty.
  if (!socket.starts_with('/') || repo.empty() || pr <= 0 || session.empty() || service.empty() ||
      space.empty()) {
    return Error(kRequired);
  }
  const desktop::ArtifactRegistration registration{repo,    pr,      session, agent,
                                                   headSHA, service, space};
  // A background context sets no deadline here, so any waiting limit is up to registerArtifact.
  if (Error err = desktop::registerArtifact(Context::background(), socket, registration))
    return err;
  write(stdout, kRegistered);
  return {};
}

}  // namespace bridge::cli
