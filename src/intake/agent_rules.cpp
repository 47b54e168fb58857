/*
 * Reads the agent rules file and turns it into the rule a reference gets. readAgentRules gives the
 * defaults for a missing file. handlingRule picks the rule under the first key that matches, then
 * checks the header and the chosen rule's length. It wraps any error that concerns the file alone
 * in BrokenAgentRules, which callers can tell apart from a disk failure. agentRulesUsable checks
 * only that the file reads and has a valid header.
 */
#include "intake/agent_rules.h"

#include "base/private_files.h"

namespace bridge::intake {

namespace {

// `text` as the error, marked as the rules file's own fault `fault`; `cause` keeps the read
// error (and its errno) behind it.
Error brokenFile(std::string text, Error fault, Error cause = {}) {
  // The returned error keeps `text`, with `fault` as its data and `cause` behind it.
  return Error::withData(std::move(text), std::make_shared<BrokenAgentRules>(std::move(fault)),
                         std::move(cause));
}

Error invalidFile(std::string_view invalidCode, std::string_view why) {
  return brokenFile(std::string(invalidCode),
                    Error(std::string(kAgentRulesInvalid) + ": " + std::string(why)));
}

bool validHeader(const AgentRules& file) {
  return file.version == 1 && file.revision >= 1;
}

}  // namespace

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
  if (!file) {
    const Error& err = file.error();
    // A failing disk is not the file's fault: it is returned as it came.
    if (!concernsFileAlone(err))
      return err;
    // A mode error is its own fault. Any other file error, such as a failed decode, becomes an
    // agent_rules_invalid fault with the read error's text appended.
    Error fault = err.code() == kFileRequiresMode0600
                      ? err
                      : Error(std::string(kAgentRulesInvalid) + ": " + err.text());
    // The caller sees the read error's own text, with the original error kept as the cause.
    return brokenFile(err.text(), std::move(fault), err);
  }
  HandlingRule rule{std::string(kDefaultAgentRule), file->revision};
  std::string chosen = "the default rule";
  for (const std::string& key : keys) {
    auto it = file->rules.find(key);
    if (it != file->rules.end()) {
      rule.text = it->second;
      chosen = "the rule under " + key;
      break;
    }
  }
  // A bad header fails whichever rule was chosen, including the default.
  if (!validHeader(*file))
    return invalidFile(invalidCode, "version must be 1 and revision at least 1");
  // Only the chosen rule is measured, so an over-long rule under a key nobody asked for does not
  // fail.
  if (rule.text.size() > kMaxAgentRuleBytes)
    return invalidFile(invalidCode,
                       chosen + " is longer than " + std::to_string(kMaxAgentRuleBytes) + " bytes");
  return rule;
}

bool agentRulesUsable(const storage::StorageLayout& layout) {
  Result<AgentRules> file = readAgentRules(layout);
  return file && validHeader(*file);
}

}  // namespace bridge::intake
