#pragma once

// Test and benchmark support only (nothing in the bridge includes it): runs the collaboration
// service simulator (tests/sim/service_sim.py) as a child process and scripts it through its
// control endpoint.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/url.h"
#include "support/simulator_process.h"

namespace bridge::service::testing {

class ServiceSimProcess {
 public:
  // Starts the simulator in its temporary directory and waits (at most 30 s) for its address
  // line. `extraArgs` go to the simulator's command line (e.g. "--token", "t").
  Error start(const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args{"-m", "sim.service_sim", (process_.dir() / "sim").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (Error err = process_.start(args))
      return err;
    Result<json::Value> info = process_.readObject(std::chrono::seconds(30));
    if (!info)
      return Error::wrap("service simulator did not start: " + info.error().text(), info.error());
    auto text = [&](const char* key) {
      const json::Value* v = info->find(key);
      return v && v->isString() ? v->text() : std::string();
    };
    url_ = text("url");
    control_ = text("control");
    caCert_ = text("ca_cert");
    log_ = text("log");
    return {};
  }

  // Ends the simulator (closing its standard input, then SIGKILL after 5 s); its temporary
  // directory goes with this object.
  void stop() { process_.stop(); }

  const std::string& url() const { return url_; }
  const std::string& caCert() const { return caCert_; }
  const std::string& logPath() const { return log_; }
  std::string port() const {
    Result<ParsedURL> parsed = parseURL(url_);
    return parsed ? parsed->port : "";
  }

  // Adds a script: `answersJSON` is a JSON array of answers (see service_sim.py).
  Error script(std::string_view path, std::string_view answersJSON, std::string_view method = "",
               int times = 0) {
    std::string body = "{\"path\":";
    json::appendQuoted(body, path);
    body += ",\"answers\":" + std::string(answersJSON);
    if (!method.empty()) {
      body += ",\"method\":";
      json::appendQuoted(body, method);
    }
    if (times > 0)
      body += ",\"times\":" + std::to_string(times);
    body += "}";
    return control("POST", "/script", body).error();
  }

  Error addTasks(std::string_view tasksJSON) {
    return control("POST", "/tasks", "{\"tasks\":" + std::string(tasksJSON) + "}").error();
  }

  Error reset() { return control("POST", "/reset", "{}").error(); }
  // Sets the answer of the review pending endpoint: {"items", "closed", "missing", "active"}.
  Error setPending(std::string_view pendingJSON) {
    return control("POST", "/pending", std::string(pendingJSON)).error();
  }

  // The recorded requests whose path matches `pathPattern` (fnmatch; empty for all), waiting
  // at most `waitMs` for `count` of them.
  Result<std::vector<json::Value>> requests(std::string_view pathPattern = "", int count = 0,
                                            int waitMs = 0) {
    std::string target =
        "/requests?count=" + std::to_string(count) + "&wait_ms=" + std::to_string(waitMs);
    if (!pathPattern.empty())
      target += "&" + encodeQuery({{"path", std::string(pathPattern)}});
    Result<json::Value> answer = control("GET", target, "");
    if (!answer)
      return answer.error();
    const json::Value* list = answer->find("requests");
    if (!list || !list->isArray())
      return Error("service simulator: bad /requests answer");
    return list->items();
  }

 private:
  Result<json::Value> control(std::string_view method, std::string_view target, std::string body) {
    HttpRequest req;
    req.method = std::string(method);
    req.url = control_ + std::string(target);
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
    Result<HttpResponse> answer = controlClient_.send(Context::background(), req);
    if (!answer)
      return answer.error();
    if (answer->status != 200)
      return Error("service simulator control: " + answer->body);
    return json::parse(answer->body);
  }

  bridge::testing::SimulatorProcess process_{"bridge_service_sim"};
  std::string url_, control_, caCert_, log_;
  HttpClient controlClient_{std::chrono::seconds(30)};
};

}  // namespace bridge::service::testing
