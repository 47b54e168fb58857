#pragma once

// Test support for the reference preparers (included by tests only): a directory with a state
// path, the agent rules file written into it, and handoffs carrying a reference record that each
// test then changes in its own way.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/json.h"
#include "protocol/records.h"
#include "storage/config.h"
#include "storage/layout.h"
#include "support/handoff_world.h"

namespace bridge::intake::testing {

// The sender sentence of a task whose original sender is not known.
inline constexpr std::string_view kUnknownSenderSentence =
    "原始任务发起人未知；不要猜测通知对象，也不要默认使用群聊、最近联系人或评审者。"
    "请在当前对话说明无法确定通知对象。";

// The rule a reference gets without a rules file.
inline constexpr std::string_view kDefaultRuleText =
    "按时间理解评论线程和相关引用，按需读取附件。提问就回答，明确要求修改才编辑，意图不明先澄清。"
    "在同一线程说明处理结果和未完成事项。";

// A reference record built member by member, in the order the members are set.
class Reference {
 public:
  Reference& set(std::string key, json::Value value) {
    value_.set(std::move(key), std::move(value));
    return *this;
  }
  Reference& set(std::string key, std::string text) {
    return set(std::move(key), json::Value::string(std::move(text)));
  }
  Reference& set(std::string key, const char* text) {
    return set(std::move(key), std::string(text));
  }
  Reference& set(std::string key, std::int64_t n) {
    return set(std::move(key), json::Value::integer(n));
  }
  Reference& set(std::string key, int n) { return set(std::move(key), std::int64_t{n}); }
  Reference& erase(std::string_view key) {
    std::erase_if(value_.members(), [&](const json::Member& m) { return m.key == key; });
    return *this;
  }
  std::string text() const { return json::write(value_).value(); }

 private:
  json::Value value_ = json::Value::record();
};

class ReferenceWorld {
 public:
  ReferenceWorld() : layout{dir / "bridge.json.state", "partition"} {
    cfg.device_id = "device-1";
    cfg.google_docs_feedback = true;
  }

  // A bound handoff of `kind` on `object` carrying `reference`.
  static protocol::Task task(const std::string& kind, const protocol::ObjectRef& object,
                             const Reference& reference) {
    protocol::Task t;
    t.id = "task-1";
    t.bindingVersion = 1;
    t.executionKind = kind;
    t.object = object;
    t.message = reference.text();
    return t;
  }

  // Writes the agent rules file with `mode`.
  void writeRules(const std::string& text, mode_t mode = 0600) const {
    ASSERT_NO_FATAL_FAILURE(bridge::testing::writeFile(layout.agentRulesPath(), text, mode));
  }

  TempDir dir;
  storage::Config cfg;
  storage::StorageLayout layout;
};

}  // namespace bridge::intake::testing
