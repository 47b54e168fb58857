#pragma once

// Test set-up of the state file's content: what the bridge would have found on disk, put in
// place in memory without writing.

#include <utility>

#include "storage/state_file.h"

namespace bridge::testing {

template <class Edit>
void editState(storage::StateFile& state, Edit&& edit) {
  storage::Disk content = state.disk();
  std::forward<Edit>(edit)(content);
  state.reset(std::move(content));
}

}  // namespace bridge::testing
