/*
 * Table-driven checks of validArtifactObject and validGitlabInstance. Most objects come from a
 * helper that always builds the correct externalId, so a false result in the identity table comes
 * from the provider, instance, kind or native-id rule. The version and external-id rules are
 * tested by editing a good object afterwards.
 */
#include "intake/artifact_identity.h"

#include <gtest/gtest.h>

#include "support/handoff_world.h"

namespace bridge::intake {
namespace {

using protocol::ObjectRef;

using testing::cat;
using testing::kUUID;
using testing::kUUID2;

ObjectRef object(std::string provider, std::string instance, std::string kind,
                 std::string nativeId) {
  ObjectRef o;
  o.identityVersion = 1;
  // Computed before the parameters below are moved from, so it uses their original values.
  o.externalId = artifactExternalID(provider, instance, kind, nativeId);
  o.provider = std::move(provider);
  o.instance = std::move(instance);
  o.kind = std::move(kind);
  o.nativeId = std::move(nativeId);
  return o;
}

TEST(ArtifactIdentity, IdentityTable) {
  struct Case {
    ObjectRef object;
    bool valid;
  };
  // Each provider gets at least one valid case and cases that each break one rule: kind, instance
  // spelling, or native-id length, zero, case or character set. "dropbox" has no table row at all.
  const Case cases[] = {
      {object("github", "github.com", "pull_request", "42"), true},
      {object("github", "github.com", "issue", "1"), true},
      {object("github", "github.com", "pull_request", "0"), false},
      {object("github", "github.com", "pull_request", "042"), false},
      {object("github", "github.com", "pull_request", std::string(41, '9')), false},
      {object("github", "github.com", "merge_request", "42"), false},
      {object("github", "www.github.com", "pull_request", "42"), false},
      {object("github", "GitHub.com", "pull_request", "42"), false},
      {object("gitlab", "https://gitlab.example.com", "merge_request", "12_7"), true},
      {object("gitlab", "http://gitlab.lan", "merge_request", "12_7"), true},
      {object("gitlab", "https://gitlab.example.com", "pull_request", "12_7"), false},
      {object("gitlab", "https://gitlab.example.com/", "merge_request", "12_7"), false},
      {object("gitlab", "https://gitlab.example.com", "merge_request", "12"), false},
      {object("gitlab", "https://gitlab.example.com", "merge_request", "0_7"), false},
      {object("gitee", "gitee.com", "pull_request", "3_9"), true},
      {object("gitee", "gitee.com", "merge_request", "3_9"), false},
      {object("bitbucket", "bitbucket.org", "pull_request", cat({kUUID, "_5"})), true},
      {object("bitbucket", "bitbucket.org", "pull_request", "repo_5"), false},
      {object("feishu", "open.feishu.cn", "docx", "doxcnAbc_12-x"), true},
      {object("feishu", "open.feishu.cn", "slides", "Tok"), true},
      {object("feishu", "open.feishu.cn", "whiteboard", "Tok"), true},
      {object("feishu", "open.feishu.cn", "docx", "a.b"), false},
      {object("feishu", "open.feishu.cn", "docx", std::string(129, 'a')), false},
      {object("lark", "open.larksuite.com", "bitable", "Tok"), true},
      {object("lark", "open.larksuite.com", "slides", "Tok"), false},
      {object("lark", "open.feishu.cn", "docx", "Tok"), false},
      {object("notion", "api.notion.com", "page", kUUID), true},
      {object("notion", "api.notion.com", "database", kUUID), true},
      {object("notion", "api.notion.com", "page", "0F8FAD5B-D9CB-469F-A165-70867728950E"), false},
      {object("notion", "www.notion.so", "page", kUUID), false},
      {object("google", "docs.google.com", "form", "1AbC_d-e"), true},
      {object("google", "docs.google.com", "drawing", "1AbC"), false},
      {object("figma", "figma.com", "file", "AbCd1234"), true},
      {object("figma", "figma.com", "file", "AbCd123"), false},
      {object("figma", "figma.com", "file", "AbCd-1234"), false},
      {object("figma", "www.figma.com", "file", "AbCd1234"), false},
      {object("linear", "linear.app", "issue", kUUID), true},
      {object("clickup", "app.clickup.com", "task", "86abc"), true},
      {object("frameio", "next.frame.io", "file", cat({kUUID, "_", kUUID2})), true},
      {object("frameio", "next.frame.io", "file", kUUID), false},
      {object("dropbox", "dropbox.com", "file", "x"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validArtifactObject(c.object), c.valid) << c.object.externalId;
  }
}

TEST(ArtifactIdentity, ExternalIdAndVersionRules) {
  // The canonical text is asserted literally here, pinning the exact format artifactExternalID
  // builds.
  const ObjectRef good = object("github", "github.com", "pull_request", "42");
  ASSERT_TRUE(validArtifactObject(good));
  EXPECT_EQ(good.externalId, "artifact:v1:github:github.com:pull_request:42");

  EXPECT_FALSE(validArtifactObject(std::nullopt));
  ObjectRef v = good;
  // Only identity version 1 is accepted.
  for (std::int64_t version : {0, 2}) {
    v.identityVersion = version;
    EXPECT_FALSE(validArtifactObject(v)) << version;
  }
  ObjectRef other = good;
  // A well-formed identity for another artifact is rejected, as is one padded with a space.
  other.externalId = "artifact:v1:github:github.com:pull_request:43";
  EXPECT_FALSE(validArtifactObject(other));
  other.externalId = cat({good.externalId, " "});
  EXPECT_FALSE(validArtifactObject(other));
  // The URL and location play no part.
  ObjectRef decorated = good;
  // Fields outside the identity parts are never consulted, whatever they hold.
  decorated.url = "anything";
  decorated.location.emplace("path", std::string(1, 'x'));
  EXPECT_TRUE(validArtifactObject(decorated));
  // A native id with a trailing line feed must not pass a "$"-anchored pattern.
  EXPECT_FALSE(validArtifactObject(object("github", "github.com", "pull_request", "42\n")));
  // Bytes that are not valid UTF-8 fail before the pattern is tried.
  EXPECT_FALSE(validArtifactObject(object("feishu", "open.feishu.cn", "docx", "ab\xff")));
}

TEST(ArtifactIdentity, GitlabInstances) {
  struct Case {
    const char* url;
    bool valid;
  };
  const Case cases[] = {
      {"https://gitlab.example.com", true},
      {"https://gitlab.example.com:8443", true},
      {"https://gitlab.example.com/gitlab", true},
      {"https://8.8.8.8", true},
      {"https://gitlab.example.com/", false},
      {"https://gitlab.example.com/gitlab/", false},
      {"https://user@gitlab.example.com", false},
      {"https://gitlab.example.com?x=1", false},
      {"https://gitlab.example.com#top", false},
      {"HTTPS://gitlab.example.com", false},
      {"ftp://gitlab.example.com", false},
      {"https://", false},
      {"gitlab.example.com", false},
      {"https://h:8x", false},
      // http only with a local host
      {"http://gitlab", true},
      {"http://gitlab:8080", true},
      {"http://git-lab1", true},
      {"http://Gitlab", false},
      {"http://gitlab-", false},
      {"http://gitlab.test", true},
      {"http://a.b.internal:81", true},
      {"http://gitlab.localhost", true},
      {"http://box.local", true},
      {"http://box.lan", true},
      {"http://box.home.arpa", true},
      {"http://box.arpa", false},
      {"http://gitlab.example.com", false},
      {"http://10.1.2.3", true},
      {"http://172.16.0.1:8080", true},
      {"http://172.32.0.1", false},
      {"http://192.168.1.1", true},
      {"http://127.0.0.1", true},
      {"http://100.64.0.1", true},
      {"http://100.127.255.254", true},
      {"http://100.128.0.1", false},
      {"http://169.254.1.1", false},
      {"http://8.8.8.8", false},
      {"http://[::1]", true},
      {"http://[fd00::1]:8080", true},
      {"http://[::ffff:10.0.0.1]", true},
      {"http://[::ffff:8.8.8.8]", false},
      {"http://[fe80::1]", false},
      {"http://[2001:db8::1]", false},
  };
  // The URL is printed on failure, since the cases have no names.
  for (const Case& c : cases) {
    EXPECT_EQ(validGitlabInstance(c.url), c.valid) << c.url;
  }
}

}  // namespace
}  // namespace bridge::intake
