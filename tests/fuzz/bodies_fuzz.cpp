// The JSON bodies of the endpoints that change state, through the router and
// the agent's own handlers over a history store in a scratch folder: tags
// (set and delete), process actions, profile import in both modes and
// presets. The first byte picks the endpoint; the rest is the body (or the
// preset name). The update trigger is left out: it reaches the release
// server before it reads anything.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "server/router.h"
#include "server/server.h"

namespace {

struct Agent {
  std::unique_ptr<bw::config::Config> config;
  std::shared_ptr<bw::server::Server> server;
  std::unique_ptr<bw::server::Router> router;
};

Agent& agent() {
  static Agent* const made = [] {
    std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    const auto dir = base / ("bw-fuzz-bodies-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("BW_DATA_DIR", dir.c_str(), 1);
    auto* a = new Agent;
    // Saves fail (the folder does not exist): the change still applies in
    // memory, and no exec waits for a disk write.
    a->config = std::make_unique<bw::config::Config>(bw::config::Defaults(), "/nonexistent/bw-fuzz/config.json");
    bw::server::ServerOptions options;
    options.dataDir = dir;
    auto server = bw::server::Server::New(*a->config, options);
    if (!server) {
      std::abort();
    }
    a->server = *server;
    a->router = std::make_unique<bw::server::Router>(*a->config, *a->server);
    return a;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bw::server;
  if (size == 0) {
    return 0;
  }
  Agent& a = agent();
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Request request;
  request.method = "POST";
  request.headers.emplace("Host", "127.0.0.1:47600");
  request.headers.emplace("Content-Type", "application/json");
  switch (data[0] % 6) {
    case 0:
      request.path = "/v1/connections/tags";
      request.body = rest;
      break;
    case 1:
      request.method = "DELETE";
      request.path = "/v1/connections/tags";
      request.query.emplace("host", rest);
      break;
    case 2:
      request.path = "/v1/processes/action";
      request.body = rest;
      break;
    case 3:
      request.path = "/v1/profile";
      request.body = rest;
      break;
    case 4:
      request.path = "/v1/profile";
      request.query.emplace("mode", "replace");
      request.body = rest;
      break;
    default:
      request.path = "/v1/profile/preset/" + rest;
      break;
  }
  const Response response = a.router->handle(request);
  if (response.status < 200 || response.status > 599) {
    __builtin_trap();
  }
  return 0;
}
