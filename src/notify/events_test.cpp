/*
 * Checks the events code with gtest: keys, policy reading, text cleanup, link filtering, event
 * building, saving and error codes. TempDir gives a test its own directory, removed afterwards,
 * and UtcZone pins TZ so formatted times compare exactly. target() and policy() build an enabled
 * one-target policy under which noticeFromTask adds a delivery, and lines() splits an event's text
 * for comparison.
 */
#include "notify/events.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/event_log.h"
#include "base/private_files.h"
#include "protocol/keys.h"

namespace bridge::notify {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Used as receivedAt; it is the expected delivery time and the shown time when a task has no
// createdAt.
const system_clock::time_point kReceived{seconds(1'700'000'000)};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/notify_events_test.XXXXXX";
    // mkdtemp replaces the XXXXXX of the array in place; on failure the path is empty.
    path_ = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Truncates the file, then sets its mode; the default 0600 is the mode readNotificationPolicy
  // accepts.
  void write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    std::ofstream(path_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
    ::chmod((path_ + "/" + name).c_str(), mode);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

// Runs a test in UTC so that times read the same everywhere; restores the zone afterwards.
class UtcZone {
 public:
  UtcZone() {
    // Remembers whether TZ was set at all, so the destructor can restore the variable or unset it.
    if (const char* tz = std::getenv("TZ"))
      saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Built positionally; the tests rely on the id "id1" and on a locale that is not English.
NotificationTarget target(const std::string& kind = "app", bool enabled = true) {
  return NotificationTarget{"",      "feishu", "id1",     "key1", "Me", kind,
                            enabled, "",       "open_id", "ou",   ""};
}

// One enabled target and an enabled policy, so each scope check alone decides whether a delivery
// is made.
NotificationPolicy policy(const std::string& scope = "all") {
  NotificationPolicy p;
  p.version = 1;
  p.enabled = true;
  p.scope = scope;
  p.targets = {target()};
  return p;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  // getline drops each "\n", so a text without a trailing newline gives exactly its lines.
  for (std::string l; std::getline(ss, l);)
    out.push_back(l);
  return out;
}

TEST(NotificationKeyTest, KeysOfTasksAndSourceEvents) {
  protocol::Task t;
  t.id = "task-1";
  // The explicit lengths (11, 10, 8) keep the embedded NUL, which a plain literal conversion would
  // stop at.
  EXPECT_EQ(notificationKey(t), protocol::Hash(std::string("task\0task-1", 11)));
  t.sourceEventId = "evt";
  EXPECT_EQ(notificationKey(t), protocol::Hash(std::string("github\0evt", 10)));
  protocol::Task feishu = t;
  feishu.repo = "feishu/doc";
  EXPECT_EQ(notificationKey(feishu), protocol::Hash(std::string("feishu\0evt", 10)));
  EXPECT_NE(notificationKey(feishu), notificationKey(t));
  // An object's provider wins over the "feishu/" repo prefix.
  feishu.object = protocol::ObjectRef{};
  feishu.object->provider = "lark";
  EXPECT_EQ(notificationKey(feishu), protocol::Hash(std::string("lark\0evt", 8)));
}

TEST(NotificationPolicyTest, ValidityAndTheOneTargetRule) {
  TempDir dir;
  NotificationPolicy read;
  // A missing policy file is no error and leaves the default, disabled policy.
  ASSERT_FALSE(readNotificationPolicy(dir.path(), read));  // missing: off, no error
  EXPECT_EQ(read, NotificationPolicy{});

  const std::string t1 = R"({"id":"a","key":"k","name":"n","kind":"app","enabled":true})";
  const std::string t2 = R"({"id":"b","key":"k","name":"n","kind":"app","enabled":true})";
  const std::string off = R"({"id":"a","key":"k","name":"n","kind":"app","enabled":false})";
  struct Case {
    std::string text;
    std::string error;
    bool enabled;
  };
  // The third column is what `read.enabled` holds after each call. Two targets, a disabled target
  // or none at all read back as disabled without error, while version 2, a missing version or an
  // unknown scope give invalid_notification_policy.
  const Case cases[] = {
      {R"({"version":1,"enabled":true,"scope":"all","targets":[)" + t1 + "]}", "", true},
      {R"({"version":1,"enabled":true,"scope":"record","targets":[)" + t1 + "]}", "", true},
      {R"({"version":1,"enabled":false,"scope":"all","targets":[)" + t1 + "]}", "", false},
      {R"({"version":1,"enabled":true,"scope":"all","targets":[)" + t1 + "," + t2 + "]}", "",
       false},
      {R"({"version":1,"enabled":true,"scope":"all","targets":[)" + off + "]}", "", false},
      {R"({"version":1,"enabled":true,"scope":"all","targets":[]})", "", false},
      {R"({"version":2,"enabled":true,"scope":"all","targets":[)" + t1 + "]}",
       "invalid_notification_policy", true},
      {R"({"enabled":true,"scope":"all","targets":[)" + t1 + "]}", "invalid_notification_policy",
       true},
      {R"({"version":1,"enabled":true,"scope":"some","targets":[)" + t1 + "]}",
       "invalid_notification_policy", true},
      {R"({"version":1,"enabled":true,"scope":"some","targets":[]})", "invalid_notification_policy",
       false},
  };
  for (const Case& c : cases) {
    dir.write("policy.json", c.text);
    Error err = readNotificationPolicy(dir.path(), read);
    EXPECT_EQ(err.text(), c.error) << c.text;
    EXPECT_EQ(read.enabled, c.enabled) << c.text;
  }
  // The same valid text is refused once the file is group-readable.
  dir.write("policy.json", cases[0].text, 0640);
  EXPECT_EQ(readNotificationPolicy(dir.path(), read).text(), "file_requires_mode_0600");
}

TEST(TextCleanupTest, LinesMarkersAndLinks) {
  // The tab, \x01 and \x7f become spaces, and the outer spaces are trimmed.
  EXPECT_EQ(line("  a\tb\x01"
                 "c\x7f  ",
                 100),
            "a b c");
  // The limit counts code points: two 3-byte characters and one letter make three.
  EXPECT_EQ(line("\xe4\xb8\xad\xe6\x96\x87"
                 "abc",
                 3),
            "\xe4\xb8\xad\xe6\x96\x87"
            "a");
  // The stray byte \xff becomes the 3-byte encoding of U+FFFD.
  EXPECT_EQ(line("ab\xff", 10), "ab\xef\xbf\xbd");
  // The marker match ignores case; removed parts leave their surrounding spaces, so double spaces
  // remain.
  EXPECT_EQ(noticeLine("<b>Fix</b> <!-- Pivrex-Origin: x y --> it pivrex-review:abc123 now", 100),
            "Fix  it  now");
  EXPECT_EQ(noticeLine("a < b and c > d", 100), "a  d");
  // The line break stops the tag match, and line then turns it into a space.
  EXPECT_EQ(noticeLine("a <\nb> c", 100), "a < b> c");

  const std::pair<std::string, std::string> links[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"HTTPS://example.com/", "https://example.com/"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"http://example.com/", ""},
      {"https://user:pw@example.com/", ""},
      {"https://:443/", ""},
      {"https:opaque", ""},
      {"javascript:alert(1)", ""},
      {"not a url", ""},
      {"", ""},
      // Written escaped, each byte as %XX, where a strict parser would drop the link.
      {"https://example.com/a b/c d?q=x y#f g", "https://example.com/a%20b/c%20d?q=x%20y#f%20g"},
      {"https://example.com/文档?标题=评论#段落",
       "https://example.com/%E6%96%87%E6%A1%A3?%E6%A0%87%E9%A2%98=%E8%AF%84%E8%AE%BA"
       "#%E6%AE%B5%E8%90%BD"},
      {"https://example.com/a|b?x=1|2#c|d", "https://example.com/a%7Cb?x=1%7C2#c%7Cd"},
      {"https://example.com/\"<>^`{}[]\\", "https://example.com/%22%3C%3E%5E%60%7B%7D%5B%5D%5C"},
      {"https://example.com/p?a?b#c?d#e", "https://example.com/p?a?b#c?d%23e"},
      {"https://example.com/?q=%7C ok", "https://example.com/?q=%7C%20ok"},
      // What the rules refuse stays refused, however lenient the parsing.
      {"https://exa mple.com/", ""},
      {"https://例子.com/", ""},
      {"https://a|b.com/", ""},
      {"https://us er@example.com/", ""},
      {"http://example.com/a b", ""},
      {"https:opaque path", ""},
      {"https://example.com/a\tb", ""},
      {"https://example.com/a\nb", ""},
      {"https://example.com/%zz", ""},
  };
  for (const auto& [text, want] : links)
    EXPECT_EQ(noticeLink(text), want) << text;
}

TEST(NoticeFromTaskTest, DeliveriesFollowThePolicy) {
  protocol::Task t;
  t.id = "t1";
  t.title = "Review";
  NotificationPolicy two = policy();
  two.targets.push_back(target());
  two.enabled = false;  // as readNotificationPolicy leaves it
  struct Case {
    std::string name;
    NotificationPolicy policy;
    std::string handling;
    bool delivered;
  };
  // A delivery is made only under scope "all", or under scope "record" with record handling, and
  // never for two targets or an empty policy.
  const Case cases[] = {
      {"all, agent", policy("all"), "agent", true},
      {"record, record", policy("record"), "record", true},
      {"record, agent", policy("record"), "agent", false},
      {"two targets", two, "record", false},
      {"empty policy", NotificationPolicy{}, "record", false},
  };
  for (const Case& c : cases) {
    NotificationEvent event = noticeFromTask(t, c.handling, c.policy, kReceived);
    EXPECT_EQ(event.version, 1) << c.name;
    EXPECT_EQ(event.key, notificationKey(t)) << c.name;
    EXPECT_EQ(event.taskId, "t1") << c.name;
    EXPECT_EQ(event.handling, c.handling) << c.name;
    EXPECT_EQ(event.title, "Review") << c.name;
    EXPECT_EQ(event.deliveries.size(), c.delivered ? 1u : 0u) << c.name;
    EXPECT_EQ(event.text.empty(), !c.delivered) << c.name;
    if (c.delivered) {
      EXPECT_EQ(event.deliveries[0].status, "pending");
      EXPECT_EQ(event.deliveries[0].updated, 1'700'000'000);
      EXPECT_EQ(event.deliveries[0].target.id, "id1");
      // zh-CN follows because neither the target nor the account asks for English.
      EXPECT_EQ(event.deliveries[0].target.locale, "zh-CN");
    }
  }
  // Written with an empty list, never null.
  Result<std::string> written =
      json::write(json::toValue(noticeFromTask(t, "agent", two, kReceived)));
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->find(R"("deliveries":[])"), std::string::npos);
}

TEST(NoticeFromTaskTest, FullAndCompactText) {
  UtcZone utc;
  protocol::Task t;
  t.id = "t1";
  t.repo = "feishu/doc";
  t.createdAt = 1'700'000'100;
  // The http source link and the comment link with user information are both refused, so the
  // reference's link is the one shown.
  t.sourceUrl = "http://insecure.example/";
  t.message =
      R"({"type":"feishu_comment_reference","title":"<b>Spec</b> draft","actor":"Ann\nLee",)"
      R"("body":"Please  fix <i>this</i> pivrex-origin:zz","action":"ignored",)"
      R"("comment_url":"https://bob@evil.example/","url":"https://ignored.example/",)"
      R"("reference":{"url":"https://open.feishu.cn/doc/1","action":"comment"}})";
  // Trace: provider feishu from the repo prefix, kind and action from the reference type, the time
  // from createdAt rather than kReceived, and the body with its tag and marker removed.
  NotificationEvent zh = noticeFromTask(t, "agent", policy(), kReceived);
  EXPECT_EQ(zh.title, "Spec draft");
  EXPECT_EQ(lines(zh.text), (std::vector<std::string>{
                                "飞书 · 飞书评论交办 comment",
                                "Spec draft",
                                "feishu/doc",
                                "操作者 Ann Lee",
                                "2023-11-14T22:15:00Z",
                                "Please  fix this",
                                "https://open.feishu.cn/doc/1",
                            }));

  NotificationPolicy english = policy();
  english.accountLocale = "en";
  // An app target takes the English account locale, and compact drops the repo, actor, time and
  // body lines.
  english.templ = "compact";
  NotificationEvent en = noticeFromTask(t, "agent", english, kReceived);
  EXPECT_EQ(en.deliveries.at(0).target.locale, "en");
  EXPECT_EQ(lines(en.text), (std::vector<std::string>{
                                "Feishu · Feishu comment handoff comment",
                                "Spec draft",
                                "https://open.feishu.cn/doc/1",
                            }));

  // A webhook target keeps its own locale whatever the account's.
  NotificationPolicy webhook = english;
  webhook.targets[0].kind = "webhook";
  EXPECT_EQ(noticeFromTask(t, "agent", webhook, kReceived).deliveries.at(0).target.locale, "zh-CN");
  webhook.targets[0].locale = "en";
  EXPECT_EQ(noticeFromTask(t, "agent", webhook, kReceived).deliveries.at(0).target.locale, "en");
}

TEST(NoticeFromTaskTest, FallbacksAndKinds) {
  UtcZone utc;
  protocol::Task t;
  t.id = "t1";
  // The tag and marker clean away, leaving "x"; the next title cleans to nothing, so the English
  // fallback fills both the title and the kind line.
  t.title = "<span>x</span><!--pivrex-review: 1-->";
  t.message = "not json";
  NotificationPolicy en = policy();
  en.accountLocale = "en";
  NotificationEvent event = noticeFromTask(t, "record", en, kReceived);
  EXPECT_EQ(event.title, "x");
  t.title = "<span></span><!--pivrex-review: 1-->";
  event = noticeFromTask(t, "record", en, kReceived);
  EXPECT_EQ(event.title, "External event");
  EXPECT_EQ(lines(event.text),
            (std::vector<std::string>{"GitHub · External event", "External event",
                                      "2023-11-14T22:13:20Z"}));

  t.title =
      "a\x01"
      "b";
  // The reference link carries user information and is refused, so the object's url, the last
  // candidate, is shown. The reference time replaces kReceived because the type is a Notion
  // comment.
  t.object = protocol::ObjectRef{0, "", "", {}, "notion", "page", "p", "https://notion.so/p"};
  t.message =
      R"({"type":"notion_comment_reference","title":"ignored","reference":{"occurred_at":1700000200,)"
      R"("url":"https://u:p@notion.so/x"}})";
  // The message title "ignored" is not used because the task title cleans to "a b".
  event = noticeFromTask(t, "record", policy(), kReceived);
  EXPECT_EQ(event.title, "a b");
  EXPECT_EQ(lines(event.text),
            (std::vector<std::string>{"Notion · Notion 评论交办", "a b", "2023-11-14T22:16:40Z",
                                      "https://notion.so/p"}));
}

TEST(SaveNotificationEventTest, NeverOverwrites) {
  TempDir dir;
  // The nested journal directory does not exist beforehand, yet the save below succeeds and the
  // file appears.
  const std::string journal = dir.path() + "/notices/p";
  protocol::Task t;
  t.id = "t1";
  NotificationEvent event = noticeFromTask(t, "agent", policy(), kReceived);
  ASSERT_FALSE(saveNotificationEvent(journal, nullptr));
  ASSERT_FALSE(saveNotificationEvent(journal, &event));
  const std::string name = "notices/p/" + event.key + ".json";
  EXPECT_EQ(dir.read(name), *json::writeIndented(json::toValue(event)));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  NotificationEvent changed = event;
  changed.title = "other";
  // Saving a changed event under the same key succeeds and leaves the first file's bytes
  // unchanged.
  ASSERT_FALSE(saveNotificationEvent(journal, &changed));
  EXPECT_EQ(dir.read(name), *json::writeIndented(json::toValue(event)));

  for (const std::string& key :
       {std::string("../../escape"), std::string(64, 'A'), std::string(63, 'a')}) {
    changed.key = key;
    EXPECT_EQ(saveNotificationEvent(journal, &changed).text(), "invalid_notification_key") << key;
  }
}

TEST(NotificationErrorTest, Codes) {
  EXPECT_EQ(notificationError(Error{}), "");
  EXPECT_EQ(notificationError(Error("feishu_send_failed")), "feishu_send_failed");
  // Two characters is the shortest plain code; "a" is too short, and 102 characters is over the
  // 101 allowed.
  EXPECT_EQ(notificationError(Error("ab")), "ab");
  EXPECT_EQ(notificationError(Error("a")), "notification_operation_failed");
  EXPECT_EQ(notificationError(Error("Bad_code")), "notification_operation_failed");
  EXPECT_EQ(notificationError(Error("code: detail")), "notification_operation_failed");
  EXPECT_EQ(notificationError(Error(std::string(102, 'a'))), "notification_operation_failed");
}

}  // namespace
}  // namespace bridge::notify
