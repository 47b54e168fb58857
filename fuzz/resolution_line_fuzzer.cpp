// The desktop resolution channel's lines. The input is what the desktop client writes on the
// channel; a stand-in for the executor takes every request it is offered and answers it. Every
// reply is one JSON line naming a valid request id and an error the channel may give, there is
// never more than one reply per line read, and the server returns once the stream ends.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/wake.h"
#include "desktop/resolution.h"
#include "fuzz_support.h"
#include "storage/state_file.h"

namespace {

using bridge::fuzz::check;

void checkReply(std::string_view line) {
  bridge::Result<bridge::json::Value> reply = bridge::json::parse(line);
  check(reply.ok() && reply->isObject(), "a reply is a JSON object");
  const bridge::json::Value* request = reply->find("request");
  const bridge::json::Value* error = reply->find("error");
  check(request && request->isString() && bridge::desktop::resolutionIdentifier(request->text()),
        "a reply names a valid request id");
  check(error && error->isString(), "a reply carries an error text");
  const std::string& e = error->text();
  check(e.empty() || e == "invalid_resolution" || e == "resolution_receiver_busy" ||
            e == bridge::storage::kNoUncertainTask || e == "resolution_write_failed",
        "a reply's error is one the channel gives");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = bridge::fuzz::asText(data, size);
  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair opens");

  bridge::Context ctx = bridge::Context::background().withCancel();
  bridge::desktop::ResolutionQueue queue;
  std::atomic<int> wakes{0};

  // The desktop client: writes the input, ends its side, and reads every reply.
  std::string replies;
  std::jthread client([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::send(ends[1], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0)
        break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(ends[1], SHUT_WR);
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(ends[1], chunk, sizeof chunk);
      if (n <= 0)
        break;
      replies.append(chunk, static_cast<std::size_t>(n));
    }
  });
  // The executor: answers "ack" requests with success and the rest with "no uncertain task".
  std::jthread executor([&] {
    for (;;) {
      bridge::WaitOutcome woke = bridge::waitFor(
          ctx, bridge::systemClock(), std::chrono::system_clock::now() + std::chrono::hours(1),
          {&queue.offered});
      if (woke.reason == bridge::WakeReason::kDone)
        return;
      while (std::optional<bridge::desktop::ResolutionRequest> request = queue.tryTake()) {
        request->answer->send(request->action == "ack"
                                  ? bridge::Error()
                                  : bridge::Error(bridge::storage::kNoUncertainTask));
      }
    }
  });

  bridge::desktop::serveResolutions(ctx, ends[0], queue, [&] { ++wakes; });
  ::shutdown(ends[0], SHUT_RDWR);
  client.join();
  ctx.cancel();
  executor.join();
  ::close(ends[0]);
  ::close(ends[1]);

  const std::size_t lines =
      static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
  std::size_t answered = 0;
  std::string_view rest = replies;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    check(end != std::string_view::npos, "every reply ends with a newline");
    checkReply(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    ++answered;
  }
  check(answered + static_cast<std::size_t>(wakes.load()) <= lines,
        "at most one reply or wake per line");
  return 0;
}
