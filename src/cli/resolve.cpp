#include "cli/resolve.h"

#include <cstdio>

#include "base/clock.h"
#include "base/event_log.h"
#include "base/flags.h"
#include "base/private_files.h"
#include "delivery/completion.h"
#include "service/received_history.h"
#include "service/request.h"

namespace bridge::cli {

namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

struct ResolveBody {
  std::string action;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("action", self.action);
  }
};

}  // namespace

Error runResolve(Bridge& bridge, const Context& ctx, const std::string& configPath,
                 const std::vector<std::string>& args) {
  FlagSet flags("resolve");
  std::string& task = flags.addString("task", "", "task id whose outcome has been inspected");
  std::string& action =
      flags.addString("action", "", "ack or fail after inspecting the original conversation");
  std::string complaint;
  Result<std::vector<std::string>> parsed = flags.parse(args, complaint);
  if (!complaint.empty()) {
    std::fwrite(complaint.data(), 1, complaint.size(), stderr);
    std::fflush(stderr);
  }
  if (!parsed)
    return parsed.error();

  // The id becomes part of a file name and of a URL path: nothing is looked up or sent for
  // anything but a plain identifier.
  if (!plainIdentifier(task))
    return Error(delivery::kNoUncertainTask);

  if (!startsWith(task, "feishu-") || bridge.state.disk().results.count(task)) {
    delivery::Resolution local = delivery::resolveLocalBatch(bridge, task, action);
    if (local.handled || local.error)
      return local.error;
  }

  // The older notification-dispatch flow keeps its results in a file of its own; only that
  // file's records are resolved and written back to it. Its history and feed records are the
  // bridge's own, beside the state file.
  const std::string dispatchPath = configPath + ".notifications";
  storage::Disk loaded;
  if (Error err = readPrivate(dispatchPath, loaded))
    return err;
  storage::StateFile dispatches(dispatchPath, std::move(loaded));

  auto found = dispatches.disk().results.find(task);
  if (found == dispatches.disk().results.end() ||
      found->second.action != storage::kActionUncertain ||
      (action != storage::kActionAck && action != storage::kActionFail))
    return Error(delivery::kNoUncertainTask);

  const bool dispatch = bridge.cfg.dispatch_version == 1 || startsWith(task, "feishu-");
  const std::string path =
      (dispatch ? "/api/v1/dispatches/" : "/api/openclaw/tasks/") + task + "/resolve";
  if (Error err = service::request(bridge.service, bridge.run, ctx, "POST", path,
                                   json::toValue(ResolveBody{action}));
      err && !err.is("server_http_404"))
    return err;

  storage::ResultRecord record = found->second;
  record.action = action;
  record.updated = systemClock().unixSeconds();
  if (Error err = service::saveHistoryResult(bridge.layout, record))
    return err;
  record.confirmed = true;
  return dispatches.update([&](storage::Disk& content) -> Error {
    content.results[task] = record;
    return {};
  });
}

}  // namespace bridge::cli
