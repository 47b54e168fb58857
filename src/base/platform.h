#pragma once

// The platform differences of files, kept in one place: where the per-user configuration lives,
// how a file's content is written and forced to stable storage, how a broken pipe is kept from
// raising a signal, how another process's lock on a file is seen without taking it, and how
// free heap memory goes back to the system.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace bridge {

// An open file descriptor (or -1), closed on every way out unless closed explicitly.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the result (0, or -1 with errno). close is not retried on EINTR:
  // the descriptor is released either way.
  int close();

 private:
  int fd_;
};

// The per-user configuration directory. Linux and other Unix systems: $XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config. macOS: $HOME/Library/Application Support. Fails when
// the directory cannot be determined (no usable variable set).
Result<std::string> userConfigDir();

// The absolute path of the running program's file (for command lines printed for the user to
// run: a bare name could find another program of that name first on the PATH).
Result<std::string> executablePath();

// Flushes the open file or directory `fd` to stable storage: fsync, or F_FULLFSYNC on macOS
// (where fsync only reaches the drive's cache). Returns 0 on success, else -1 with errno set.
int durableFlush(int fd);

// Writes all of `bytes` to the open file `fd`, going on after interruptions and short writes;
// `path` names the file in the error.
Error writeAll(int fd, std::string_view bytes, const std::string& path);

// A write into a pipe or socket whose reader is gone must give EPIPE, never a SIGPIPE that ends
// the bridge. Threads that write such descriptors block SIGPIPE; after a failed write this takes
// away the signal it left pending for the thread (Linux), so that it is never delivered later.
// On macOS descriptors are marked not to raise it at all, and this does nothing.
void discardPendingPipeSignal();

// Whether some process holds an exclusive flock on the file at `path`, found without taking,
// creating or changing anything: a lock probe would itself take the lock for a moment, and a
// process starting at that moment would find it taken.
//  - Linux: the kernel's table of locks, /proc/locks, is searched for an FLOCK entry on the
//    file's device and inode (waiters, marked "->", hold nothing).
//  - macOS and the BSDs: flock and fcntl locks share one list there, so fcntl(F_GETLK) on the
//    file, which only asks, reports a conflicting flock.
// A missing file is not held.
struct LockHolder {
  bool held = false;
  std::int64_t pid = 0;  // the holder's process id when the system tells it, else 0
};
Result<LockHolder> exclusiveLockHolder(const std::string& path);

// The holder of an FLOCK entry in the text of /proc/locks for the file on device
// `major`:`minor` with inode `inode`; nothing held when there is none.
LockHolder procLocksHolder(std::string_view table, unsigned major, unsigned minor,
                           std::uint64_t inode);

// Gives the heap's free pages back to the system. The allocator keeps freed memory for reuse,
// and after a burst of short-lived allocations (reading a long history at start-up) that can be
// megabytes the process does not need again. glibc: malloc_trim; elsewhere nothing.
void releaseFreeHeap();

}  // namespace bridge
