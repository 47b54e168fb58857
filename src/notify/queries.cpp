/*
 * Answers the desktop client's configuration queries against the open platform whose base address
 * openPlatformBase picks from the target's provider. queryNotifications calls queryUnbranded,
 * which checks the provider and app id and builds a FeishuClient with the stored secret. It then
 * dispatches: "lookup" resolves a contact, "verify" checks the bot's identity, and any other
 * action lists one page of the bot's groups. Every error coming out of queryUnbranded is branded
 * with the provider before it is returned.
 */
#include "notify/queries.h"

#include "base/text.h"
#include "base/url.h"
#include "notify/delivery_answer.h"
#include "notify/events.h"
#include "notify/feishu_client.h"

namespace bridge::notify {

namespace {

// This is the upper bound, in code points, on a page token accepted from the service before it is
// handed back to the client as the cursor.
constexpr std::size_t kMaxPageToken = 1024;

struct ChatItem {
  std::string chatId;
  std::string name;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("chat_id", self.chatId);
    v("name", self.name);
  }
};

// ChatPage mirrors the "data" object of the chat listing, with ChatItem for each entry. Only the
// keys named in the fields lists are read into it.
struct ChatPage {
  std::vector<ChatItem> items;
  bool hasMore = false;
  std::string pageToken;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("items", self.items);
    v("has_more", self.hasMore);
    v("page_token", self.pageToken);
  }
};

// One group as the desktop client lists it.
struct GroupEntry {
  std::string id;
  std::string name;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("id", self.id);
    v("name", self.name);
  }
};

// GroupsResult is the object the command prints for a group listing, with each chat reduced to an
// id and a name.
struct GroupsResult {
  std::vector<GroupEntry> items;
  std::string cursor;  // the next page's token; "" on the last page
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("items", self.items);
    v("cursor", self.cursor);
  }
};

// This is the whole reply of a successful verify: {"ok":true}.
json::Value okResult() {
  json::Value ok = json::Value::record();
  ok.set("ok", json::Value::boolean(true));
  return ok;
}

// A permission-denied failure from the contact lookup is mapped to
// feishu_contact_permission_denied. A found id that validOpenId rejects is reported as
// kResponseInvalid instead of being returned.
Result<json::Value> lookup(const Context& ctx, const FeishuClient& client,
                           const NotificationCommand& input) {
  Result<std::string> id = lookupContact(ctx, client, input.mobile, input.email);
  if (!id) {
    Error err = id.error();
    return err.is(kPermissionDenied) ? Error("feishu_contact_permission_denied") : err;
  }
  if (!validOpenId(*id))
    return Error(kResponseInvalid);
  json::Value result = json::Value::record();
  result.set("id", json::Value::string(*id));
  return result;
}

// Succeeds only when the reply has a "bot" object whose "open_id" is a string that validOpenId
// accepts. Anything else, including a missing or non-object "bot", gives
// feishu_bot_identity_unavailable. The bot info itself is never returned.
Result<json::Value> verify(const Context& ctx, HttpClient& http, const std::string& base,
                           const std::string& token) {
  Result<json::Value> answer =
      deliveryRequest(ctx, http, "GET", base + "/open-apis/bot/v3/info", token, nullptr, false);
  if (!answer)
    return answer.error();
  const json::Value* bot = answer->find("bot");
  const json::Value* openId = bot && bot->isObject() ? bot->find("open_id") : nullptr;
  if (!openId || !openId->isString() || !validOpenId(openId->text()))
    return Error("feishu_bot_identity_unavailable");
  return okResult();
}

Result<json::Value> groups(const Context& ctx, HttpClient& http, const std::string& base,
                           const std::string& token, const std::string& cursor) {
  // Asks for 50 chats per page, and sends the previous answer's cursor back as page_token.
  std::vector<std::pair<std::string, std::string>> query = {{"page_size", "50"}};
  if (!cursor.empty())
    query.emplace_back("page_token", cursor);
  Result<json::Value> answer =
      deliveryRequest(ctx, http, "GET", base + "/open-apis/im/v1/chats?" + encodeQuery(query),
                      token, nullptr, false);
  if (!answer)
    return answer.error();
  const json::Value* data = answer->find("data");
  ChatPage page;
  // fromValue returns a failing Error when the shape does not match, so a missing "data" and an
  // undecodable "data" both give kResponseInvalid.
  if (!data || json::fromValue(*data, page))
    return Error(kResponseInvalid);
  // When has_more is set, the token must be 1 to 1024 code points long, so a 1025-code-point token
  // is refused. When has_more is false, the token is ignored and the cursor is empty.
  if (page.hasMore && (page.pageToken.empty() || codePointCount(page.pageToken) > kMaxPageToken)) {
    return Error(kResponseInvalid);
  }
  GroupsResult result;
  result.cursor = page.hasMore ? page.pageToken : "";
  // Chats whose id validChatId rejects are dropped without an error. Names pass through noticeLine
  // with a limit of 100.
  for (const ChatItem& item : page.items) {
    if (validChatId(item.chatId))
      result.items.push_back(GroupEntry{item.chatId, noticeLine(item.name, 100)});
  }
  return json::toValue(result);
}

Result<json::Value> queryUnbranded(const Context& ctx, const NotificationChannel& channel,
                                   std::string_view action, const NotificationCommand& input) {
  const NotificationTarget& target = input.target;
  Result<std::string> base = openPlatformBase(target.provider);
  if (!base)
    return base.error();
  if (!validAppId(target.appId))
    return Error(kInvalidApp);
  // A target with no stored credential gets an empty secret, and the client is still built with
  // it.
  auto credential = channel.credentials.find(target.id);
  std::string secret = credential == channel.credentials.end() ? "" : credential->second.secret;
  FeishuClient client{channel.http, target.appId, secret, target.provider};
  // A lookup goes through the client without a token being fetched here. Verify and the group
  // listing both need the token from feishuToken first, and a failure to get it ends the query.
  if (action == "lookup")
    return lookup(ctx, client, input);
  Result<std::string> token = feishuToken(ctx, client);
  if (!token)
    return token.error();
  if (action == "verify")
    return verify(ctx, channel.http, *base, *token);
  return groups(ctx, channel.http, *base, *token, input.cursor);
}

}  // namespace

Result<json::Value> queryNotifications(const Context& ctx, const NotificationChannel& channel,
                                       std::string_view action, const NotificationCommand& input) {
  // Any error is branded with the target's provider, while a success passes through unchanged.
  Result<json::Value> result = queryUnbranded(ctx, channel, action, input);
  if (!result)
    return notificationBrandError(input.target.provider, result.error());
  return result;
}

}  // namespace bridge::notify
