#pragma once

// The original sender of a task: the person who asked for the artifact in the first place,
// recorded by the desktop client in the artifact binding. An agent that finishes work on a
// handoff is told to notify exactly that person through the same channel, or, when no sender
// can be trusted, that the sender is unknown and must not be guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "protocol/records.h"
#include "storage/config.h"
#include "storage/layout.h"

namespace bridge::intake {

// `original_sender` of a binding payload.
struct OriginalSender {
  std::int64_t version = 0;  // only 1 is accepted
  std::string channel;
  std::string accountId;  // the bridge-side account on the channel, when it has several
  std::string senderId;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("version", self.version);
    v("channel", self.channel);
    v("account_id", self.accountId, json::kOmitEmpty);
    v("sender_id", self.senderId);
  }
  friend bool operator==(const OriginalSender&, const OriginalSender&) = default;
};

struct TaskSource {
  std::optional<OriginalSender> sender;  // only with a confirmed source and a valid record
  bool confirmed = false;                // the binding is this task's, on this device
};

// Reads the task's binding and confirms that it is the verified binding of this task's object,
// session, agent and origin on this device; with a valid sender record (version 1, valid
// identifiers) the sender comes along. Any read failure or mismatch: not confirmed, no sender.
TaskSource confirmedTaskSource(const storage::Config& cfg, const storage::StorageLayout& layout,
                               const protocol::Task& task);

// The sender of confirmedTaskSource, whatever the flag.
std::optional<OriginalSender> originalTaskSender(const storage::Config& cfg,
                                                 const storage::StorageLayout& layout,
                                                 const protocol::Task& task);

// The instruction that tells the agent whom to notify (or that nobody is known).
std::string senderReplyInstruction(const std::optional<OriginalSender>& sender);

// True for a stored identifier usable as it is: valid UTF-8, not empty, at most 1024 bytes and
// 256 code points, no surrounding Unicode white space, no control character (C0, DEL, C1) and
// no format character (general category Cf).
bool validSenderID(std::string_view text);

}  // namespace bridge::intake
