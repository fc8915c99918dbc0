// Requests as the router sees them after the listener has read them: the
// method, the (percent-decoded) path, the query, the headers and the body,
// against a configuration with or without a token and an origin allow-list.
// The documents come from a backend that answers each with a fixed value, so
// that only the router's own rules run.
//
// Input: a flags byte, then lines: the method, the path, query lines
// "key=value" up to an empty line, header lines "Name: value" up to an empty
// line, then the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "server/router.h"

namespace {
using namespace bw::server;

class FixedBackend : public Backend {
 public:
  std::string statusPage() override { return "<html></html>"; }
  bw::json::Record health() override { return {{"status", "ok"}}; }
  bw::json::Record diagnostics() override { return {{"doc", "diagnostics"}}; }
  bw::json::Record processes(std::int64_t limit) override { return {{"limit", limit}}; }
  bw::json::Record connections() override { return {{"doc", "connections"}}; }
  bw::Result<bw::json::Record> historySamples(const Window& window) override {
    if (window.stepSeconds <= 0 || window.from > window.to) {
      __builtin_trap();  // the window parser promises a usable window
    }
    return bw::json::Record::array();
  }
  bw::json::Record activity(std::int64_t limit) override { return {{"limit", limit}}; }
  bw::json::Record baseline() override { return {{"doc", "baseline"}}; }
  bw::json::Record autonomy() override { return {{"doc", "autonomy"}}; }
  bw::json::Record healthWatch() override { return {{"doc", "health-watch"}}; }
  bw::json::Record presets() override { return {{"presets", bw::json::Record::array()}}; }
  std::string metrics(const RequestCounts&) override { return "brackenwatch_agent_isolation_armed 0\n"; }
  void connectionTags(const Request&, Response& out) override { writeJSON(out, 200, bw::json::Map::object()); }
  void processAction(const Request&, Response& out) override { writeJSON(out, 200, bw::json::Map::object()); }
  void update(const Request&, Response& out) override { writeJSON(out, 200, bw::json::Map::object()); }
  void profile(const Request&, Response& out) override { writeJSON(out, 200, bw::json::Map::object()); }
  void preset(const std::string& name, const Request&, Response& out) override {
    if (name.empty()) {
      __builtin_trap();  // a prefix route always hands on a non-empty rest
    }
    writeJSON(out, 200, bw::json::Map::object());
  }
};

struct Setup {
  explicit Setup(bool withToken) {
    bw::config::Record record = bw::config::Defaults();
    if (withToken) {
      record.Token = "fuzz-token";
    }
    config = std::make_unique<bw::config::Config>(record, "/nonexistent/bw-fuzz/config.json");
    router = std::make_unique<Router>(*config, backend);
  }
  FixedBackend backend;
  std::unique_ptr<bw::config::Config> config;
  std::unique_ptr<Router> router;
};

std::string_view nextLine(std::string_view& in) {
  const auto end = in.find('\n');
  std::string_view line = in.substr(0, end);
  in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  static Setup open(false);
  static Setup guarded(true);
  const Setup& setup = (data[0] & 1) != 0 ? guarded : open;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  Request request;
  request.method = nextLine(in);
  request.path = nextLine(in);
  while (!in.empty()) {
    const std::string_view line = nextLine(in);
    if (line.empty()) {
      break;
    }
    const auto eq = line.find('=');
    request.query.emplace(std::string(line.substr(0, eq)),
                          eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1)));
  }
  while (!in.empty()) {
    const std::string_view line = nextLine(in);
    if (line.empty()) {
      break;
    }
    const auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    request.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  request.body = in;

  const Response response = setup.router->handle(request);
  if (response.status < 100 || response.status > 599) {
    __builtin_trap();
  }
  (void)setup.router->reject(request, 413, "invalid_request");
  return 0;
}
