/*
 * Tests the code-host preparer against a fresh ReferenceWorld in every case, so rules files never
 * carry over. Two tests pin the exact bytes of a prepared Gitee and GitLab message. One table
 * breaks a single field of a valid reference or task and expects "invalid_code_host_reference"
 * with the message untouched. A second table varies the rules file and checks the error, the rule
 * text and the revision.
 */
#include "intake/code_host_reference.h"

#include <gtest/gtest.h>

#include <functional>

#include "intake/artifact_identity.h"
#include "support/reference_world.h"

namespace bridge::intake {
namespace {

using testing::artifact;
using testing::Reference;
using testing::ReferenceWorld;

// The instance URL has a path, so the GitLab cases can test a URL that only shares its prefix.
const std::string kGitlabBase = "https://gitlab.example.com/sub";

protocol::ObjectRef giteePR() {
  // The native id "123_7" is the reference's repository_id and number joined by "_". The URL is
  // the one validGiteeReference rebuilds from repo "owner/repo" and number "7".
  return artifact("gitee", hosts::kGitee, "pull_request", "123_7",
                  "https://gitee.com/owner/repo/pulls/7");
}
Reference giteeReference() {
  // Every member here passes its check. Each invalid case changes exactly one of them, or the
  // task, so the refusal shows which check fires.
  return Reference()
      .set("type", "gitee_comment_reference")
      .set("version", 1)
      .set("url", "https://gitee.com/owner/repo/pulls/7")
      .set("repo", "owner/repo")
      .set("repository_id", "123")
      .set("number", "7")
      .set("comment_id", "99");
}

protocol::ObjectRef gitlabMR() {
  // The native id "55_3" pairs with project_id "55" and number "3". Both the instance and the URL
  // start from kGitlabBase.
  return artifact("gitlab", kGitlabBase, "merge_request", "55_3",
                  kGitlabBase + "/group/proj/-/merge_requests/3");
}
Reference gitlabReference() {
  // The discussion id "abc_DEF-1" uses letters, digits, "_" and "-", all inside the 1-to-128
  // character pattern.
  return Reference()
      .set("type", "gitlab_comment_reference")
      .set("version", 1)
      .set("url", kGitlabBase + "/group/proj/-/merge_requests/3")
      .set("project_id", "55")
      .set("number", "3")
      .set("note_id", "1001")
      .set("discussion_id", "abc_DEF-1")
      .set("instance_url", kGitlabBase);
}

TEST(CodeHostReference, GiteeMessageBytes) {
  ReferenceWorld world;
  protocol::Task task = ReferenceWorld::task("gitee_comment_reference", giteePR(), {});
  // Spaces between members, an unknown member with characters the writer escapes.
  task.message =
      R"({ "type": "gitee_comment_reference", "version": 1, "url": "https://gitee.com/owner/repo/pulls/7",)"
      R"( "repo": "owner/repo", "repository_id": "123", "number": "7", "comment_id": "99", "note": "a<b>&" })";
  // With no rules file written, the rule is the default text at revision 1.
  ASSERT_FALSE(prepareCodeHostReference(world.cfg, world.layout, task));
  EXPECT_EQ(
      task.message,
      R"({"instruction":"使用原会话已授权的 Gitee 工具回查 PR 及 comment_id，核对原文件与提交版本。)"
      R"(需要修改时更新原 PR，在 PR 总览引用原评论链接回复。使用 issue_comment 登记回帖，确认实际生成的评论 ID。)"
      R"( 原始任务发起人未知；不要猜测通知对象，也不要默认使用群聊、最近联系人或评审者。请在当前对话说明无法确定通知对象。",)"
      R"("reference":{"type":"gitee_comment_reference","version":1,"url":"https://gitee.com/owner/repo/pulls/7",)"
      R"("repo":"owner/repo","repository_id":"123","number":"7","comment_id":"99","note":"a\u003cb\u003e\u0026"},)"
      R"("rule":"按时间理解评论线程和相关引用，按需读取附件。提问就回答，明确要求修改才编辑，意图不明先澄清。)"
      R"(在同一线程说明处理结果和未完成事项。","rule_revision":1,"type":"gitee_comment_reference"})");
}

TEST(CodeHostReference, GitlabMessageBytesWithARule) {
  ReferenceWorld world;
  // The rule " r1 " keeps its spaces here, because the code-host preparer does not trim the rule
  // text, and its revision 3 comes from the file.
  ASSERT_NO_FATAL_FAILURE(
      world.writeRules(R"({"version":1,"revision":3,"rules":{"gitlab/all/comment":" r1 "}})"));
  protocol::Task task =
      ReferenceWorld::task("gitlab_comment_reference", gitlabMR(), gitlabReference());
  // The message is kept before preparing so the expected bytes can embed the reference as it was
  // sent.
  const std::string reference = task.message;
  ASSERT_FALSE(prepareCodeHostReference(world.cfg, world.layout, task));
  EXPECT_EQ(
      task.message,
      R"({"instruction":"使用原会话已授权的 GitLab 工具，从指定实例、项目和 MR 回查 discussion_id 和 note_id。)"
      R"(核对原 diff，按需修改原 MR，回复同一 discussion。用 document_reply 登记，parent_id 为原 discussion_id，)"
      R"(确认实际生成的 note ID。 原始任务发起人未知；不要猜测通知对象，也不要默认使用群聊、最近联系人或评审者。)"
      R"(请在当前对话说明无法确定通知对象。","reference":)" +
          reference + R"(,"rule":" r1 ","rule_revision":3,"type":"gitlab_comment_reference"})");
}

// Each case breaks one thing of a valid reference or of its task; every one is refused with
// "invalid_code_host_reference" and leaves the task as it was.
TEST(CodeHostReference, InvalidReferences) {
  using Edit = std::function<void(protocol::Task&, Reference&)>;
  struct Case {
    std::string name;
    bool gitee;
    Edit edit;
  };
  // Wraps a single string-valued change to the reference as an edit.
  auto refSet = [](std::string key, std::string value) {
    return [=](protocol::Task&, Reference& r) { r.set(key, value); };
  };
  const Case cases[] = {
      {"gitee: version 2", true, [](protocol::Task&, Reference& r) { r.set("version", 2); }},
      {"gitee: version as text", true, refSet("version", "1")},
      {"gitee: number as integer", true, [](protocol::Task&, Reference& r) { r.set("number", 7); }},
      {"gitee: binding version 0", true,
       [](protocol::Task& t, Reference&) { t.bindingVersion = 0; }},
      {"gitee: no object", true, [](protocol::Task& t, Reference&) { t.object.reset(); }},
      {"gitee: type differs from kind", true,
       [](protocol::Task& t, Reference&) { t.executionKind = "gitlab_comment_reference"; }},
      {"gitee: url differs from object", true,
       [](protocol::Task& t, Reference&) { t.object->url += "/"; }},
      {"gitee: native id of another PR", true, refSet("repository_id", "124")},
      {"gitee: comment id not a number", true, refSet("comment_id", "9a")},
      {"gitee: comment id with leading zero", true, refSet("comment_id", "099")},
      {"gitee: three segments", true,
       [](protocol::Task& t, Reference& r) {
         // The repo, the reference URL and the object URL change together. Only the two-segment
         // check can then refuse it.
         r.set("repo", "a/owner/repo").set("url", "https://gitee.com/a/owner/repo/pulls/7");
         t.object->url = "https://gitee.com/a/owner/repo/pulls/7";
       }},
      {"gitee: one segment", true,
       [](protocol::Task& t, Reference& r) {
         r.set("repo", "repo").set("url", "https://gitee.com/repo/pulls/7");
         t.object->url = "https://gitee.com/repo/pulls/7";
       }},
      {"gitee: segment ..", true,
       [](protocol::Task& t, Reference& r) {
         // The URLs still match each other and the rebuilt form, so only the "." and ".." rule
         // refuses these two cases.
         r.set("repo", "owner/..").set("url", "https://gitee.com/owner/../pulls/7");
         t.object->url = "https://gitee.com/owner/../pulls/7";
       }},
      {"gitee: segment .", true,
       [](protocol::Task& t, Reference& r) {
         r.set("repo", "./repo").set("url", "https://gitee.com/./repo/pulls/7");
         t.object->url = "https://gitee.com/./repo/pulls/7";
       }},
      {"gitee: url with trailing slash", true,
       [](protocol::Task& t, Reference& r) {
         // Reference and object agree, but the rebuilt URL has no trailing slash, so the equality
         // in validGiteeReference fails.
         r.set("url", "https://gitee.com/owner/repo/pulls/7/");
         t.object->url = "https://gitee.com/owner/repo/pulls/7/";
       }},
      {"gitee: url on another host", true,
       [](protocol::Task& t, Reference& r) {
         r.set("url", "https://gitee.example/owner/repo/pulls/7");
         t.object->url = "https://gitee.example/owner/repo/pulls/7";
       }},
      {"gitee: reference of the other host", true,
       [](protocol::Task& t, Reference& r) {
         // Type and kind agree, but the provider is still gitee, so checkedInstruction finds no
         // branch for it.
         r.set("type", "gitlab_comment_reference");
         t.executionKind = "gitlab_comment_reference";
       }},
      {"gitlab: native id of another MR", false, refSet("project_id", "56")},
      {"gitlab: note id not a number", false, refSet("note_id", "x")},
      {"gitlab: discussion id of 129 characters", false,
       refSet("discussion_id", std::string(129, 'd'))},
      {"gitlab: discussion id with a dot", false, refSet("discussion_id", "abc.def")},
      {"gitlab: empty discussion id", false, refSet("discussion_id", "")},
      {"gitlab: instance differs", false, refSet("instance_url", "https://gitlab.example.com")},
      {"gitlab: url on another instance", false,
       [](protocol::Task& t, Reference& r) {
         // The instance URL is left alone, so the prefix check fails.
         const std::string url = "https://other.example/sub/group/proj/-/merge_requests/3";
         r.set("url", url);
         t.object->url = url;
       }},
      {"gitlab: url of another MR", false,
       [](protocol::Task& t, Reference& r) {
         const std::string url = kGitlabBase + "/group/proj/-/merge_requests/33";
         r.set("url", url);
         t.object->url = url;
       }},
      {"gitlab: url that only shares the instance's prefix", false,
       [](protocol::Task& t, Reference& r) {
         // "subx" begins with the instance URL, but the URL lacks the "/" after it, so the prefix
         // check refuses it.
         const std::string url = kGitlabBase + "x/group/proj/-/merge_requests/3";
         r.set("url", url);
         t.object->url = url;
       }},
      {"gitlab: provider gitee", false,
       [](protocol::Task& t, Reference&) { t.object = giteePR(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceWorld world;
    Reference ref = c.gitee ? giteeReference() : gitlabReference();
    protocol::Task task =
        ReferenceWorld::task(c.gitee ? "gitee_comment_reference" : "gitlab_comment_reference",
                             c.gitee ? giteePR() : gitlabMR(), ref);
    // Edits run before the message is written, so changes to the reference reach the serialized
    // message.
    c.edit(task, ref);
    task.message = ref.text();
    const protocol::Task before = task;
    EXPECT_EQ(prepareCodeHostReference(world.cfg, world.layout, task).text(),
              kInvalidCodeHostReference);
    // Only the message is compared, since the preparer writes nothing else on these failures.
    EXPECT_EQ(task.message, before.message);
  }
}

TEST(CodeHostReference, RulesFile) {
  struct Case {
    std::string name, file;
    mode_t mode;
    std::string wantError, wantRule;
    // A case that leaves the revision out expects 1, the revision when the file gives none.
    std::int64_t wantRevision = 1;
  };
  // Revision 0, version 2 and a 16385-character rule give kCodeHostRuleInvalid. A group-readable
  // file keeps its own error. An empty rule stays empty rather than falling back. A rule only for
  // gitlab leaves the Gitee task on the default text.
  const Case cases[] = {
      {"revision 0", R"({"revision":0})", 0600, kCodeHostRuleInvalid, ""},
      {"version 2", R"({"version":2,"rules":{"gitee/all/comment":"r"}})", 0600,
       kCodeHostRuleInvalid, ""},
      {"rule too long", R"({"rules":{"gitee/all/comment":")" + std::string(16385, 'x') + R"("}})",
       0600, kCodeHostRuleInvalid, ""},
      // A broken rules file stops intake with its own error.
      {"group readable", "{}", 0640, "file_requires_mode_0600", ""},
      {"no revision member", R"({"rules":{"gitee/all/comment":"r"}})", 0600, "", "r"},
      {"empty rule", R"({"revision":2,"rules":{"gitee/all/comment":""}})", 0600, "", "", 2},
      {"the other host's rule", R"({"rules":{"gitlab/all/comment":"r"}})", 0600, "",
       std::string(testing::kDefaultRuleText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceWorld world;
    ASSERT_NO_FATAL_FAILURE(world.writeRules(c.file, c.mode));
    protocol::Task task =
        ReferenceWorld::task("gitee_comment_reference", giteePR(), giteeReference());
    const std::string before = task.message;
    Error err = prepareCodeHostReference(world.cfg, world.layout, task);
    // An error case also checks that the message is unchanged before moving to the next case.
    if (!c.wantError.empty()) {
      EXPECT_EQ(err.text(), c.wantError);
      EXPECT_EQ(task.message, before);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    Result<json::Value> prepared = json::parse(task.message);
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(testing::member(*prepared, "rule"), c.wantRule);
    ASSERT_NE(prepared->find("rule_revision"), nullptr);
    EXPECT_EQ(prepared->find("rule_revision")->asInt64(), c.wantRevision);
  }
}

}  // namespace
}  // namespace bridge::intake
