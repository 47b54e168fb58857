/*
 * A background thread polls standard input together with the read end of a private wake pipe.
 * Bytes that arrive on input are read and discarded, and end of input or a failed read cancels the
 * target context. The destructor writes one byte to the pipe to stop the thread, joins it, and
 * only then closes both pipe ends, so the thread never polls a closed descriptor.
 */
#include "cli/input_end.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace bridge::cli {

CancelAtInputEnd::CancelAtInputEnd(Context target) {
  int fds[2];
  if (::pipe(fds) != 0) {
    // Without a way to stop the watcher it is not started: the command simply never drains.
    return;
  }
  for (int fd : fds)
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  thread_ = Thread([this, target = std::move(target)] { watch(target); });
}

CancelAtInputEnd::~CancelAtInputEnd() {
  if (wakeWrite_ >= 0) {
    char byte = 0;
    while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (thread_.joinable())
    thread_.join();
  for (int fd : {wakeRead_, wakeWrite_}) {
    if (fd >= 0)
      ::close(fd);
  }
}

void CancelAtInputEnd::watch(Context target) {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // The wake pipe is checked first, so once the destructor has written, the thread ends even if
    // input is also ready.
    if (fds[1].revents != 0)
      return;  // the command is over
    if (fds[0].revents == 0)
      continue;
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // A read of zero bytes is end of file; any other failure is treated the same, so the command
    // drains rather than running on unwatched.
    if (n <= 0) {
      target.cancel();
      return;
    }
  }
}

}  // namespace bridge::cli
