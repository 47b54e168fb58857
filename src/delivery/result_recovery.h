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

#include "base/clock.h"
#include "base/error.h"
#include "worker/bridge.h"

namespace bridge::delivery {

// Fails with "execution_outcome_unknown" for an unresolved "uncertain" result when artifact
// bindings are off; every other error (history, state file, store) is returned at once, leaving
// the results walked so far settled and the rest for the next call. A resolution it applies is
// stamped with `clock`'s time.
Error recoverHandoffResults(Bridge& bridge, Clock& clock = systemClock());

}  // namespace bridge::delivery
