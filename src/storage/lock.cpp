#include "storage/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/private_files.h"

namespace bridge::storage {

Result<LockFile> LockFile::acquire(const std::string& path, const char* heldCode, Links links) {
  const bool refuse = links == Links::kRefuse;
  // O_NONBLOCK keeps the open of a FIFO put in the lock's place from waiting; it is refused below.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (refuse ? O_NOFOLLOW | O_NONBLOCK : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (refuse && errno == ELOOP)
      return Error(std::string(kPrivatePathUnsafe) + ": " + path + " is a symbolic link");
    return Error::fromErrno("open " + path, errno);
  }
  LockFile lock(fd);
  if (refuse) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return Error::fromErrno("stat " + path, errno);
    if (!S_ISREG(st.st_mode))
      return Error(std::string(kPrivatePathUnsafe) + ": " + path + " is not a regular file");
    if (Error err = refuseSharedWrite(path, st.st_mode))
      return err;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Error(heldCode);
    return Error::fromErrno("flock " + path, errno);
  }
  return lock;
}

bool LockFile::stillAt(const std::string& path) const {
  struct stat held {};
  struct stat named {};
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

LockFile::~LockFile() {
  if (fd_ < 0)
    return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace bridge::storage
