#pragma once

// What a batch store journal record removes (see storage/journal.h for the record format): the
// changes text of a record is the store's content holding only the changed entries; the
// removals text names the keys one change removed from each map.

#include <string>
#include <vector>

#include "base/json.h"

namespace bridge::batches {

// The keys one change removed from each map.
struct JournalRemovals {
  std::vector<std::string> batches;
  std::vector<std::string> tasks;
  std::vector<std::string> latest;

  bool empty() const { return batches.empty() && tasks.empty() && latest.empty(); }
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("batches", self.batches, json::kOmitEmpty);
    v("tasks", self.tasks, json::kOmitEmpty);
    v("latest", self.latest, json::kOmitEmpty);
  }
};

}  // namespace bridge::batches
