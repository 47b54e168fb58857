#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stop_token>

#include "base/platform.h"
#include "base/text.h"
#include "desktop/resolution.h"
#include "storage/state_file.h"

namespace bridge::desktop {

namespace {

// A wake-up pipe, both ends close-on-exec, the writing end non-blocking.
bool makeWakePipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0)
    return false;
  for (int i = 0; i < 2; ++i)
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
#endif
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  return true;
}

// The channel's descriptor, read line by line and written whole, where every wait also ends
// when the context does. A peer that went away makes a write fail; it never raises SIGPIPE in
// the process: the serving thread keeps the signal blocked for itself and discards one that a
// failed write left pending.
class Channel {
 public:
  enum class Read { kLine, kEnd, kStopped };

  Channel(int fd, const Context& ctx) : fd_(fd), ctx_(ctx) {
    ok_ = makeWakePipe(wake_);
    stop_.emplace(ctx.stopToken(), [this] {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    });
#if defined(F_SETNOSIGPIPE)
    ::fcntl(fd_, F_SETNOSIGPIPE, 1);
#endif
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  ~Channel() {
    stop_.reset();
    if (ok_) {
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The next line without its "\n". A line that does not fit kResolutionLineLimit with its
  // "\n", a read failure and the end of the stream all end reading (a last line without "\n"
  // still counts).
  Read readLine(std::string& line) {
    for (;;) {
      std::size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        if (newline + 1 > kResolutionLineLimit)
          return Read::kEnd;
        line.assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return Read::kLine;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() >= kResolutionLineLimit || ended_) {
        if (ended_ && !buffer_.empty() && buffer_.size() < kResolutionLineLimit) {
          line.swap(buffer_);
          buffer_.clear();
          scanned_ = 0;
          return Read::kLine;
        }
        return Read::kEnd;
      }
      if (!waitReady(POLLIN))
        return Read::kStopped;
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended_ = true;
      }
    }
  }

  // True when every byte was written.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      if (ctx_.done())
        return false;
      ssize_t n = send(data);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitReady(POLLOUT))
          return false;
        continue;
      }
      discardPendingPipeSignal();
      return false;
    }
    return true;
  }

  bool usable() const {
    return ok_;
  }

 private:
  ssize_t send(std::string_view data) {
    if (socket_) {
      ssize_t n = ::send(fd_, data.data(), data.size(), kNoSignal);
      if (n >= 0 || errno != ENOTSOCK)
        return n;
      socket_ = false;
    }
    return ::write(fd_, data.data(), data.size());
  }

  // Blocks until the descriptor is ready for `events` (or has failed or hung up); false when
  // the context ended first.
  bool waitReady(short events) {
    for (;;) {
      if (ctx_.done())
        return false;
      pollfd fds[2] = {{fd_, events, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return !ctx_.done();  // let the read or write report the failure
      }
      if (fds[1].revents != 0 || ctx_.done())
        return false;
      if (fds[0].revents != 0)
        return true;
    }
  }

#if defined(MSG_NOSIGNAL)
  static constexpr int kNoSignal = MSG_NOSIGNAL;
#else
  static constexpr int kNoSignal = 0;
#endif

  int fd_;
  Context ctx_;
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  bool socket_ = true;
  bool ended_ = false;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for "\n"
  std::optional<std::stop_callback<std::function<void()>>> stop_;
};

bool validAction(std::string_view action) {
  return action == storage::kActionAck || action == storage::kActionFail ||
         action == "delete-relationship";
}

}  // namespace

bool resolutionIdentifier(std::string_view text) {
  return asciiIdentifier(text, 128);
}

std::string resolutionReply(std::string_view request, std::string_view error) {
  json::Value reply = json::Value::map();
  reply.set("error", json::Value::string(std::string(error)));
  reply.set("request", json::Value::string(std::string(request)));
  Result<std::string> text = json::write(reply);
  return (text ? *text : std::string("{}")) + "\n";
}

void serveResolutions(const Context& ctx, int fd, ResolutionQueue& queue,
                      const std::function<void()>& reviewWake, Clock& clock) {
  Channel channel(fd, ctx);
  if (!channel.usable())
    return;
  std::string line;
  while (channel.readLine(line) == Channel::Read::kLine) {
    ResolutionRequest request;
    if (json::decode(line, request) || !resolutionIdentifier(request.request))
      return;
    if (request.action == "review-wake" && request.task == "browser-review") {
      if (reviewWake)
        reviewWake();
      continue;
    }

    std::string error;
    if (!resolutionIdentifier(request.task) || !validAction(request.action)) {
      error = "invalid_resolution";
    } else {
      std::shared_ptr<ResolutionAnswer> answer = request.answer;
      switch (queue.put(ctx, request, kResolutionHandover, clock)) {
        case ResolutionQueue::Handover::kCancelled:
          return;
        case ResolutionQueue::Handover::kTimedOut:
          error = "resolution_receiver_busy";
          break;
        case ResolutionQueue::Handover::kTaken: {
          std::optional<Error> result = answer->wait(ctx, clock);
          if (!result)
            return;
          if (!*result)
            error.clear();
          else if (result->text() == storage::kNoUncertainTask)
            error = storage::kNoUncertainTask;
          else
            error = "resolution_write_failed";
          break;
        }
      }
    }
    if (!channel.writeAll(resolutionReply(request.request, error)))
      return;
  }
}

}  // namespace bridge::desktop
