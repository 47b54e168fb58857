#pragma once

// Result recovery: settles the results of delivered handoffs. It applies the user's resolution
// of an uncertain outcome, confirms each settled result, writes it into the received history and
// marks the held task finished in the batch store; a codex run that stopped to wait for the user
// goes back to observation; and the batches that certainly never reached the agent get their
// closing reply receipt. It makes no request to the collaboration service.
//
// It runs after every completion and resolution and on every pass of the executor (as often as
// every 5 seconds), so it copies nothing of a long history: the store is read in place, and
// only the results still to be settled (and their tasks) are copied; history entries already
// attached in this process are not read again; and whatever a call settles is published with
// one write of the state file and one of the store.

#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "worker/bridge.h"

namespace bridge::delivery {

// What result recovery remembers from one call to the next within the process, and never
// stores. The executor keeps one for as long as it runs and hands it to every call.
struct RecoveryMemo {
  // Held tasks handed over by the batch store whose received history entry is still to be
  // stored or made to name its batch. Once done, neither ever changes again, so a task leaves
  // this list for good.
  std::vector<std::string> historyUnseen;
  // Results that recovery must look at again: those not yet settled for good when it last
  // looked, and those changed since.
  std::set<std::string> unsettledResults;
  // Tasks whose results say they certainly never reached the agent, and whose batch has not yet
  // been given its closing receipt.
  std::set<std::string> undeliveredUnclosed;
  // Batches given their closing receipt (see replies::closeUndeliveredReplies).
  std::set<std::string> closedBatches;
};

// Fails with "execution_outcome_unknown" for an unresolved "uncertain" result when artifact
// bindings are off; every other error (history, state file, store) is returned at once, leaving
// the results walked so far settled and the rest for the next call. A resolution it applies is
// stamped with `clock`'s time. `memo` carries what earlier calls learnt.
Error recoverHandoffResults(Bridge& bridge, RecoveryMemo& memo, Clock& clock = systemClock());

}  // namespace bridge::delivery
