/*
 * Builds the first configuration interactively and writes it to configPath. The URL comes from its
 * flag or a prompt, the executable is found by path lookup and made absolute, and the token is
 * read with echo hidden when stdin is a terminal. Fixed poll and timeout values are added, then
 * the whole config is validated before it is published. Prompts go to stderr.
 */
#include "cli/init.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/flags.h"
#include "base/line_reader.h"
#include "base/private_files.h"
#include "base/process.h"
#include "base/text.h"
#include "storage/config.h"

namespace bridge::cli {

namespace {

constexpr char kOpenClawNotFound[] =
    "openclaw_not_found: install OpenClaw or use init --openclaw /absolute/path";

void prompt(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string answer(LineReader& reader) {
  std::optional<std::string> line = reader.readLine();
  // End of input gives an empty string; surrounding whitespace is trimmed.
  return line ? trimSpace(*line) : std::string();
}

// Turns terminal echo off while the token is typed and back on at every way out, a signal
// included (through the watcher's cleanup hook).
class HiddenInput {
 public:
  HiddenInput(SignalWatcher& signals, int fd) : signals_(signals), fd_(fd) {
    // When stdin is not a terminal, active_ stays false and no hook is installed, so the
    // destructor only clears the cleanup.
    if (::tcgetattr(fd_, &saved_) != 0)
      return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The hook captures copies of the settings and descriptor rather than this.
    termios saved = saved_;
    int fd2 = fd_;
    // The hook is set before echo goes off, so a signal arriving right after still restores it.
    signals_.setCleanup([saved, fd2] { ::tcsetattr(fd2, TCSANOW, &saved); });
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~HiddenInput() {
    if (active_) {
      ::tcsetattr(fd_, TCSANOW, &saved_);
      prompt("\n");  // the typed newline was not echoed
    }
    // The cleanup is cleared even if echo was never changed, replacing whatever hook was set.
    signals_.setCleanup({});
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  SignalWatcher& signals_;
  int fd_;
  termios saved_{};
  bool active_ = false;
};

std::string readToken(SignalWatcher& signals, LineReader& reader) {
  if (!::isatty(STDIN_FILENO)) {
    prompt("Bridge token (input visible; never put it in a command): ");
    return answer(reader);
  }
  prompt("Bridge token (input hidden; never put it in a command): ");
  // hidden lives until the return, so echo comes back after the answer is read.
  HiddenInput hidden(signals, STDIN_FILENO);
  return answer(reader);
}

Result<std::string> absolutePath(const std::string& path) {
  // A relative result is joined to the working directory, for example bin/tool under /home/u
  // becomes /home/u/bin/tool.
  if (path.starts_with("/"))
    return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd))
    return Error::fromErrno("getwd", errno);
  return std::string(cwd) + "/" + path;
}

}  // namespace

Error runInit(SignalWatcher& signals, const std::string& configPath,
              const std::vector<std::string>& args) {
  FlagSet flags("init");
  std::string& url = flags.addString("url", "", "public HTTPS origin");
  std::string& openclaw = flags.addString("openclaw", "openclaw", "OpenClaw executable");
  std::string complaint;
  Result<std::vector<std::string>> parsed = flags.parse(args, complaint);
  prompt(complaint);
  if (!parsed)
    return parsed.error();

  LineReader reader(STDIN_FILENO);
  if (url.empty()) {
    prompt("Public HTTPS URL: ");
    url = answer(reader);
  }
  Result<std::string> found = lookPath(openclaw);
  // The lookup's own error is replaced by a message naming the --openclaw flag.
  if (!found)
    return Error(kOpenClawNotFound);
  Result<std::string> openclawBin = absolutePath(*found);
  if (!openclawBin)
    return openclawBin.error();

  storage::Config cfg;
  // The token is asked only after the executable is found, so a lookup failure never prompts for
  // it.
  cfg.token = readToken(signals, reader);
  cfg.url = url;
  cfg.openclaw_bin = *openclawBin;
  cfg.poll_seconds = 30;
  cfg.timeout_seconds = 3600;
  // Nothing is written when validation fails; whether an empty URL or token passes is decided
  // there.
  if (Error err = storage::validate(cfg))
    return err;
  return publishPrivateJSON(configPath, cfg, Publish::kRename);
}

}  // namespace bridge::cli
