/*
 * Runs one notification action, named by the first argument, on an input record decoded from an
 * environment variable. runNotifications bounds the whole action by a 25-second context that
 * SIGINT or SIGTERM can also cancel. act builds one HTTP channel from the input's credentials and
 * dispatches to the pump, test, query or resolve path. Pump and resolve hold the notification lock
 * on the input's folder while they work on the journal. Any error from act is passed through
 * notificationError before it is returned; a success prints one JSON line.
 */
#include "cli/notifications.h"

#include <chrono>
#include <cstdlib>

#include "base/clock.h"
#include "base/context.h"
#include "base/http.h"
#include "cli/input_end.h"
#include "cli/json_output.h"
#include "notify/delivery.h"
#include "notify/event_journal.h"
#include "notify/pump.h"
#include "notify/queries.h"
#include "protocol/keys.h"
#include "storage/skipped_entries.h"

namespace bridge::cli {

namespace {

constexpr char kInputVariable[] = "PIVREX_NOTIFICATION_INPUT";
constexpr char kInvalidAction[] = "invalid_notification_action";
constexpr char kPumpInterrupted[] = "notification_pump_interrupted";
constexpr std::chrono::seconds kCommandLimit{25};

Result<notify::NotificationCommand> readInput() {
  const char* text = std::getenv(kInputVariable);
  notify::NotificationCommand input;
  // A missing variable and a record that fails to decode give the same error.
  if (!text || json::decode(text, input))
    return Error(notify::kInvalidInput);
  return input;
}

Error pump(const Context& ctx, const notify::NotificationCommand& input,
           const notify::NotificationChannel& channel) {
  // The drain context hangs off background, not ctx: closing standard input only asks the pump to
  // start nothing new, while ctx still carries the time limit and the signals.
  Context drain = Context::background().withCancel();
  CancelAtInputEnd watcher(drain);
  notify::SendOperation send = [&](const Context& sendCtx, const notify::NotificationTarget& target,
                                   std::string_view text, std::string_view key) {
    return notify::sendNotification(sendCtx, channel, target, text, key);
  };
  // Only for the once-a-minute rule of its lines: the pump's run is short and keeps no list.
  storage::SkippedEntries skipped;
  Error err = notify::withNotificationLock(input.dir, [&] {
    return notify::pumpNotifications(ctx, drain, input.dir, send, systemClock(), skipped);
  });
  // The pump stops without an error when its context ends. At the time limit that is a run
  // done (the desktop client starts the next one); after SIGINT or SIGTERM, the only other
  // way the context ends here, the caller must hear that the run was cut short.
  if (!err && ctx.err().wraps(contextCanceled()))
    return Error(kPumpInterrupted);
  return err;
}

Error connectionTest(const Context& ctx, const notify::NotificationCommand& input,
                     const notify::NotificationChannel& channel) {
  std::string text =
      input.target.locale == notify::kLocaleChinese ? "Pivrex 连接测试" : "Pivrex connection test";
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The key is the first 32 characters of the hash of the current time in nanoseconds, so each
  // test message gets a fresh key.
  std::string key = protocol::Hash(std::to_string(nanos.count())).substr(0, 32);
  return notify::sendNotification(ctx, channel, input.target, text, key);
}

Error resolve(const notify::NotificationCommand& input) {
  return notify::withNotificationLock(input.dir, [&] {
    return notify::changeDelivery(input.dir, input.event, input.target.id, input.outcome,
                                  systemClock().unixSeconds());
  });
}

Result<json::Value> act(const Context& ctx, const std::string& action,
                        const notify::NotificationCommand& input) {
  HttpClient http(notify::kOpenPlatformTimeout);
  notify::NotificationChannel channel{http, input.credentials};
  Error err;
  if (action == "pump") {
    err = pump(ctx, input, channel);
  } else if (action == "test") {
    err = connectionTest(ctx, input, channel);
  } else if (action == "groups" || action == "lookup" || action == "verify") {
    // Queries answer with their own JSON value instead of {"ok":true}.
    return notify::queryNotifications(ctx, channel, action, input);
  } else if (action == "resolve") {
    err = resolve(input);
  } else {
    err = Error(kInvalidAction);
  }
  if (err)
    return err;
  return okObject();
}

}  // namespace

Error runNotifications(SignalWatcher& signals, const std::vector<std::string>& args) {
  // Without an action nothing is read, and the error is the same code an unknown action gets.
  if (args.empty())
    return Error(kInvalidAction);
  Result<notify::NotificationCommand> input = readInput();
  if (!input)
    return input.error();
  Context ctx = Context::background().withTimeout(kCommandLimit);
  CancelOnExit cancel(ctx);
  SignalWatcher::Arming interrupt = signals.cancelOnInterrupt(ctx);
  Result<json::Value> result = act(ctx, args.front(), *input);
  if (!result)
    return Error(notify::notificationError(result.error()));
  return printJSONLine(*result);
}

}  // namespace bridge::cli
