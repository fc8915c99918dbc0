#pragma once
// The router of the local HTTPS API: CORS and protocol headers, pre-flight
// answers, the status page, the origin check for changes, the bearer token,
// and dispatch by exact path and method. Documents come from a `Backend`, so
// the rules here can be exercised without a listener.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace bw::server {

// Header names compare without regard to letter case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
// True when two header names are the same name.
bool sameHeaderName(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string path;  // percent-decoded
  std::multimap<std::string, std::string> query;
  Headers headers;
  std::string body;

  // The first value of a header or query key, or "".
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] std::string param(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing an earlier value of the same name.
  void set(std::string_view name, std::string value);
  [[nodiscard]] std::string header(std::string_view name) const;
};

// The JSON writer: "Content-Type: application/json", the status, the document
// compact with a line break.
void writeJSON(Response& response, int status, const json::Record& document);
void writeJSON(Response& response, int status, const json::Map& document);
// {"error": word}
void writeError(Response& response, int status, std::string_view word);

// The start, end and step of a history window.
struct Window {
  SysTime from;
  SysTime to;
  std::int64_t stepSeconds = 0;
};
// Reads "from", "to", "range" and "step" against `now`; calendar days follow
// the local time zone.
Window parseWindow(const Request& request, SysTime now);

// The documents and handlers behind the routes.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string statusPage() = 0;
  virtual json::Record health() = 0;
  virtual json::Record diagnostics() = 0;
  virtual json::Record processes(std::int64_t limit) = 0;
  virtual json::Record connections() = 0;
  // The samples of the window, or the store's error.
  virtual Result<json::Record> historySamples(const Window& window) = 0;
  virtual json::Record activity(std::int64_t limit) = 0;
  virtual json::Record baseline() = 0;
  virtual json::Record autonomy() = 0;
  virtual json::Record healthWatch() = 0;
  virtual json::Record presets() = 0;

  // Endpoints that change state; each checks the method itself.
  virtual void connectionTags(const Request& request, Response& response) = 0;
  virtual void processAction(const Request& request, Response& response) = 0;
  virtual void update(const Request& request, Response& response) = 0;
  virtual void profile(const Request& request, Response& response) = 0;
  virtual void preset(const std::string& name, const Request& request, Response& response) = 0;
};

class Router {
 public:
  Router(const config::Config& config, Backend& backend) : config_(config), backend_(backend) {}

  [[nodiscard]] Response handle(const Request& request) const;
  // An error answer with the CORS headers, for requests refused before
  // routing (a body over the size limit, a request the listener cannot read).
  [[nodiscard]] Response reject(const Request& request, int status, std::string_view word) const;

 private:
  void applyCors(const Request& request, const config::Record& record, Response& response) const;
  bool readOnly(const Request& request, Response& response) const;

  const config::Config& config_;
  Backend& backend_;
};

}  // namespace bw::server
