#pragma once

// Test and benchmark support only (nothing in the bridge includes it): runs tests/sim/push_sim.py
// in its command mode (an HTTPS server with the push ticket and the WebSocket endpoint, a CONNECT
// proxy in front of it and one that refuses every tunnel) and talks to it one JSON line at a time.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/simulator_process.h"

namespace bridge::push::testing {

class PushSimDriver {
 public:
  // Starts the simulator; the server certificate also names `extraNames`.
  bool start(std::string& problem, const std::vector<std::string>& extraNames = {}) {
    std::vector<std::string> args{"-m", "sim.push_sim", "serve", process_.dir().string()};
    args.insert(args.end(), extraNames.begin(), extraNames.end());
    if (Error err = process_.start(args)) {
      problem = "cannot start the push simulator: " + err.text();
      return false;
    }
    Result<json::Value> ready = process_.readObject(std::chrono::seconds(30));
    if (!ready) {
      problem = "the push simulator did not start: " + ready.error().text();
      return false;
    }
    port_ = number(*ready, "port");
    proxyPort_ = number(*ready, "proxy_port");
    refusingProxyPort_ = number(*ready, "refusing_proxy_port");
    const json::Value* ca = ready->find("ca");
    ca_ = ca ? ca->text() : "";
    return true;
  }

  // Ends the simulator; its temporary directory goes with this object.
  void stop() { process_.stop(); }

  // Sends one command (a JSON object as text) and returns the answer; an answer with "error"
  // or no answer within 20 s comes back as an object holding "error".
  json::Value command(const std::string& commandJson) {
    if (Error err = process_.writeLine(commandJson))
      return failed(err.text());
    Result<json::Value> answer = process_.readObject(std::chrono::seconds(20));
    if (!answer)
      return failed(commandJson + ": " + answer.error().text());
    return *answer;
  }

  // The failure text of a command's answer; "" when the command succeeded.
  static std::string errorOf(const json::Value& answer) {
    const json::Value* error = answer.find("error");
    return error ? error->text() : "";
  }

  int port() const { return port_; }
  int proxyPort() const { return proxyPort_; }
  int refusingProxyPort() const { return refusingProxyPort_; }
  const std::string& caFile() const { return ca_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  static int number(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value && value->asInt64() ? static_cast<int>(*value->asInt64()) : 0;
  }

  static json::Value failed(std::string text) {
    json::Value out = json::Value::map();
    out.set("error", json::Value::string(std::move(text)));
    return out;
  }

  bridge::testing::SimulatorProcess process_{"bridge_push_sim"};
  int port_ = 0;
  int proxyPort_ = 0;
  int refusingProxyPort_ = 0;
  std::string ca_;
};

}  // namespace bridge::push::testing
