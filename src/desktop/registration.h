#pragma once

// Registration of a delivered artifact with the desktop client. When an agent conversation
// delivers a pull request, the artifact is registered with the desktop client so that later
// feedback on it is routed back to that conversation. The bridge keeps nothing itself: it
// forwards the registration over the desktop client's private local socket and reports the
// answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace bridge::desktop {

// Nothing answered on the desktop client's socket.
inline constexpr char kDesktopUnavailable[] =
    "pivrex_desktop_unavailable: start the desktop client and select its service";
// How much of a refusal's body the error carries.
inline constexpr std::size_t kMaxRefusalBytes = 4096;
// The registration as a whole, connecting included.
inline constexpr std::chrono::seconds kRegistrationTimeout{40};

struct ArtifactRegistration {
  std::string repo;  // "owner/repository"
  std::int64_t pr = 0;
  std::string session;  // the original session
  std::string agent;    // may be empty
  std::string headSHA;  // the delivered commit; may be empty
  std::string service;  // the service origin the desktop client must have selected
  std::string space;    // and the space
};

// The request body: agent, expectedService, expectedSpace, headSHA, pr, repo, session.
json::Value registrationBody(const ArtifactRegistration& registration);

// Posts the registration to /register over the unix stream socket at `socketPath`. The path must
// name a socket owned by this user, looked at without following a link, since the registration
// carries the session, the service and the space: any other file, and a socket where nothing
// answers, give kDesktopUnavailable. A 200 is success even when its body cannot be read whole.
// An answer other than 200 is "desktop_registration_failed: " followed by at most
// kMaxRefusalBytes of its body, with control characters replaced by spaces.
Error registerArtifact(const Context& ctx, const std::string& socketPath,
                       const ArtifactRegistration& registration);

}  // namespace bridge::desktop
