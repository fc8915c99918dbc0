#pragma once
// The agent binary running headless on a free loopback port with its own
// data folder, for end-to-end tests over real HTTPS.

#include <memory>
#include <string>

#include "support/https_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace bw::testing {

class RunningAgent {
 public:
  // Writes `configJson` and starts `brackenwatch-agent run`; waits until it
  // listens. Without a "port" in the configuration the test build runs on a
  // free port it picks itself (read back from its log); with one, the shipped
  // build runs on that port.
  explicit RunningAgent(const std::string& configJson = "{}", ProcessOptions options = {});

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] std::string caFile() const;
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] Child& child() { return *child_; }

  HttpsAnswer get(const std::string& path, std::vector<std::string> headers = {}) const;
  HttpsAnswer send(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                   const std::string& body = "", bool sendBody = false) const;

  // SIGTERM, then the exit.
  Finished stop();

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace bw::testing
