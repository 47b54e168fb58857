#include "base/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace bridge {

namespace {
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}
}  // namespace

Result<std::string> userConfigDir() {
#ifdef __APPLE__
  std::string home = environment("HOME");
  if (home.empty())
    return Error("$HOME is not defined");
  return home + "/Library/Application Support";
#else
  std::string xdg = environment("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/')
    return xdg;
  // A relative $XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  std::string home = environment("HOME");
  if (home.empty())
    return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
#endif
}

int durableFlush(int fd) {
#ifdef __APPLE__
  // Some file systems (network and FUSE mounts) do not support F_FULLFSYNC; fsync is the best
  // they offer.
  int rc;
  do {
    rc = fcntl(fd, F_FULLFSYNC);
  } while (rc == -1 && errno == EINTR);
  if (rc == 0 || (errno != ENOTSUP && errno != ENOTTY))
    return rc;
#endif
  int rc2;
  do {
    rc2 = fsync(fd);
  } while (rc2 == -1 && errno == EINTR);
  return rc2;
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Error::fromErrno("write " + path, errno);
    }
    if (n == 0)
      return Error::fromErrno("write " + path, EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void discardPendingPipeSignal() {
#if !defined(__APPLE__)
  sigset_t pending;
  if (sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE))
    return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{};
  ::sigtimedwait(&set, nullptr, &zero);
#endif
}

}  // namespace bridge
