#include "storage/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/platform.h"
#include "base/private_files.h"

namespace bridge::storage {

namespace {

// Writes the bytes of a version-0 state file to `path`, created or truncated, mode 0600. The
// name is never followed as a symbolic link, and anything but a regular file there is refused
// (O_NONBLOCK keeps a FIFO from blocking the open).
Error writeBackup(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
  if (fd < 0)
    return Error::fromErrno("open " + path, errno);
  Error err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = Error::fromErrno("stat " + path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error(kFileRequiresMode0600);
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    // An older backup with wider permissions must not keep them for the new content.
    err = Error::fromErrno("chmod " + path, errno);
  }
  if (!err)
    err = writeAll(fd, bytes, path);
  if (!err && durableFlush(fd) != 0)
    err = Error::fromErrno("sync " + path, errno);
  if (::close(fd) != 0 && !err)
    err = Error::fromErrno("close " + path, errno);
  // The directory is not flushed here: the backup sits beside the state file, and the next
  // save of the state flushes that directory before the version-0 file is gone. A crash before
  // that leaves the version-0 file, and the next start makes the backup again.
  return err;
}

// Reads and decodes `path`; `text` keeps the bytes that were decoded. A missing file gives a
// fresh state.
Error decodeState(const std::string& path, std::string& text, Disk& loaded) {
  if (Error err = readPrivateText(path, text)) {
    if (isNotFound(err)) {
      loaded = Disk{};
      return {};
    }
    return err;
  }
  // Preset to version 1: a file without the key is version 1. A file that does not decode is
  // named with its path: the decoder's words alone ("json: ...") would not say which file.
  if (Error err = json::decode(text, loaded))
    return Error::wrap(path + ": " + err.text(), err);
  if (loaded.version > 1 || loaded.version < 0)
    return Error(kUnsupportedDataVersion);
  return {};
}

}  // namespace

Error loadState(const std::string& configPath, Disk& state) {
  const std::string path = configPath + ".state";
  std::string text;
  Disk loaded;
  if (Error err = decodeState(path, text, loaded))
    return err;
  if (loaded.version == 0) {
    // The same bytes that were decoded are kept, so the backup is exactly the file read.
    if (Error err = writeBackup(path + ".v0.backup", text))
      return err;
    loaded.version = 1;
  }
  state = std::move(loaded);
  return {};
}

Error readState(const std::string& configPath, Disk& state) {
  std::string text;
  Disk loaded;
  if (Error err = decodeState(configPath + ".state", text, loaded))
    return err;
  loaded.version = 1;
  state = std::move(loaded);
  return {};
}

Error saveState(const std::string& statePath, const Disk& state) {
  return publishPrivateJSON(statePath, state, Publish::kRename);
}

Error StateFile::update(const Mutation& mutation) {
  Disk next = disk_;
  if (Error err = mutation(next))
    return err;
  Error err = saveState(path_, next);
  if (publishLanded(err))
    disk_ = std::move(next);
  return err;
}

}  // namespace bridge::storage
