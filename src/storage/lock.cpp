#include "storage/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace bridge::storage {

Result<LockFile> LockFile::acquire(const std::string& path, const char* heldCode, Links links) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0)
    return Error::fromErrno("open " + path, errno);
  LockFile lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Error(heldCode);
    return Error::fromErrno("flock " + path, errno);
  }
  return lock;
}

LockFile::~LockFile() {
  if (fd_ < 0)
    return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace bridge::storage
