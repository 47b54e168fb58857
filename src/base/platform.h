#pragma once

// The platform differences of files, kept in one place: where the per-user configuration lives
// and how a file's content is forced to stable storage.

#include <string>

#include "base/error.h"

namespace bridge {

// The per-user configuration directory. Linux and other Unix systems: $XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config. macOS: $HOME/Library/Application Support. Fails when
// the directory cannot be determined (no usable variable set).
Result<std::string> userConfigDir();

// Flushes the open file or directory `fd` to stable storage: fsync, or F_FULLFSYNC on macOS
// (where fsync only reaches the drive's cache). Returns 0 on success, else -1 with errno set.
int durableFlush(int fd);

}  // namespace bridge
