#pragma once
// The running agent: owns the certificate and the stores, starts the
// background loops and serves the local HTTPS API on 127.0.0.1 until the run
// context is cancelled.

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "cert/cert.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "server/router.h"

namespace bw::server {

// How long a graceful shutdown may wait for active requests.
inline constexpr std::chrono::seconds kShutdownDeadline{3};
// Largest request body the service reads.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

class Server : public Backend, public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> New(config::Config& config);
  ~Server() override;

  // Serves until `ctx` is cancelled (no error) or the listener fails.
  Result<void> Run(Context& ctx);
  // The collection mode this run started with.
  [[nodiscard]] std::string Mode() const;
  // Closes the stores.
  void Close();

  // Backend.
  std::string statusPage() override;
  json::Record health() override;
  json::Record diagnostics() override;
  json::Record processes(std::int64_t limit) override;
  json::Record connections() override;
  Result<json::Record> historySamples(const Window& window) override;
  json::Record activity(std::int64_t limit) override;
  json::Record baseline() override;
  json::Record autonomy() override;
  json::Record healthWatch() override;
  json::Record presets() override;
  void connectionTags(const Request& request, Response& response) override;
  void processAction(const Request& request, Response& response) override;
  void update(const Request& request, Response& response) override;
  void profile(const Request& request, Response& response) override;
  void preset(const std::string& name, const Request& request, Response& response) override;

 private:
  Server(config::Config& config, SysTime started, cert::ServerCert tls);

  config::Config& cfg_;
  const SysTime started_;
  const cert::ServerCert tls_;
  mutable std::shared_mutex mu_;
  std::string mode_;
};

}  // namespace bw::server
