#pragma once

// The desktop resolution channel. When the desktop client starts `bridge run --desktop-control`
// it hands over a bidirectional stream as descriptor 3. Over it the client asks the running
// bridge, one JSON line at a time, to settle an uncertain outcome ("ack" or "fail" after the user
// looked at the agent's conversation), to delete a relationship whose binding the user revoked,
// or to wake the website review worker:
//
//   {"request":"r1","task":"T1","action":"ack"}      answered {"error":"","request":"r1"}
//   {"request":"w","task":"browser-review","action":"review-wake"}      not answered
//
// The server never touches the batch store or the state file itself: it hands every valid
// request to the batch executor through an unbuffered queue and writes the executor's answer
// back, so that those files only ever change on the executor's thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/wake.h"

namespace bridge::desktop {

// A request line longer than this (its "\n" included) ends the server.
inline constexpr std::size_t kResolutionLineLimit = 64 * 1024;
// How long a request waits for the executor to take it.
inline constexpr std::chrono::seconds kResolutionHandover{20};

// A one-place channel on which the executor answers one request.
class ResolutionAnswer {
 public:
  // Never blocks; only the first answer counts.
  void send(Error result);
  // Waits for the answer; nullopt when `ctx` ended first.
  std::optional<Error> wait(const Context& ctx, Clock& clock = systemClock());

 private:
  std::mutex mu_;
  std::optional<Error> value_;
  WakeSignal ready_;
};

// One request of the channel.
struct ResolutionRequest {
  std::string request;  // the caller's id, echoed in the reply
  std::string task;     // a task id, or the binding id for "delete-relationship"
  std::string action;   // "ack", "fail", "delete-relationship" or "review-wake"
  // Where the executor answers; shared so that an answer to a server that stopped waiting is
  // simply dropped.
  std::shared_ptr<ResolutionAnswer> answer = std::make_shared<ResolutionAnswer>();

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("request", self.request);
    v("task", self.task);
    v("action", self.action);
  }
};

// The unbuffered queue from the server to the executor: a request is handed over only when the
// executor takes it.
class ResolutionQueue {
 public:
  // Raised whenever a request is offered; the executor waits on it beside its other sources and
  // then calls tryTake (the offer may have been withdrawn meanwhile).
  WakeSignal offered;

  enum class Handover { kTaken, kTimedOut, kCancelled };
  // Offers `request` and waits until the executor takes it, `limit` passes, or `ctx` ends. An
  // offer that was not taken is withdrawn before this returns.
  Handover put(const Context& ctx, ResolutionRequest request,
               std::chrono::system_clock::duration limit, Clock& clock = systemClock());

  // The offered request, if one is waiting; never blocks.
  std::optional<ResolutionRequest> tryTake();

 private:
  std::mutex mu_;
  std::optional<ResolutionRequest> slot_;
  WakeSignal taken_;
};

// True for the request and task identifiers the channel accepts: ^[A-Za-z0-9_-]{1,128}$.
bool resolutionIdentifier(std::string_view text);

// The reply line for a request: {"error":...,"request":...} and a newline.
std::string resolutionReply(std::string_view request, std::string_view error);

// Serves the channel on `fd` until the stream ends or fails, a line is malformed or too long, a
// request id is invalid, a reply cannot be written, or `ctx` ends. `reviewWake` runs for a
// review-wake request and must not block. Writing to a peer that has gone away ends the server,
// never the process. The descriptor is not closed.
void serveResolutions(const Context& ctx, int fd, ResolutionQueue& queue,
                      const std::function<void()>& reviewWake, Clock& clock = systemClock());

}  // namespace bridge::desktop
