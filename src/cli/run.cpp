#include "cli/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/wake.h"
#include "push/hub.h"
#include "push/inbox.h"
#include "push/push.h"

namespace bridge::cli {

namespace {

bool upgraded(const Config& cfg) {
  return cfg.handoff_version == 2 && cfg.artifact_bindings && cfg.local_review && cfg.received_ack;
}

// Descriptor 3, inherited from the desktop client, closed on every way out of `run`.
class DesktopChannel {
 public:
  static Result<DesktopChannel> open() {
    int flags = ::fcntl(kDesktopControlFd, F_GETFD);
    if (flags < 0 || ::fcntl(kDesktopControlFd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      return Error("resolution_channel_unavailable");
    }
    return DesktopChannel(kDesktopControlFd);
  }
  DesktopChannel(DesktopChannel&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DesktopChannel(const DesktopChannel&) = delete;
  DesktopChannel& operator=(const DesktopChannel&) = delete;
  ~DesktopChannel() {
    if (fd_ >= 0)
      ::close(fd_);
  }

 private:
  explicit DesktopChannel(int fd) : fd_(fd) {}
  int fd_;
};

// Cancels the workers' context on the way out of `run`, before their threads are joined.
struct CancelOnExit {
  Context ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

// Blocks until the process is cancelled or drained.
void waitForStop(const Context& root, const Context& drain) {
  Context either = root.withCancel();
  std::stop_callback onDrain(drain.stopToken(), [&either] { either.cancel(); });
  sleepUntil(either, systemClock(), SystemTime::max());
}

}  // namespace

Error runBridge(Bridge& bridge, const Context& root, const Context& drain,
                const std::vector<std::string>& args, bool desktopChannelInherited) {
  if (!upgraded(bridge.cfg))
    return Error("artifact_binding_upgrade_required");

  bridge.drain = drain;

  if (!bridge.push)
    bridge.push = std::make_shared<push::PushHub>();
  // The push worker and the inbox reconciler work on this record with the process-wide context;
  // they end when it is cancelled, when the bridge drains, or when `run` returns.
  Context workers = root.withCancel();
  std::jthread pushWorker;
  if (bridge.cfg.push_enabled)
    pushWorker = std::jthread([&bridge, workers] { push::runPush(bridge, workers); });
  std::jthread reconciler([&bridge, workers] { push::reconcileInbox(bridge, workers); });
  CancelOnExit stopWorkers{workers};

  std::optional<DesktopChannel> channel;
  if (args.size() == 1 && args.front() == "--desktop-control") {
    if (!desktopChannelInherited)
      return Error("resolution_channel_unavailable");
    Result<DesktopChannel> opened = DesktopChannel::open();
    if (!opened)
      return opened.error();
    channel.emplace(std::move(*opened));
  }

  waitForStop(root, drain);
  if (root.done())
    return root.err();
  return {};
}

}  // namespace bridge::cli
