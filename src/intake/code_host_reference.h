#pragma once

// Code-host references: a comment on a Gitee pull request or a GitLab merge request reaches the
// bridge as a handoff whose message says where the comment is, not what it says; the agent reads
// it with the code-host tools it already has. The preparer checks the reference against the
// handoff's verified artifact and replaces the message with the instruction, the reference, the
// user's handling rule and the rule's revision.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/records.h"
#include "storage/config.h"
#include "storage/layout.h"

namespace bridge::intake {

inline constexpr char kInvalidCodeHostReference[] = "invalid_code_host_reference";
inline constexpr char kCodeHostRuleInvalid[] = "code_host_rule_invalid";

// The reference record of the incoming message. Gitee fills repo, repository_id and
// comment_id; GitLab fills project_id, note_id, discussion_id and instance_url.
struct CodeHostReference {
  std::string type;
  std::int64_t version = 0;
  std::string url;
  std::string repo;
  std::string repositoryId;
  std::string projectId;
  std::string number;
  std::string commentId;
  std::string noteId;
  std::string discussionId;
  std::string instanceUrl;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("type", self.type);
    v("version", self.version);
    v("url", self.url);
    v("repo", self.repo);
    v("repository_id", self.repositoryId);
    v("project_id", self.projectId);
    v("number", self.number);
    v("comment_id", self.commentId);
    v("note_id", self.noteId);
    v("discussion_id", self.discussionId);
    v("instance_url", self.instanceUrl);
  }
};

inline constexpr std::string_view kGiteeInstruction =
    "使用原会话已授权的 Gitee 工具回查 PR 及 comment_id，核对原文件与提交版本。需要修改时更新原 "
    "PR，在 PR 总览引用原评论链接回复。使用 issue_comment 登记回帖，确认实际生成的评论 ID。";
inline constexpr std::string_view kGitlabInstruction =
    "使用原会话已授权的 GitLab 工具，从指定实例、项目和 MR 回查 discussion_id 和 note_id。核对原 "
    "diff，按需修改原 MR，回复同一 discussion。用 document_reply 登记，parent_id 为原 "
    "discussion_id，确认实际生成的 note ID。";

// Prepares a "gitee_comment_reference" or "gitlab_comment_reference" handoff into
// {instruction, reference, rule, rule_revision, type}. A reference that does not fit the task's
// artifact is "invalid_code_host_reference"; an unacceptable rules file is
// "code_host_rule_invalid"; other errors reading the rules file come back unchanged. On any
// failure the task is left as it was.
Error prepareCodeHostReference(const storage::Config& cfg, const storage::StorageLayout& layout,
                               protocol::Task& task);

}  // namespace bridge::intake
