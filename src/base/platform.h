#pragma once

// The platform differences of files, kept in one place: where the per-user configuration lives,
// how a file's content is written and forced to stable storage, and how a broken pipe is kept
// from raising a signal.

#include <string>
#include <string_view>

#include "base/error.h"

namespace bridge {

// The per-user configuration directory. Linux and other Unix systems: $XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config. macOS: $HOME/Library/Application Support. Fails when
// the directory cannot be determined (no usable variable set).
Result<std::string> userConfigDir();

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

}  // namespace bridge
