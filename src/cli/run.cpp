#include "cli/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "base/clock.h"
#include "base/event_log.h"
#include "base/private_files.h"
#include "base/thread.h"
#include "delivery/review_loop.h"
#include "desktop/resolution.h"
#include "push/hub.h"
#include "push/inbox.h"
#include "push/push.h"
#include "push/worker.h"
#include "website/review_worker.h"

namespace bridge::cli {

namespace {

bool upgraded(const storage::Config& cfg) {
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
  int fd() const { return fd_; }

 private:
  explicit DesktopChannel(int fd) : fd_(fd) {}
  int fd_;
};

// Publishes cut short by a crash leave their temporary files behind. After an hour none of them
// can belong to a publish still running in another process (the notification pump).
constexpr std::chrono::hours kLeftoverAge{1};

// Removes the stale temporaries of the state file and of the folders only the bridge writes.
// Best effort: a folder that cannot be listed keeps its leftovers until the next start.
void removeLeftovers(const storage::StorageLayout& layout) {
  const auto olderThan = std::chrono::system_clock::now() - kLeftoverAge;
  const std::filesystem::path state(layout.statePath);
  (void)removeStaleTemporaries(state.parent_path().string(), olderThan, state.filename().string());
  for (const std::string& dir : layout.ownFolders())
    (void)removeStaleTemporaries(dir, olderThan);
}

// Drains the run when a progress line cannot be written, for as long as `run` lasts.
class StopOnLostLog {
 public:
  explicit StopOnLostLog(Context drain) {
    eventLog().onWriteFailure([drain] { drain.cancel(); });
  }
  StopOnLostLog(const StopOnLostLog&) = delete;
  StopOnLostLog& operator=(const StopOnLostLog&) = delete;
  ~StopOnLostLog() { eventLog().onWriteFailure({}); }
};

}  // namespace

Error runBridge(Bridge& bridge, const Context& root, const Context& drain,
                const std::vector<std::string>& args, bool desktopChannelInherited) {
  if (!upgraded(bridge.cfg))
    return Error("artifact_binding_upgrade_required");

  removeLeftovers(bridge.layout);
  bridge.skipped =
      std::make_shared<storage::SkippedEntries>(bridge.layout.skippedEntriesPath(), systemClock());
  bridge.run.drain = drain;
  // Once progress can no longer be reported, the run stops as it does on SIGUSR1: what is being
  // delivered finishes and is recorded, nothing new starts.
  StopOnLostLog stopOnLostLog(drain);
  if (!bridge.push)
    bridge.push = std::make_shared<push::PushHub>();
  push::PushWorker pushParts{bridge.service, bridge.run, bridge.push};

  // The push worker and the inbox reconciler work on this record with the process-wide context;
  // they end when it is cancelled, when the bridge drains, or when `run` returns.
  Context workers = root.withCancel();
  Thread pushWorker;
  if (bridge.cfg.push_enabled)
    pushWorker = Thread([&pushParts, workers] { push::runPush(pushParts, workers); });
  Thread reconciler([&pushParts, workers] { push::reconcileInbox(pushParts, workers); });
  // Declared after the threads: the workers' context ends before they are joined.
  CancelOnExit stopWorkers{workers};

  // The resolution server reads descriptor 3 until the stream ends or `run` returns; it is
  // joined before the descriptor is closed.
  std::optional<DesktopChannel> channel;
  std::shared_ptr<desktop::ResolutionQueue> resolutions;
  Thread resolutionServer;
  if (args.size() == 1 && args.front() == "--desktop-control") {
    if (!desktopChannelInherited)
      return Error("resolution_channel_unavailable");
    Result<DesktopChannel> opened = DesktopChannel::open();
    if (!opened)
      return opened.error();
    channel.emplace(std::move(*opened));
    resolutions = std::make_shared<desktop::ResolutionQueue>();
    std::shared_ptr<push::PushHub> hub = bridge.push;
    resolutionServer = Thread([fd = channel->fd(), queue = resolutions, hub, workers] {
      desktop::serveResolutions(workers, fd, *queue, [hub] { hub->reviews.raise(); });
    });
  }
  CancelOnExit stopServer{workers};

  // The website review worker works on its own copy of the record, so that a maintenance answer
  // to one of its requests ends only it. Its drain is its own, below the process's: SIGUSR1
  // reaches it as before, and `run` can also stop it alone, as on a drain.
  std::unique_ptr<Bridge> reviewer;
  Context reviewerDrain = drain.withCancel();
  Thread websiteReviews;
  if (bridge.cfg.local_review) {
    reviewer = workerCopy(bridge);
    reviewer->run.drain = reviewerDrain;
    websiteReviews = Thread(
        [worker = reviewer.get(), workers] { website::runBrowserReviews(*worker, workers); });
  }
  CancelOnExit stopReviews{workers};

  // The review loop runs on this thread. An error ends everything at once: the workers' context
  // is cancelled on the way out. A clean end (a drain, or maintenance of the main record) lets
  // the website review worker finish the job it runs, record its outcome and send its report
  // before it is joined; only then are the other workers cut. Those only read (the push
  // connection, the inbox status) or hand requests to the review loop that has ended (the
  // resolution server), so cutting them loses nothing.
  Error err = delivery::runLocalReviews(bridge, resolutions.get(), root);
  if (err) {
    root.cancel();
    return err;
  }
  reviewerDrain.cancel();
  if (websiteReviews.joinable())
    websiteReviews.join();
  return {};
}

}  // namespace bridge::cli
