/*
 * Builds notification events from received tasks and stores each one in the journal directory.
 * noticeFromTask takes the key from the hashed notificationKeyText and picks a locale from the
 * policy's single target. It adds one pending delivery only when the policy allows it. It then
 * decodes the task's JSON message into NoticeMessage and composes the text from lines cleaned by
 * noticeLine, plus the first link that noticeLink accepts. saveNotificationEvent publishes the
 * event as <key>.json without ever replacing an existing file, and notificationError maps errors
 * to journal codes.
 */
#include "notify/events.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/event_log.h"
#include "base/private_files.h"
#include "base/text.h"
#include "base/url.h"
#include "notify/event_journal.h"
#include "protocol/codes.h"
#include "protocol/keys.h"

namespace bridge::notify {

namespace {

// The members of a task's message that a notice shows.
struct NoticeReference {
  std::string url;
  std::string action;
  std::int64_t occurredAt = 0;  // Unix seconds

  // Names each member for the json visitor; noticeFromTask uses occurredAt only when it is above
  // 0.
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("url", self.url);
    v("action", self.action);
    v("occurred_at", self.occurredAt);
  }
};

struct NoticeMessage {
  std::string type;
  std::string title;
  std::string kind;
  std::string action;
  std::string actor;
  std::string body;
  std::string url;
  std::string commentUrl;
  NoticeReference reference;

  // "event_type" fills kind, the free-text kind shown when "type" matches no entry of
  // kKindsOfTypes.
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("type", self.type);
    v("title", self.title);
    v("event_type", self.kind);
    v("action", self.action);
    v("actor", self.actor);
    v("body", self.body);
    v("url", self.url);
    v("comment_url", self.commentUrl);
    v("reference", self.reference);
  }
};

// A message that does not decode as a whole shows nothing of itself.
NoticeMessage decodeNoticeMessage(std::string_view message) {
  NoticeMessage decoded;
  // A non-empty error means the message did not decode, and partly filled members are thrown away.
  // For example, "not json" gives all-empty members, and the notice falls back to the task's own
  // title and the fallback kind line.
  if (json::decode(message, decoded))
    return NoticeMessage{};
  return decoded;
}

// For every listed type the link comes from reference.url; actionFromReference also takes the
// action from reference.action instead of the message's own action.
struct KindOfType {
  std::string_view type;
  std::string_view kind;
  bool actionFromReference;
};

constexpr KindOfType kKindsOfTypes[] = {
    {protocol::kKindGiteeComment, "Gitee PR 评论", false},
    {protocol::kKindGitlabComment, "GitLab MR 评论", false},
    {protocol::kKindGoogleDocsComment, "Google Docs 评论", false},
    {protocol::kKindNotionComment, "Notion 评论交办", false},
    {protocol::kKindFeishuComment, "飞书评论交办", true},
    {protocol::kKindLarkComment, "Lark 评论交办", true},
};

// Used only to translate the kind, compared as a whole. For example, "飞书评论交办" becomes "Feishu
// comment handoff", while a kind that merely contains "飞书" is left as it is.
constexpr std::pair<std::string_view, std::string_view> kEnglish[] = {
    {"飞书", "Feishu"},
    {"操作者 ", "By "},
    {"外部事件", "External event"},
    {"Gitee PR 评论", "Gitee PR comment"},
    {"GitLab MR 评论", "GitLab MR comment"},
    {"Lark 评论交办", "Lark comment handoff"},
    {"Google Docs 评论", "Google Docs comment"},
    {"飞书评论交办", "Feishu comment handoff"},
    {"Notion 评论交办", "Notion comment handoff"},
};

// Only the Feishu name depends on the locale; a provider the decoder does not know is shown as
// given, and the caller trims it to 50 code points.
std::string providerName(std::string_view provider, bool english) {
  switch (protocol::decodeProvider(provider)) {
    case protocol::Provider::kGitee:
      return "Gitee";
    case protocol::Provider::kGoogle:
      return "Google Docs";
    case protocol::Provider::kNotion:
      return "Notion";
    case protocol::Provider::kFeishu:
      return english ? "Feishu" : "飞书";
    case protocol::Provider::kGithub:
      return "GitHub";
    case protocol::Provider::kGitlab:
      return "GitLab";
    case protocol::Provider::kLark:
      return "Lark";
    default:
      return std::string(provider);
  }
}

}  // namespace

std::string notificationProvider(const protocol::Task& task) {
  if (task.object && !task.object->provider.empty())
    return task.object->provider;
  // rfind at position 0 is a prefix test; it is consulted only when the object gives no provider.
  if (task.repo.rfind("feishu/", 0) == 0)
    return "feishu";
  return "github";
}

std::string notificationKeyText(const protocol::Task& task) {
  std::string text;
  // The NUL separates the two parts, so "task", NUL, "task-1" is an 11-byte text whose parts
  // cannot run together.
  if (task.sourceEventId.empty()) {
    text = "task";
    text += '\0';
    text += task.id;
  } else {
    text = notificationProvider(task);
    text += '\0';
    text += task.sourceEventId;
  }
  return text;
}

std::string notificationKey(const protocol::Task& task) {
  return protocol::Hash(notificationKeyText(task));
}

std::string line(std::string_view text, std::size_t limit) {
  std::string cleaned = sanitizeUTF8(text);
  for (char& c : cleaned) {
    unsigned char u = static_cast<unsigned char>(c);
    // Runs after sanitizeUTF8, so each byte below 0x20 or equal to 0x7F is a whole ASCII
    // character; the bytes of multi-byte sequences are all 0x80 or above and stay untouched.
    if (u < 0x20 || u == 0x7F)
      c = ' ';
  }
  cleaned = trimSpace(cleaned);
  std::size_t count = 0;
  // Steps one code point at a time and cuts before the (limit+1)th one. Trace of "中文abc" with
  // limit 3: i goes 0, 3, 6, 7, and at i=7 count reaches 3, giving "中文a"; limit 0 gives "".
  for (std::size_t i = 0; i < cleaned.size(); i += decodeRune(cleaned, i).size) {
    if (count++ == limit)
      return cleaned.substr(0, i);
  }
  return cleaned;
}

std::string noticeLine(std::string_view text, std::size_t limit) {
  // Case-insensitive; removes whole comment markers and bare marker tokens up to white space or an
  // angle bracket, before any tags are removed.
  static const RE2 markers(
      R"((?i)<!--\s*pivrex-(?:origin|review):[^>]*-->|pivrex-(?:origin|review):[^\s<>]+)");
  // A tag here is at most 500 characters without a line break. So "a < b and c > d" loses
  // everything between the brackets, while "a <\nb> c" keeps both.
  static const RE2 markup(R"(<[^>\r\n]{1,500}>)");
  std::string cleaned = sanitizeUTF8(text);
  RE2::GlobalReplace(&cleaned, markers, "");
  RE2::GlobalReplace(&cleaned, markup, "");
  return line(cleaned, limit);
}

std::string noticeLink(std::string_view text) {
  // Parsed as the chats and browsers that show the link parse it: spaces, text outside ASCII
  // and the like in the path, query or fragment are written escaped rather than dropping it.
  Result<ParsedURL> url = parseLenientURL(text);
  // A failed parse, any scheme but https, or a missing or empty host gives "", as does user
  // information, so such a link is never shown.
  if (!url || url->scheme != "https" || !url->hasAuthority || url->host.empty() || url->hasUser)
    return "";
  return serializeURL(*url);
}

NotificationEvent noticeFromTask(const protocol::Task& task, std::string_view handling,
                                 const NotificationPolicy& policy,
                                 std::chrono::system_clock::time_point receivedAt) {
  // A policy with several targets leaves this null, and no delivery is made.
  const NotificationTarget* only = policy.targets.size() == 1 ? &policy.targets.front() : nullptr;
  std::string locale = only && only->locale == kLocaleEnglish ? kLocaleEnglish : kLocaleChinese;
  // The account locale overrides the target's own only for a target that is not a webhook and
  // whose receiver is not a chat id, and only when it is one of the two known locales.
  if (only && only->kind != kTargetWebhook && only->receiver != kReceiverChatId &&
      (policy.accountLocale == kLocaleEnglish || policy.accountLocale == kLocaleChinese)) {
    locale = policy.accountLocale;
  }
  const bool english = locale == kLocaleEnglish;
  const std::string fallbackTitle = english ? "External event" : "外部事件";

  NotificationEvent event;
  event.version = 1;
  event.key = notificationKey(task);
  event.taskId = task.id;
  event.handling = std::string(handling);
  event.title = noticeLine(task.title, 200);
  if (event.title.empty())
    event.title = fallbackTitle;

  const std::int64_t receivedSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(receivedAt.time_since_epoch()).count();
  // The event keeps its key and title but gets no delivery and an empty text when the policy is
  // off or has not exactly one target. The same holds when the scope is not "all" and the handling
  // is not record.
  if (!policy.enabled || !only || (policy.scope != kScopeAll && handling != kScopeRecord))
    return event;
  if (!only->enabled)
    return event;
  NotificationDelivery delivery;
  delivery.target = *only;
  delivery.target.locale = locale;
  delivery.status = kPending;
  delivery.updated = receivedSeconds;
  event.deliveries.push_back(std::move(delivery));

  NoticeMessage message = decodeNoticeMessage(task.message);
  std::string kind = message.kind;
  std::string action = message.action;
  std::string url = message.url;
  // A known type replaces the kind and link. In the Feishu test the message's action "ignored"
  // gives way to the reference's "comment".
  for (const KindOfType& known : kKindsOfTypes) {
    if (message.type == known.type) {
      kind = std::string(known.kind);
      if (known.actionFromReference)
        action = message.reference.action;
      url = message.reference.url;
      break;
    }
  }
  // The message title is used only when the task title cleaned away to nothing.
  if (std::string title = noticeLine(message.title, 200);
      !title.empty() && event.title == fallbackTitle) {
    event.title = std::move(title);
  }
  if (english) {
    for (const auto& [chinese, translated] : kEnglish) {
      if (kind == chinese) {
        kind = std::string(translated);
        break;
      }
    }
  }
  // With an empty action the trailing space is trimmed; with both kind and action empty, the
  // fallback title stands, as in "GitHub · External event".
  std::string kindLine = noticeLine(kind + " " + action, 100);
  if (kindLine.empty())
    kindLine = fallbackTitle;

  // A createdAt below 1 counts as unset. Notion and Google Docs comments prefer the reference's
  // own time when it is positive.
  std::int64_t when = task.createdAt >= 1 ? task.createdAt : receivedSeconds;
  if ((message.type == protocol::kKindNotionComment ||
       message.type == protocol::kKindGoogleDocsComment) &&
      message.reference.occurredAt > 0) {
    when = message.reference.occurredAt;
  }

  std::vector<std::string> lines;
  lines.push_back(noticeLine(providerName(notificationProvider(task), english), 50) + " · " +
                  kindLine);
  lines.push_back(event.title);
  // The compact template keeps only the kind line, the title and the link.
  if (policy.templ != kTemplateCompact) {
    if (!task.repo.empty())
      lines.push_back(noticeLine(task.repo, 150));
    if (std::string actor = noticeLine(message.actor, 100); !actor.empty())
      lines.push_back((english ? "By " : "操作者 ") + actor);
    lines.push_back(
        rfc3339Local(std::chrono::system_clock::time_point(std::chrono::seconds(when))));
    if (std::string body = noticeLine(message.body, 280); !body.empty())
      lines.push_back(std::move(body));
  }
  // Tried in this order, and the first link noticeLink accepts is the only one added; the object's
  // url is tried last, and a task without an object has no fourth candidate.
  const std::string* candidates[] = {&task.sourceUrl, &message.commentUrl, &url,
                                     task.object ? &task.object->url : nullptr};
  for (const std::string* candidate : candidates) {
    if (!candidate)
      continue;
    if (std::string link = noticeLink(*candidate); !link.empty()) {
      lines.push_back(std::move(link));
      break;
    }
  }
  // Lines are joined with "\n", with no trailing newline.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      event.text += '\n';
    event.text += lines[i];
  }
  return event;
}

Error saveNotificationEvent(const std::string& dir, const NotificationEvent* event) {
  if (!event)
    return {};
  // The key names the file; anything but a hash could point outside the journal.
  if (!hexDigits(event->key, 64, HexCase::kLower))
    return Error("invalid_notification_key");
  std::string path = dir + "/" + event->key + ".json";
  struct stat st {};
  // Any existing entry, even a symlink or another file type, counts as the event already being
  // there.
  if (::lstat(path.c_str(), &st) == 0)
    return {};
  if (errno != ENOENT)
    return Error::fromErrno("stat " + path, errno);
  // Created by link so that an event that appeared meanwhile is never replaced either.
  Error err = publishPrivateJSON(path, *event, Publish::kHardLink);
  // EEXIST means another writer published the same key between the lstat and the link, which is
  // success too.
  if (err && err.sysErrno() == EEXIST)
    return {};
  return err;
}

std::string notificationError(const Error& error) {
  if (!error)
    return "";
  return wellFormedCode(error.text()) ? error.text() : "notification_operation_failed";
}

}  // namespace bridge::notify
