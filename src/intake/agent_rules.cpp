#include "intake/agent_rules.h"

#include "base/private_files.h"

namespace bridge::intake {

Result<AgentRules> readAgentRules(const storage::StorageLayout& layout) {
  AgentRules rules;
  if (Error err = readPrivate(layout.agentRulesPath(), rules)) {
    if (isNotFound(err))
      return AgentRules{};
    return err;
  }
  return rules;
}

Result<HandlingRule> handlingRule(const storage::StorageLayout& layout,
                                  const std::vector<std::string>& keys,
                                  std::string_view invalidCode) {
  Result<AgentRules> file = readAgentRules(layout);
  if (!file)
    return file.error();
  HandlingRule rule{std::string(kDefaultAgentRule), file->revision};
  for (const std::string& key : keys) {
    auto it = file->rules.find(key);
    if (it != file->rules.end()) {
      rule.text = it->second;
      break;
    }
  }
  if (file->version != 1 || file->revision < 1 || rule.text.size() > kMaxAgentRuleBytes)
    return Error(std::string(invalidCode));
  return rule;
}

}  // namespace bridge::intake
