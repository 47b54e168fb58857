#pragma once

// The agent rules file: the user's own handling rules for comments that reach an agent as
// references (code-host reviews, document comments). "agent-rules.json" beside the state file
// maps a rule key ("gitee/all/comment", "feishu/docx/comment", ...) to the text the agent gets
// with the reference; without a rule for its key a reference carries the default rule.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "storage/layout.h"

namespace bridge::intake {

// The rule delivered when the file has none under the reference's keys.
inline constexpr std::string_view kDefaultAgentRule =
    "按时间理解评论线程和相关引用，按需读取附件。提问就回答，明确要求修改才编辑，意图不明先澄清。"
    "在同一线程说明处理结果和未完成事项。";

// The longest rule text accepted, in bytes.
inline constexpr std::size_t kMaxAgentRuleBytes = 16384;

// The file's content; members absent from the file keep these defaults.
struct AgentRules {
  std::int64_t version = 1;
  std::int64_t revision = 1;
  std::map<std::string, std::string> rules;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("version", self.version);
    v("revision", self.revision);
    v("rules", self.rules);
  }
};

// The rules file exists but is not one the bridge can use: it does not decode, a member has the
// wrong type, or its version, revision or a rule is out of bounds.
inline constexpr char kAgentRulesInvalid[] = "agent_rules_invalid";

// Carried by an error of handlingRule that comes from the rules file itself (its content or its
// mode) rather than from the disk: only the references that need a rule are held back by it,
// and `fault` ("agent_rules_invalid: ..." or "file_requires_mode_0600") says what is wrong with
// the file. The error's own text is unchanged.
struct BrokenAgentRules : ErrorData {
  explicit BrokenAgentRules(Error f) : fault(std::move(f)) {}
  Error fault;
};

// Reads the rules file with the private-file rules (a regular file, not a link, no group or
// other permission bits). A missing file gives the defaults; any other read or decoding error
// is returned as it came.
Result<AgentRules> readAgentRules(const storage::StorageLayout& layout);

// The rule a reference gets, with the revision of the file it came from.
struct HandlingRule {
  std::string text;
  std::int64_t revision = 1;
};

// Reads the rules file and picks the rule under the first of `keys` that the file holds (a key
// present with an empty text counts), else the default rule. A file whose version is not 1 or
// whose revision is below 1, or a chosen rule longer than kMaxAgentRuleBytes, fails with
// `invalidCode`; read errors are returned with their text unchanged. Either carries
// BrokenAgentRules when the file itself is at fault.
Result<HandlingRule> handlingRule(const storage::StorageLayout& layout,
                                  const std::vector<std::string>& keys,
                                  std::string_view invalidCode);

// True when the rules file is missing, or reads with a valid version and revision: it holds back
// no reference as a whole (a rule too long holds back only the references that choose it).
bool agentRulesUsable(const storage::StorageLayout& layout);

}  // namespace bridge::intake
