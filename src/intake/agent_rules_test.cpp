/*
 * Tests the rules file through a ReferenceWorld that writes it. A missing file gives the defaults,
 * the first listed key present in the file wins, and header or length problems fail with the
 * caller's invalid code. Unreadable, mistyped or wrongly moded files must fail with
 * BrokenAgentRules attached and never fall back to the defaults. A symbolic link at the rules path
 * is refused.
 */
#include "intake/agent_rules.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/private_files.h"
#include "support/reference_world.h"

namespace bridge::intake {
namespace {

using testing::ReferenceWorld;

// A code distinct from kAgentRulesInvalid, which shows that the error text is the caller's code
// while the fault still carries kAgentRulesInvalid.
constexpr char kInvalid[] = "rule_invalid_for_test";

TEST(AgentRules, MissingFileGivesTheDefaults) {
  ReferenceWorld world;
  Result<AgentRules> rules = readAgentRules(world.layout);
  ASSERT_TRUE(rules.ok()) << rules.error().text();
  EXPECT_EQ(rules->version, 1);
  EXPECT_EQ(rules->revision, 1);
  EXPECT_TRUE(rules->rules.empty());

  Result<HandlingRule> rule = handlingRule(world.layout, {"gitee/all/comment"}, kInvalid);
  ASSERT_TRUE(rule.ok()) << rule.error().text();
  EXPECT_EQ(rule->text, testing::kDefaultRuleText);
  EXPECT_EQ(rule->revision, 1);
}

// Which rule a file gives for the keys {"a/x/comment", "a/all/comment"}, or which error.
TEST(AgentRules, ChoiceAndAcceptance) {
  // Exactly kMaxAgentRuleBytes long: "rule at the limit" passes, and the same text plus one 'r'
  // fails.
  const std::string big(kMaxAgentRuleBytes, 'r');
  struct Case {
    std::string name, file, wantRule, wantError;
    std::int64_t wantRevision = 1;
  };
  // Cases that set no revision expect 1, the member's default.
  const Case cases[] = {
      {"first key wins", R"({"revision":4,"rules":{"a/all/comment":"all","a/x/comment":"x"}})", "x",
       "", 4},
      {"second key", R"({"rules":{"a/all/comment":"all","b/x/comment":"other"}})", "all", ""},
      {"no key: default", R"({"rules":{"b/all/comment":"other"}})",
       std::string(testing::kDefaultRuleText), ""},
      {"empty text is a rule", R"({"rules":{"a/x/comment":""}})", "", ""},
      {"spaces are kept", R"({"rules":{"a/x/comment":"  r \n"}})", "  r \n", ""},
      {"no members: defaults", "{}", std::string(testing::kDefaultRuleText), ""},
      {"null rules", R"({"version":1,"revision":2,"rules":null})",
       std::string(testing::kDefaultRuleText), "", 2},
      {"rule at the limit", R"({"rules":{"a/x/comment":")" + big + R"("}})", big, ""},
      {"rule over the limit", R"({"rules":{"a/x/comment":")" + big + R"(r"}})", "", kInvalid},
      {"over the limit under an unused key", R"({"rules":{"z":")" + big + R"(r"}})",
       std::string(testing::kDefaultRuleText), ""},
      {"version 2", R"({"version":2})", "", kInvalid},
      {"version 0", R"({"version":0})", "", kInvalid},
      {"revision 0", R"({"revision":0})", "", kInvalid},
      {"negative revision", R"({"revision":-3})", "", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceWorld world;
    ASSERT_NO_FATAL_FAILURE(world.writeRules(c.file));
    Result<HandlingRule> rule =
        handlingRule(world.layout, {"a/x/comment", "a/all/comment"}, kInvalid);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(rule.ok());
      EXPECT_EQ(rule.error().text(), c.wantError);
      // The file's own fault: the pass holds back only what needs the rule.
      const BrokenAgentRules* broken = rule.error().data<BrokenAgentRules>();
      ASSERT_NE(broken, nullptr);
      // The fault code is agent_rules_invalid even though the error text is kInvalid.
      EXPECT_EQ(broken->fault.code(), kAgentRulesInvalid);
      continue;
    }
    ASSERT_TRUE(rule.ok()) << rule.error().text();
    EXPECT_EQ(rule->text, c.wantRule);
    EXPECT_EQ(rule->revision, c.wantRevision);
  }
}

// A file that cannot be trusted or read is an error of its own, never the defaults.
TEST(AgentRules, UnreadableFileIsAnErrorNotTheDefaults) {
  struct Case {
    std::string name, file;
    mode_t mode;
    std::string want;  // empty: any error other than the invalid-rule code
  };
  // 0640 and 0604 each add a group or other permission bit, which the private-file read refuses.
  const Case cases[] = {
      {"group readable", "{}", 0640, "file_requires_mode_0600"},
      {"other readable", "{}", 0604, "file_requires_mode_0600"},
      {"not JSON", "{", 0600, ""},
      {"not an object", "[]", 0600, ""},
      {"rule not a text", R"({"rules":{"a/x/comment":5}})", 0600, ""},
      {"revision not an integer", R"({"revision":"2"})", 0600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceWorld world;
    ASSERT_NO_FATAL_FAILURE(world.writeRules(c.file, c.mode));
    Result<HandlingRule> rule = handlingRule(world.layout, {"a/x/comment"}, kInvalid);
    ASSERT_FALSE(rule.ok());
    if (c.want.empty()) {
      // Decode and type errors keep the read error's text, so it must not be the caller's invalid
      // code.
      EXPECT_NE(rule.error().text(), kInvalid);
    } else {
      EXPECT_EQ(rule.error().text(), c.want);
    }
    const BrokenAgentRules* broken = rule.error().data<BrokenAgentRules>();
    ASSERT_NE(broken, nullptr);
    // A decode failure's fault is agent_rules_invalid; a mode failure's fault is the mode error
    // itself.
    EXPECT_EQ(broken->fault.code(), c.want.empty() ? kAgentRulesInvalid : c.want);
  }

  // A symbolic link to a private file is refused too.
  ReferenceWorld world;
  const std::string target = world.dir / "elsewhere.json";
  ASSERT_NO_FATAL_FAILURE(bridge::testing::writeFile(target, "{}", 0600));
  // The link replaces the rules file at its path, pointing to a file that is private in itself.
  ASSERT_EQ(::symlink(target.c_str(), world.layout.agentRulesPath().c_str()), 0);
  Result<AgentRules> linked = readAgentRules(world.layout);
  ASSERT_FALSE(linked.ok());
  // A not-found error would give the defaults; the link must fail with some other error.
  EXPECT_FALSE(isNotFound(linked.error()));
}

}  // namespace
}  // namespace bridge::intake
