/*
 * Runs one Feishu action named by the first argument. runFeishu parses the remaining flags, builds
 * a FeishuClient from the app id and secret in the environment, and calls act under a context
 * limited to 25 seconds. act chooses the action by name and returns a JSON object, which runFeishu
 * prints as one line. Any error is returned instead, so nothing reaches stdout on failure.
 */
#include "cli/feishu.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/context.h"
#include "base/flags.h"
#include "base/http.h"
#include "cli/json_output.h"
#include "notify/feishu_client.h"

namespace bridge::cli {

namespace {

constexpr std::chrono::seconds kCommandLimit{25};

// An unset variable gives an empty string, so a missing credential reaches the client empty
// instead of failing here.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Result<json::Value> act(const Context& ctx, const notify::FeishuClient& client,
                        const std::string& action, const std::string& mobile,
                        const std::string& recipient) {
  if (action == "lookup") {
    // The mobile number is passed as given, even when empty; checking it is left to lookupContact.
    Result<std::string> id = notify::lookupContact(ctx, client, mobile, "");
    if (!id)
      return id.error();
    json::Value out = okObject();
    out.set("open_id", json::Value::string(*id));
    return out;
  }
  if (action == "configure") {
    // Only fetching a token proves the credentials work; the token itself is discarded.
    if (Result<std::string> token = notify::feishuToken(ctx, client); !token)
      return token.error();
    return okObject();
  }
  if (action == "test") {
    // The current time in nanoseconds becomes the message's first field, so each test run sends a
    // distinct value.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    notify::FeishuMessage message{std::to_string(nanos.count()), recipient, "Pivrex 连接测试",
                                  "连接成功。提醒由本机投递。"};
    if (Error err = notify::feishuSend(ctx, client, message))
      return err;
    return okObject();
  }
  // An unknown action is detected only after the flags are parsed and the client is built.
  return Error("invalid_feishu_action");
}

}  // namespace

Error runFeishu(const std::vector<std::string>& args) {
  if (args.empty())
    return Error("feishu_action_required");
  FlagSet flags("feishu");
  std::string& mobile = flags.addString("mobile", "", "mobile number");
  std::string& recipient = flags.addString("recipient", "", "recipient open id");
  std::string complaint;
  Result<std::vector<std::string>> parsed =
      flags.parse(std::vector<std::string>(args.begin() + 1, args.end()), complaint);
  std::fwrite(complaint.data(), 1, complaint.size(), stderr);
  if (!parsed)
    return parsed.error();

  HttpClient http(notify::kOpenPlatformTimeout);
  notify::FeishuClient client{http, environment("PIVREX_FEISHU_APP_ID"),
                              environment("PIVREX_FEISHU_SECRET"), ""};
  Context ctx = Context::background().withTimeout(kCommandLimit);
  CancelOnExit cancel(ctx);
  Result<json::Value> result = act(ctx, client, args.front(), mobile, recipient);
  if (!result)
    return result.error();
  return printJSONLine(*result);
}

}  // namespace bridge::cli
