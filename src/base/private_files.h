#pragma once

// Private files: everything the bridge keeps is a JSON file readable and writable by its owner
// only, never reached through a symbolic link, and replaced atomically so that a crash leaves
// either the old or the new content.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace bridge {

// A private file that is not a regular file of its owner's alone (or is reached through a link).
inline constexpr char kFileRequiresMode0600[] = "file_requires_mode_0600";

// Reads the whole file at `path` into `out`. The file is opened without following a symbolic
// link and checked once open: anything but a regular file, or a file with any group or other
// permission bit, fails with "file_requires_mode_0600" (owner bits are not checked, so 0400
// passes). A missing file fails with an error for which `isNotFound` is true; other system
// failures are returned with their errno.
Error readPrivateText(const std::string& path, std::string& out);

// Reads the private file at `path` and decodes its JSON into `destination` (unknown keys
// ignored). Fields absent from the file keep the values `destination` already holds.
template <class T>
Error readPrivate(const std::string& path, T& destination) {
  std::string text;
  if (Error err = readPrivateText(path, text))
    return err;
  return json::decode(text, destination);
}

// A folder of the bridge's own, or its lock, that is reached through a symbolic link, is not of
// its kind, or can be written by group or others: another user could then put their own files in
// its place.
inline constexpr char kPrivatePathUnsafe[] = "private_path_unsafe";

// Checks a folder that holds only the bridge's files, without following a symbolic link: it
// must be a folder that neither group nor others can write to. A missing folder passes (a
// publish makes it with mode 0700). Fails with "private_path_unsafe: <dir> ..." saying what is
// wrong, or with the system's error when the folder cannot be examined.
Error checkPrivateDirectory(const std::string& dir);
// "private_path_unsafe: <path> can be written by group or others (mode 0777)" when `mode` lets
// group or others write, otherwise no error.
Error refuseSharedWrite(const std::string& path, unsigned mode);

// Creates `dir` and every missing directory above it with mode 0700.
Error makePrivateDirectories(const std::string& dir);

// True when `error` says the file (or a directory above it) does not exist.
bool isNotFound(const Error& error);

// True when a failed read of one file (readPrivateText or readPrivate, or the decoding of what
// was read) says something about that file alone: it is missing, refused (a link, not a regular
// file, shared with group or others, not readable by its owner), or its content does not decode.
// A pass that walks many such files goes around this one. Failures of the disk or the system
// (EIO, EMFILE, ENOMEM, ...) concern every file alike and are false.
bool concernsFileAlone(const Error& readError);

// How a finished temporary file is moved into place.
enum class Publish {
  kRename,    // replaces an existing file
  kHardLink,  // creates the file only if it does not exist yet; fails when it exists
};

// Atomically writes `bytes` to `path`: missing directories are created with mode 0700, the
// bytes go to a new `<base>.<random>.tmp` file (mode 0600) in the same directory, which is
// flushed to stable storage and then renamed or hard-linked onto `path`; the temporary name
// never survives the call. Last, the directory is flushed, and so is the parent of every
// directory the call created (up to the first that already existed), so that the new file
// cannot vanish with a directory whose own entry was never made durable.
//
// On any failure before the rename or link, `path` keeps its old content (or stays absent).
// If only the final directory flush fails, the error is returned although the new content is
// already in place: a caller that keeps a copy in memory must keep the new one. publishLanded
// tells the two apart.
Error publishPrivateBytes(const std::string& path, std::string_view bytes, Publish publish);

// Removes from `dir` (not below it) the temporary files that publishes left behind when the
// process died half-way (names "<base>.<16 hex digits>.tmp", with the given `base` only when one
// is given): regular files of this user's, last changed before `olderThan`, found without
// following a link. Newer ones may belong to a publish of another process (the notification
// pump) and stay; nothing else is touched. Returns how many were removed; a folder that does not
// exist has none.
Result<int> removeStaleTemporaries(const std::string& dir,
                                   std::chrono::system_clock::time_point olderThan,
                                   std::string_view base = {});

// True when the publish that returned `result` put its new content in place: it succeeded, or
// only the final directory flush failed.
bool publishLanded(const Error& result);

// The error of a publish whose content is in place but whose directory could not be flushed:
// `flushFailure` with its text unchanged, marked so that publishLanded is true for it.
Error unflushedPublish(Error flushFailure);

// A private file that grows by appending (the batch store's journal), kept open by its owner.
// It is opened without following a link and refused with "file_requires_mode_0600" when it is
// not a regular file of its owner's alone; a missing file is created with mode 0600 (missing
// directories with 0700) and its directory flushed, so that the name itself survives a crash.
class AppendFile {
 public:
  static Result<AppendFile> open(const std::string& path);

  AppendFile(AppendFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Writes all of `bytes` at the end of `file` and flushes the file to stable storage.
Error appendDurably(const AppendFile& file, std::string_view bytes);

// Cuts `file` to `length` bytes and flushes it to stable storage.
Error truncateDurably(const AppendFile& file, std::uint64_t length);

// Flushes the directory that holds `path` to stable storage.
Error flushPrivateDirectory(const std::string& path);

// Removes the file at `path` (a missing one is no error) and flushes its directory.
Error removePrivateFile(const std::string& path);

// Encodes `value` as indented JSON (no trailing newline) and publishes it as above. An encoding
// failure is returned before anything touches the disk.
Error publishPrivateJSON(const std::string& path, const json::Value& value, Publish publish);

// The same for a typed record, in the same bytes, written straight from its fields: the large
// files (the state file holds every task's outcome) are written without a value tree between.
template <class T>
Error publishPrivateJSON(const std::string& path, const T& record, Publish publish) {
  Result<std::string> encoded = json::writeTyped(record, /*indented=*/true);
  if (!encoded)
    return encoded.error();
  return publishPrivateBytes(path, *encoded, publish);
}

}  // namespace bridge
