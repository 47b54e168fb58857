/*
 * Writes, reads, appends to and removes owner-only files, and cleans up the temporaries that
 * publishes leave behind. A publish creates missing 0700 directories and records each one it made.
 * It writes a fresh O_EXCL temporary beside the target and flushes it, then renames or hard-links
 * it into place. Last it flushes the target's directory and the parent of each directory it made.
 * Reads and AppendFile::open refuse links and anything not a regular owner-only file, and they
 * check the open descriptor with fstat, not the name. When the content lands but a directory flush
 * fails, the error carries a ContentInPlace marker, which publishLanded tests for.
 */
#include "base/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/platform.h"
#include "base/text.h"

namespace bridge {

namespace {

// Removes a file name on every way out unless dismissed.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  // Clearing the name is what disarms the destructor, since an empty path is never unlinked.
  void dismiss() { path_.clear(); }

 private:
  std::string path_;
};

// Trailing slashes before the last name are dropped. For example "a/b/c" gives "a/b", "a//b" gives
// "a", "file" gives "." and "/file" gives "/".
std::string directoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  std::size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos)
    return "/";
  return path.substr(0, end + 1);
}

std::string baseOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p with mode 0700 for every directory it creates. Each directory this call made is
// appended to `created` (when given), outermost first.
Error makeDirectories(const std::string& dir, std::vector<std::string>* created = nullptr) {
  // stat follows links, so a link to a directory counts as existing. An existing entry that is not
  // a directory fails with ENOTDIR.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return Error::fromErrno("mkdir " + dir, ENOTDIR);
  }
  // Only a missing entry goes on to be created; any other stat failure, such as EACCES, is
  // returned as is.
  if (errno != ENOENT)
    return Error::fromErrno("stat " + dir, errno);
  std::string parent = directoryOf(dir);
  // Recursion stops at a directory that exists, or at a path that is its own parent ("/" or ".").
  // With only "a" present, "a/b/c" makes "a/b" and then "a/b/c", so `created` is filled outermost
  // first.
  if (parent != dir) {
    if (Error err = makeDirectories(parent, created))
      return err;
  }
  // The umask can only clear bits, so a new directory is never opened wider than 0700.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int saved = errno;
    // Another process may have made it in between.
    if (saved == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return {};
    return Error::fromErrno("mkdir " + dir, saved);
  }
  // Only directories this call made are recorded. One that lost the EEXIST race belongs to another
  // process, and its parent is not flushed here.
  if (created)
    created->push_back(dir);
  return {};
}

// Creates the temporary file beside `path`; on success `tempPath` names it.
Result<int> createTemporary(const std::string& dir, const std::string& base,
                            std::string& tempPath) {
  // Each attempt draws a new random part. Only EEXIST leads to another try, and after ten
  // collisions the call fails with EEXIST.
  for (int attempt = 0; attempt < 10; ++attempt) {
    Result<std::string> random = randomHex(8);
    if (!random)
      return random.error();
    // removeStaleTemporaries recognises these names by a part of 16 lower-case hex digits, so the
    // two functions must agree on the form.
    std::string candidate = dir + "/" + base + "." + *random + ".tmp";
    // O_EXCL with O_NOFOLLOW never opens an existing name and never follows a link planted at the
    // candidate name, so the file is always new and has mode 0600.
    int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      tempPath = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST)
      return Error::fromErrno("open " + candidate, errno);
  }
  return Error::fromErrno("open " + dir + "/" + base + ".*.tmp", EEXIST);
}

Error flushDirectory(const std::string& dir) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0)
    return Error::fromErrno("open " + dir, errno);
  // The wrapper closes the descriptor on both returns. errno is read for the error before the
  // destructor's close can change it.
  FileDescriptor fd(raw);
  if (durableFlush(fd.get()) != 0)
    return Error::fromErrno("sync " + dir, errno);
  return {};
}

}  // namespace

// The open refuses a link, and fstat on the descriptor then checks the very file that gets read,
// so a rename in between cannot swap it.
Error readPrivateText(const std::string& path, std::string& out) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused below anyway.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ELOOP)
      return Error(kFileRequiresMode0600);  // the name is a symbolic link
    return Error::fromErrno("open " + path, errno);
  }
  FileDescriptor fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Error::fromErrno("stat " + path, errno);
  // Any group or other bit fails: 0640 has 040 and is refused. Owner bits are not examined, so
  // 0700 and 0400 both pass.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0)
    return Error(kFileRequiresMode0600);

  std::string text;
  // The size only reserves space. Reading goes on until read returns 0, and EINTR is retried.
  if (st.st_size > 0)
    text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Error::fromErrno("read " + path, errno);
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // `out` is assigned only on success; on every failure it keeps what it held.
  out = std::move(text);
  return {};
}

Error checkPrivateDirectory(const std::string& dir) {
  struct stat st {};
  // lstat is used so that a link is seen as a link rather than as its target.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return {};
    return Error::fromErrno("stat " + dir, errno);
  }
  if (S_ISLNK(st.st_mode))
    return Error(std::string(kPrivatePathUnsafe) + ": " + dir + " is a symbolic link");
  if (!S_ISDIR(st.st_mode))
    return Error(std::string(kPrivatePathUnsafe) + ": " + dir + " is not a folder");
  return refuseSharedWrite(dir, st.st_mode);
}

Error refuseSharedWrite(const std::string& path, unsigned mode) {
  // 0022 is the group and other write bits: 0755 passes, while 0775 fails with "(mode 0775)".
  if ((mode & 0022) == 0)
    return {};
  char octal[8];
  // mode & 07777 has at most four octal digits, so it fits the buffer together with the
  // terminating nul.
  std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
  return Error(std::string(kPrivatePathUnsafe) + ": " + path +
               " can be written by group or others (mode " + octal + ")");
}

Error makePrivateDirectories(const std::string& dir) {
  // No `created` list is passed, so unlike a publish this flushes nothing.
  return makeDirectories(dir);
}

namespace {

// "<base>.<16 lower-case hex digits>.tmp", as createTemporary names them (any base when `base`
// is empty).
bool temporaryName(std::string_view name, std::string_view base) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kRandom = 16;
  // The minimum length, 16 + 4 + 2 = 22, leaves room for the dot and a base of at least one
  // character.
  if (!name.ends_with(kSuffix) || name.size() < kRandom + kSuffix.size() + 2)
    return false;
  // The dot is found by counting from the end, so a base may itself contain dots. For
  // "state.json.0123456789abcdef.tmp" (31 characters) the dot is at 31 - 4 - 16 - 1 = 10, and the
  // base is "state.json".
  const std::size_t dot = name.size() - kSuffix.size() - kRandom - 1;
  if (!base.empty() && name.substr(0, dot) != base)
    return false;
  return name[dot] == '.' && hexDigits(name.substr(dot + 1, kRandom), kRandom, HexCase::kLower);
}

}  // namespace

Result<int> removeStaleTemporaries(const std::string& dir,
                                   std::chrono::system_clock::time_point olderThan,
                                   std::string_view base) {
  // closedir is called through the handle on every way out.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) {
    if (errno == ENOENT)
      return 0;
    return Error::fromErrno("open " + dir, errno);
  }
  // st_mtime is compared in whole seconds, so a file last changed in the same second as
  // `olderThan` is kept.
  const auto limit = std::chrono::system_clock::to_time_t(olderThan);
  int removed = 0;
  while (const dirent* entry = ::readdir(handle.get())) {
    if (!temporaryName(entry->d_name, base))
      continue;
    const std::string path = dir + "/" + entry->d_name;
    struct stat st {};
    // lstat skips links named like temporaries. Files that are not regular, that belong to another
    // user, or that are not older than the limit stay too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_mtime >= limit)
      continue;
    // A failed unlink is neither counted nor reported; the scan goes on.
    if (::unlink(path.c_str()) == 0)
      ++removed;
  }
  return removed;
}

bool isNotFound(const Error& error) {
  return error.failed() && error.sysErrno() == ENOENT;
}

bool concernsFileAlone(const Error& readError) {
  if (!readError.failed())
    return false;
  if (readError.code() == kFileRequiresMode0600)
    return true;
  // A folder on the way that is not one (ENOTDIR) fails every file below it alike.
  switch (readError.sysErrno()) {
    case 0:  // the content did not decode
    case ENOENT:
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
      return true;
    default:
      return false;
  }
}

Error publishPrivateBytes(const std::string& path, std::string_view bytes, Publish publish) {
  std::string dir = directoryOf(path);
  // This list feeds the parent flushes at the end of the publish.
  std::vector<std::string> madeFolders;
  if (Error err = makeDirectories(dir, &madeFolders))
    return err;

  std::string tempPath;
  Result<int> created = createTemporary(dir, baseOf(path), tempPath);
  if (!created)
    return created.error();
  // The guard is armed before anything else can fail, so every early return below unlinks the
  // temporary. `fd` is declared after it and so destroyed first, which closes the file before its
  // name is removed.
  RemoveOnExit removeTemp(tempPath);
  FileDescriptor fd(*created);

  Error writeError = writeAll(fd.get(), bytes, tempPath);
  // The content is flushed before it gets the target's name, so the name never points at content
  // that is not on disk yet.
  if (!writeError && durableFlush(fd.get()) != 0)
    writeError = Error::fromErrno("sync " + tempPath, errno);
  // The file is closed even after a failed write. A write or flush error is reported ahead of a
  // close error.
  int closed = fd.close();
  if (writeError)
    return writeError;
  if (closed != 0)
    return Error::fromErrno("close " + tempPath, errno);

  if (publish == Publish::kRename) {
    // rename replaces whatever `path` names, a symbolic link included, without writing through it.
    if (::rename(tempPath.c_str(), path.c_str()) != 0)
      return Error::fromErrno("rename " + tempPath + " " + path, errno);
    removeTemp.dismiss();  // the name is gone; nothing may be removed in its place
  } else {
    // link fails with EEXIST when `path` exists, so kHardLink never overwrites.
    if (::link(tempPath.c_str(), path.c_str()) != 0)
      return Error::fromErrno("link " + tempPath + " " + path, errno);
    // The content stays under `path`; drop the temporary name before the directory flush so
    // that the flush covers its removal too.
    ::unlink(tempPath.c_str());
    removeTemp.dismiss();
  }
  // From here on the new content is in place, so each flush failure is marked with
  // unflushedPublish.
  if (Error err = flushDirectory(dir))
    return unflushedPublish(std::move(err));
  // A directory made for this file is itself only an entry in its parent until that parent is
  // flushed: without it, a power loss could take the new directory, and the file in it, away.
  // Each created directory's parent is flushed, innermost first, up to the first that existed.
  for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it) {
    if (Error err = flushDirectory(directoryOf(*it)))
      return unflushedPublish(std::move(err));
  }
  return {};
}

namespace {

// Carried by the error of a publish whose content landed.
struct ContentInPlace : ErrorData {};

}  // namespace

bool publishLanded(const Error& result) {
  return result.ok() || result.data<ContentInPlace>() != nullptr;
}

Error unflushedPublish(Error flushFailure) {
  // The text is copied out first because flushFailure is moved into the same call.
  std::string text = flushFailure.text();
  return Error::withData(std::move(text), std::make_shared<ContentInPlace>(),
                         std::move(flushFailure));
}

Result<AppendFile> AppendFile::open(const std::string& path) {
  const std::string dir = directoryOf(path);
  if (Error err = makeDirectories(dir))
    return err;
  // The exclusive create tells whether this call made the name, which decides the directory flush
  // below.
  bool created = true;
  int raw =
      ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0 && errno == EEXIST) {
    created = false;
    // O_NONBLOCK keeps a FIFO at this name from holding up the open. If the file vanished between
    // the two opens, the ENOENT of this open is returned.
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }
  if (raw < 0) {
    if (errno == ELOOP)
      return Error(kFileRequiresMode0600);  // the name is a symbolic link
    return Error::fromErrno("open " + path, errno);
  }
  // The descriptor is owned before fstat, so each refusal below closes it.
  AppendFile file(raw, path);
  struct stat st {};
  if (::fstat(raw, &st) != 0)
    return Error::fromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0)
    return Error(kFileRequiresMode0600);
  // Only a newly made name needs its directory entry made durable.
  if (created) {
    if (Error err = flushDirectory(dir))
      return err;
  }
  return file;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before the other's is taken; the self-check keeps a
    // self-move from closing its own descriptor.
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

Error appendDurably(const AppendFile& file, std::string_view bytes) {
  // O_APPEND places every write at the end of the file. A failed write returns before the flush.
  if (Error err = writeAll(file.fd(), bytes, file.path()))
    return err;
  if (durableFlush(file.fd()) != 0)
    return Error::fromErrno("sync " + file.path(), errno);
  return {};
}

Error truncateDurably(const AppendFile& file, std::uint64_t length) {
  int rc;
  // ftruncate is retried on EINTR; the length is cast to off_t.
  do {
    rc = ::ftruncate(file.fd(), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return Error::fromErrno("truncate " + file.path(), errno);
  if (durableFlush(file.fd()) != 0)
    return Error::fromErrno("sync " + file.path(), errno);
  return {};
}

Error flushPrivateDirectory(const std::string& path) {
  return flushDirectory(directoryOf(path));
}

Error removePrivateFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // A missing file is neither an error nor a reason to flush the directory.
    if (errno == ENOENT)
      return {};
    return Error::fromErrno("remove " + path, errno);
  }
  return flushDirectory(directoryOf(path));
}

Error publishPrivateJSON(const std::string& path, const json::Value& value, Publish publish) {
  // Encoding happens first, so an unencodable value creates no directories or temporaries.
  Result<std::string> encoded = json::writeIndented(value);
  if (!encoded)
    return encoded.error();
  return publishPrivateBytes(path, *encoded, publish);
}

}  // namespace bridge
