#pragma once

#include <string>

#include "base/error.h"

namespace bridge::storage {

// The exclusive advisory lock on `<config>.lock` that keeps two long-running commands apart.
// Released (unlocked, then closed) when the object goes away.
class LockFile {
 public:
  // Whether the lock file may be reached through a symbolic link.
  enum class Links { kFollow, kRefuse };

  // Takes the lock without waiting; `heldCode` is the error when another process holds it.
  // With Links::kRefuse the path is opened without following a symbolic link (so a dangling
  // link never makes the bridge create the file it points to), and the opened file must be a
  // regular file that neither group nor others can write; otherwise the error is
  // "private_path_unsafe: <path> ..." and no lock is taken.
  static Result<LockFile> acquire(const std::string& path, const char* heldCode,
                                  Links links = Links::kFollow);

  // True while `path`, not followed through a link, still names the file this object locks. A
  // lock file removed or replaced since it was taken no longer keeps out a process that opens
  // the path anew.
  bool stillAt(const std::string& path) const;

  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;
  ~LockFile();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace bridge::storage
