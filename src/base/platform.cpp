/*
 * Wraps platform calls for the rest of the program: owning file descriptors, the per-user
 * configuration directory, the running executable's path, flushing to stable storage, complete
 * writes, dropping a pending SIGPIPE, finding who holds an exclusive file lock, and handing freed
 * heap back to the system. macOS and Linux-style systems take separate paths chosen at compile
 * time, the latter reading /proc, and failures come back as Error values built from errno.
 */
#include "base/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/sysmacros.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bridge {

// Closing the held descriptor before taking the other's keeps one owner per descriptor; the self
// check stops a self-move from closing the descriptor it would keep.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  close();
}

// A negative descriptor means nothing is held, so 0 is returned without calling close.
int FileDescriptor::close() {
  int fd = release();
  return fd < 0 ? 0 : ::close(fd);
}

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

Result<std::string> executablePath() {
#ifdef __APPLE__
  // The first call with size 0 only reports the needed size; the second fills the buffer, which is
  // cut at its NUL and then resolved by realpath into an absolute path without symlinks.
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) != 0)
    return Error("executable path unknown");
  path.resize(std::strlen(path.c_str()));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr)
    return Error::fromErrno("realpath " + path, errno);
  return std::string(resolved);
#else
  char buffer[PATH_MAX];
  // readlink adds no NUL; the returned length, not a terminator, sets the string's size.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0)
    return Error::fromErrno("readlink /proc/self/exe", errno);
  return std::string(buffer, static_cast<std::size_t>(n));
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
  // Falls back to fsync only when F_FULLFSYNC is unsupported; any other result is returned as is.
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
  // write may take only part of the bytes, so it loops over the rest; EINTR retries, and a
  // zero-byte write is reported as EIO so the loop cannot spin forever.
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
  // Only a SIGPIPE already pending is taken, and the zero timeout means sigtimedwait never waits.
  if (sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE))
    return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{};
  ::sigtimedwait(&set, nullptr, &zero);
#endif
}

// Example: with major 8, minor 1 and inode 1234, the line "1: FLOCK  ADVISORY  WRITE 42 08:01:1234
// 0 EOF" yields a holder with pid 42; a waiter's line has "->" where the type should be, so it is
// skipped.
LockHolder procLocksHolder(std::string_view table, unsigned major, unsigned minor,
                           std::uint64_t inode) {
  // A line: "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>", the
  // device numbers in hexadecimal; a waiter has "->" after the number.
  std::istringstream lines{std::string(table)};
  std::string text;
  while (std::getline(lines, text)) {
    std::istringstream words(text);
    std::string number, type, mode, access, file;
    std::int64_t pid = 0;
    if (!(words >> number >> type) || type != "FLOCK")
      continue;
    // A shared flock ("READ") is not the exclusive lock asked about.
    if (!(words >> mode >> access >> pid >> file) || access != "WRITE")
      continue;
    unsigned fileMajor = 0, fileMinor = 0;
    unsigned long long fileInode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &fileMajor, &fileMinor, &fileInode) != 3)
      continue;
    if (fileMajor == major && fileMinor == minor && fileInode == inode)
      return LockHolder{true, pid > 0 ? pid : 0};
  }
  return {};
}

Result<LockHolder> exclusiveLockHolder(const std::string& path) {
#ifdef __APPLE__
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file cannot be locked, so it has no holder.
    if (errno == ENOENT)
      return LockHolder{};
    return Error::fromErrno("open " + path, errno);
  }
  // F_GETLK asks whether a write lock on the whole file could be placed (l_len is zero from the
  // initialiser); the answer is F_UNLCK when nothing conflicts, else the holder's type and pid.
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  int rc = ::fcntl(fd, F_GETLK, &query);
  int savedErrno = errno;
  ::close(fd);
  if (rc != 0)
    return Error::fromErrno("fcntl " + path, savedErrno);
  if (query.l_type == F_UNLCK)
    return LockHolder{};
  return LockHolder{true, query.l_pid > 0 ? query.l_pid : 0};
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return LockHolder{};
    return Error::fromErrno("stat " + path, errno);
  }
  std::ifstream file("/proc/locks");
  if (!file)
    return Error::fromErrno("open /proc/locks", errno);
  std::stringstream table;
  table << file.rdbuf();
  // /proc/locks names files by device and inode, so the file is matched by those numbers from
  // stat.
  return procLocksHolder(table.str(), major(info.st_dev), minor(info.st_dev),
                         static_cast<std::uint64_t>(info.st_ino));
#endif
}

void releaseFreeHeap() {
#if defined(__GLIBC__)
  // malloc_trim(0) asks glibc to return free heap memory to the system; other builds do nothing.
  malloc_trim(0);
#endif
}

}  // namespace bridge
