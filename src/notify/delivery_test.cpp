/*
 * Tests for the delivery helpers and for the refusals sendNotification makes before any request.
 * The helper tests fix exact boundaries: which provider spellings choose a platform, the webhook
 * path and token length, the signature of one known input, and the accepted e-mail shapes and
 * length. They also cover mobile normalization and the card title clean-up. The last test sends
 * through a client with a 1 ms timeout and expects each bad target to fail with its own refusal
 * code.
 */
#include "notify/delivery.h"

#include <gtest/gtest.h>

#include <chrono>

#include "notify/feishu_client.h"

namespace bridge::notify {
namespace {

constexpr char kFeishu[] = "https://open.feishu.cn";
constexpr char kLark[] = "https://open.larksuite.com";

TEST(OpenPlatformBase, ChoosesThePlatformByProvider) {
  // An empty provider means Feishu, and the match is case-sensitive, so "Lark" is refused.
  EXPECT_EQ(*openPlatformBase(""), kFeishu);
  EXPECT_EQ(*openPlatformBase("feishu"), kFeishu);
  EXPECT_EQ(*openPlatformBase("lark"), kLark);
  EXPECT_EQ(openPlatformBase("Lark").error().text(), "invalid_notification_provider");
}

TEST(ValidNotificationWebhook, AcceptsOnlyHooksOnTheGivenPlatform) {
  struct Case {
    const char* url;
    const char* base;
    bool want;
  };
  // The token must be 16 to 160 letters, digits, hyphens or underscores, and the fourth row's 15
  // fails. Hosts that only begin with the base, the user-info form, a query, a trailing slash or
  // newline, and plain http all fail, because the URL must be the base followed directly by the
  // path.
  const Case cases[] = {
      {"https://open.feishu.cn/open-apis/bot/v2/hook/0123456789abcdef", kFeishu, true},
      {"https://open.larksuite.com/open-apis/bot/v2/hook/0123-4567_89ab-cdef", kLark, true},
      {"https://open.larksuite.com/open-apis/bot/v2/hook/0123456789abcdef", kFeishu, false},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/0123456789abcde", kFeishu, false},  // 15
      {"https://open.feishu.cn.evil.test/open-apis/bot/v2/hook/0123456789abcdef", kFeishu, false},
      {"https://open.feishu.cn@evil.test/open-apis/bot/v2/hook/0123456789abcdef", kFeishu, false},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/0123456789abcdef?x=1", kFeishu, false},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/0123456789abcdef/", kFeishu, false},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/0123456789abcdef\n", kFeishu, false},
      {"http://open.feishu.cn/open-apis/bot/v2/hook/0123456789abcdef", kFeishu, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validNotificationWebhook(c.url, c.base), c.want) << c.url;
}

TEST(WebhookSignature, MatchesAnIndependentlyComputedSignature) {
  // base64(HMAC-SHA256(key = "1599360473\nsecret-of-hook", message = "")), computed with
  // Python's hmac module.
  EXPECT_EQ(webhookSignature("1599360473", "secret-of-hook"),
            "hUzNHa299UrVIlRvE/0jDdGNRi2LEGSSmTdcmfNdGRM=");
}

TEST(ValidFeishuEmail, AcceptsOnlyOnePlainAddress) {
  // Rows refuse display names, angle brackets, surrounding spaces, quotes, comments, lists and
  // misplaced dots, and accept non-ASCII text. The last two set the length limit: 64 + 1 + 185 + 4
  // is 254 bytes and passes, while one more b makes 255 and fails.
  const std::pair<std::string, bool> cases[] = {
      {"someone@example.com", true},
      {"first.last+tag@mail.example.co", true},
      {"o'neil@example.com", true},
      {"用户@例子.公司", true},
      {"Someone <someone@example.com>", false},
      {"<someone@example.com>", false},
      {" someone@example.com", false},
      {"someone@example.com ", false},
      {"\"some one\"@example.com", false},
      {"someone@", false},
      {"@example.com", false},
      {"some..one@example.com", false},
      {".someone@example.com", false},
      {"someone@example.com.", false},
      {"some@one@example.com", false},
      {"someone(comment)@example.com", false},
      {"someone@example.com, other@example.com", false},
      {std::string(64, 'a') + "@" + std::string(185, 'b') + ".com", true},   // 254 bytes
      {std::string(64, 'a') + "@" + std::string(186, 'b') + ".com", false},  // 255 bytes
  };
  for (const auto& [address, want] : cases)
    EXPECT_EQ(validFeishuEmail(address), want) << address;
}

TEST(NormalizeMobile, StripsPunctuationAndAddsTheChinaPrefix) {
  // Spaces, hyphens and parentheses are dropped, and an 11-digit number without a plus gets "+86",
  // e.g. "138 0013-8000" becomes "+8613800138000". A ten-digit number is left as it is. Dots, a
  // zero right after the plus, too few digits or empty input give "invalid_mobile".
  const std::pair<const char*, const char*> cases[] = {
      {"138 0013-8000", "+8613800138000"}, {"(138)00138000", "+8613800138000"},
      {"+1 415 555 0100", "+14155550100"}, {"4155550100", "4155550100"},
      {"12345", "invalid_mobile"},         {"+0123456789", "invalid_mobile"},
      {"138.0013.8000", "invalid_mobile"}, {"", "invalid_mobile"},
  };
  for (const auto& [input, want] : cases) {
    Result<std::string> got = normalizeMobile(input);
    EXPECT_EQ(got ? *got : got.error().text(), want) << input;
  }
}

TEST(NotificationCard, CleansTheTitleAndKeepsTheText) {
  // The title is "a", a tab, "b" and 300 x's, 303 characters in all. The card turns the tab into a
  // space and keeps 240 characters, "a b" plus 237 x's, while the body text keeps its newline.
  std::string title = "a\tb" + std::string(300, 'x');
  Result<std::string> card = json::write(notificationCard(title, "line 1\nline 2"));
  ASSERT_TRUE(card);
  std::string want = R"({"config":{"wide_screen_mode":true},"header":{"template":"blue",)"
                     R"("title":{"tag":"plain_text","content":"a b)" +
                     std::string(237, 'x') +
                     R"("}},"elements":[{"tag":"div","text":{"tag":"plain_text",)"
                     R"("content":"line 1\nline 2"}}]})";
  EXPECT_EQ(*card, want);
}

// Checks that refuse a send before anything is asked of the network: the client below has
// nowhere to go (no proxy, no platform), so reaching it would fail differently.
TEST(SendNotification, RefusesBadTargetsBeforeAnyRequest) {
  HttpClient http(std::chrono::milliseconds(1));
  const std::string hook = "https://open.feishu.cn/open-apis/bot/v2/hook/0123456789abcdef";
  const std::string hookKey = "6018a9d2e54520d48715301b2be833ea0935975185e49a6365366ac9b5f8db49";
  // The only credential is for "t1", an unsigned Feishu hook; each target built below uses that id
  // and hookKey unless a case changes them.
  NotificationCredentials credentials = {{"t1", {"secret", hook, ""}}};
  NotificationChannel channel{http, credentials};
  auto target = [&](std::string provider, std::string kind) {
    NotificationTarget t;
    t.provider = std::move(provider);
    t.id = "t1";
    t.key = hookKey;
    t.kind = std::move(kind);
    t.appId = "cli_a1b2c3d4";
    t.receiver = "open_id";
    t.address = "ou_person";
    return t;
  };
  struct Case {
    const char* name;
    NotificationTarget target;
    const char* want;
  };
  NotificationTarget otherKey = target("feishu", "webhook");
  // Sixty-four 'f' characters differ from hookKey, so the webhook's key comparison refuses this
  // target.
  otherKey.key = std::string(64, 'f');
  NotificationTarget noCredential = target("feishu", "app");
  noCredential.id = "t2";
  NotificationTarget badApp = target("lark", "app");
  badApp.appId = "app_1234";
  NotificationTarget badChat = target("feishu", "existing");
  badChat.receiver = "chat_id";
  NotificationTarget badEmail = target("feishu", "app");
  badEmail.receiver = "email";
  badEmail.address = "Someone <a@b.c>";
  NotificationTarget badReceiver = target("feishu", "app");
  badReceiver.receiver = "user_id";
  // The expected codes follow sendUnbranded's order: provider first, then credential, then the
  // webhook or app checks, then the receiver. This is why "unknown kind" reaches the app path and
  // comes back as an invalid app.
  const Case cases[] = {
      {"unknown provider", target("teams", "webhook"), "invalid_notification_provider"},
      {"hook on the other platform", target("lark", "webhook"), "invalid_notification_webhook"},
      {"hook not the target's key", otherKey, "invalid_notification_webhook"},
      {"no credential", noCredential, "notification_credentials_missing"},
      {"unknown kind", target("feishu", "bot"), "invalid_notification_app"},
      {"bad application id (lark)", badApp, "invalid_notification_app"},
      {"person id given as group", badChat, "invalid_notification_recipient"},
      {"bad e-mail", badEmail, "invalid_notification_email"},
      {"unknown receiver", badReceiver, "invalid_notification_recipient"},
  };
  for (const Case& c : cases) {
    Error err =
        sendNotification(Context::background(), channel, c.target, "done", std::string(32, 'k'));
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace bridge::notify
