#include "support/agent.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "core/json.h"

namespace bw::testing {

RunningAgent::RunningAgent(const std::string& configJson, ProcessOptions options) {
  const auto config = json::parse(configJson).value();
  // Without a port of its own the test build listens on any free port and
  // names it in its "listening on" line.
  const bool anyPort = !config.contains("port");
  writeText(dir_ / "config.json", json::file(config));
  options.env["BW_DATA_DIR"] = dir_.path().string();
  if (anyPort) {
    options.env["BW_TEST_ANY_PORT"] = "1";
  }
  child_ = std::make_unique<Child>(anyPort ? testAgentBinary() : agentBinary(), std::vector<std::string>{"run"},
                                   options);
  constexpr std::string_view kListening = "INFO  listening on https://127.0.0.1:";
  if (!child_->waitForOutput(std::string(kListening), std::chrono::seconds(20))) {
    throw std::runtime_error("agent did not start: " + child_->out());
  }
  const std::string out = child_->out();
  port_ = std::atoi(out.c_str() + out.find(kListening) + kListening.size());
  for (int i = 0; i < 200; ++i) {
    if (get("/v1/health").status != 0) {
      return;
    }
    ::usleep(10'000);
  }
}

std::string RunningAgent::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

std::string RunningAgent::caFile() const { return (dir_ / "certs/bw-local-ca.pem").string(); }

HttpsAnswer RunningAgent::get(const std::string& path, std::vector<std::string> headers) const {
  return send("GET", path, std::move(headers));
}

HttpsAnswer RunningAgent::send(const std::string& method, const std::string& path, std::vector<std::string> headers,
                               const std::string& body, bool sendBody) const {
  HttpsRequest request;
  request.method = method;
  request.url = url(path);
  request.headers = std::move(headers);
  request.body = body;
  request.sendBody = sendBody;
  request.caFile = caFile();
  return fetch(request);
}

Finished RunningAgent::stop() {
  child_->signal(SIGTERM);
  return child_->wait(std::chrono::seconds(20));
}

}  // namespace bw::testing
