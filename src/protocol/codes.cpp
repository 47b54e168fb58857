/*
 * Maps a provider name from a record to its Provider code by exact, case-sensitive comparison
 * against a fixed table, falling back to kOther. The optional-object overload reads the object's
 * provider and gives kOther when there is no object.
 */
#include "protocol/codes.h"

#include <utility>

namespace bridge::protocol {

namespace {

// The names are distinct, so the scan order does not change the result. A new provider needs both
// an enum value and a row here, or it decodes as kOther.
constexpr std::pair<std::string_view, Provider> kNames[] = {
    {"github", Provider::kGithub},   {"gitlab", Provider::kGitlab},
    {"gitee", Provider::kGitee},     {"bitbucket", Provider::kBitbucket},
    {"notion", Provider::kNotion},   {"feishu", Provider::kFeishu},
    {"lark", Provider::kLark},       {"google", Provider::kGoogle},
    {"figma", Provider::kFigma},     {"linear", Provider::kLinear},
    {"clickup", Provider::kClickUp}, {"frameio", Provider::kFrameio},
};

}  // namespace

Provider decodeProvider(std::string_view name) {
  for (const auto& [known, code] : kNames) {
    if (name == known)
      return code;
  }
  return Provider::kOther;
}

Provider decodeProvider(const std::optional<ObjectRef>& object) {
  return object ? decodeProvider(object->provider) : Provider::kOther;
}

}  // namespace bridge::protocol
