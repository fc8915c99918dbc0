#pragma once
// The route table of the local HTTPS API and the `Backend` behind it: a new
// endpoint is one row in `routeTable()` and one `Backend` method.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "server/http.h"

namespace bw::server {

// The start, end and step of a history window.
struct Window {
  SysTime from;
  SysTime to;
  std::int64_t stepSeconds = 0;
};
// Reads "from", "to", "range" and "step" against `now`; calendar days follow
// the local time zone.
Window parseWindow(const Request& request, SysTime now);

class RequestCounts;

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
  // The Prometheus exposition, with the router's request counts.
  virtual std::string metrics(const RequestCounts& requests) = 0;

  // Endpoints that change state; each checks the method itself.
  virtual void connectionTags(const Request& request, Response& response) = 0;
  virtual void processAction(const Request& request, Response& response) = 0;
  virtual void update(const Request& request, Response& response) = 0;
  virtual void profile(const Request& request, Response& response) = 0;
  virtual void preset(const std::string& name, const Request& request, Response& response) = 0;
};

// What a route's answer works with.
struct Call {
  Backend& backend;
  const Request& request;
  Response& response;
  SysTime now;  // when the router took the request
  // For a prefix route: the rest of the path after the prefix (never empty).
  std::string_view rest;
  // The requests the router has answered so far.
  const RequestCounts& requests;
};

struct Route {
  // Exact: the path must be equal. Prefix: the path must begin with it and
  // have at least one more character.
  enum class Match { exact, prefix };
  // Open: neither the origin check for changes nor the token apply. Token:
  // the token applies when one is configured. Changes: as token, and when
  // the router's rules say so (native response), a POST or DELETE is refused
  // while no token is configured: these routes change the agent's state.
  enum class Access { open, token, changes };
  // Any: every method (OPTIONS is answered before routing). Get: GET only,
  // other methods get 405. Own: the answer checks the method itself. Page:
  // GET and HEAD of what `serves` names are answered without a token; any
  // other request there is one for an unknown path.
  enum class Methods { any, get, own, page };

  std::string_view path;
  Match match;
  Access access;
  Methods methods;
  void (*answer)(const Call& call);
  // Page rows: whether the rest of the path (empty for an exact row) names
  // something the row answers.
  bool (*serves)(std::string_view rest) = nullptr;

  [[nodiscard]] bool matches(std::string_view requestPath) const;
  // For a prefix row, the rest of `requestPath` after the prefix; else "".
  [[nodiscard]] std::string_view restOf(std::string_view requestPath) const;
};

// Every route in lookup order: the first row whose path matches answers.
const std::vector<Route>& routeTable();

}  // namespace bw::server
