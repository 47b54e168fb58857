// The service's answer to a claim. Every handoff in it is read, written back and read again
// unchanged (it is stored in the received history and the batch store), its artifact identity is
// checked, and its message is prepared by the preparer of its kind, every kind enabled, against
// a configuration folder with no files. A prepared handoff still writes and reads back.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "intake/artifact_identity.h"
#include "intake/code_host_reference.h"
#include "intake/feishu_reference.h"
#include "intake/google_docs_feedback.h"
#include "intake/handoff.h"
#include "intake/notion_reference.h"
#include "intake/workspace_feedback.h"

namespace {

struct World {
  bridge::storage::Config cfg;
  bridge::storage::StorageLayout layout;

  World() {
    cfg.url = "https://service.test";
    cfg.gitee_references = cfg.gitlab_references = cfg.notion_references = true;
    cfg.notion_database_references = cfg.google_docs_feedback = cfg.workspace_feedback = true;
    cfg.batch2_events = cfg.lark_references = cfg.feishu_references = true;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "claim_answer_fuzzer";
    layout = bridge::storage::StorageLayout{(dir / "bridge.json.state").string(), ""};
  }
};

bridge::Error prepare(const World& world, bridge::protocol::Task& task) {
  const std::string& kind = task.executionKind;
  if (kind == "gitee_comment_reference" || kind == "gitlab_comment_reference")
    return bridge::intake::prepareCodeHostReference(world.cfg, world.layout, task);
  if (kind == "feishu_comment_reference" || kind == "lark_comment_reference")
    return bridge::intake::prepareFeishuReference(world.cfg, world.layout, task);
  if (kind == "notion_comment_reference")
    return bridge::intake::prepareNotionReference(world.cfg, world.layout, task);
  if (kind == "google_docs_comment")
    return bridge::intake::prepareGoogleDocsFeedback(world.cfg, world.layout, task);
  if (kind == "collaboration_push")
    return bridge::intake::prepareCollaborationPush(world.cfg, task);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const World world;
  bridge::intake::ClaimAnswer answer;
  if (bridge::json::decode(bridge::fuzz::asText(data, size), answer))
    return 0;
  bridge::fuzz::checkRoundTrip(answer);
  for (bridge::protocol::Task task : answer.items) {
    (void)bridge::intake::validArtifactObject(task.object);
    if (!prepare(world, task))
      bridge::fuzz::checkRoundTrip(task);
  }
  return 0;
}
