// The push channel's text messages, and the ticket answer that opens the channel. The first byte
// picks which: even, the rest is a message handled as the connection handles it (waking the
// hub, now or at its notBefore, or announcing new signals); odd, the rest is a ticket answer,
// read, written back and turned into the endpoint and the renewal time. Nothing may crash, and
// a delayed wake is never set outside the 30 seconds after the hub's clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "fuzz_support.h"
#include "push/hub.h"
#include "push/push.h"

namespace {

using bridge::fuzz::check;

constexpr std::int64_t kNow = 1'700'000'000;

struct World {
  bridge::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  bridge::storage::Config cfg;
  bridge::service::ServiceClient service{cfg, nullptr};
  bridge::service::RunControl run;
  std::shared_ptr<bridge::push::PushHub> hub = std::make_shared<bridge::push::PushHub>(clock);
  bridge::push::PushWorker worker{service, run, hub};
  bridge::push::PushTicket ticket;

  World() { ticket.signalPushVersion = 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0)
    return 0;
  std::string_view rest = bridge::fuzz::asText(data + 1, size - 1);

  if ((data[0] & 1) == 0) {
    bridge::push::handlePushMessage(world.worker, world.ticket, rest);
    const std::int64_t at = world.hub->delayedAt();
    check(at == 0 || (at > kNow && at <= kNow + bridge::push::PushHub::kLongestDelaySeconds),
          "a delayed wake lies within the next 30 seconds");
    world.hub->tasks.take();
    world.hub->reviews.take();
    return 0;
  }

  bridge::push::PushTicket ticket;
  if (bridge::json::decode(rest, ticket))
    return 0;
  bridge::fuzz::checkRoundTrip(ticket);
  bridge::Result<std::string> endpoint = bridge::push::pushEndpoint(ticket.url);
  (void)endpoint;
  bridge::Result<std::int64_t> renewal =
      bridge::push::pushRenewalTime(ticket.connectionExpiresAt, kNow * 1000, 30);
  if (renewal)
    check(*renewal > kNow * 1000 && *renewal <= kNow * 1000 + 3600 * 1000,
          "a renewal lies within the next hour");
  return 0;
}
