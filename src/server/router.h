#pragma once
// The router of the local HTTPS API: CORS and protocol headers, pre-flight
// answers, the origin check for changes, the bearer token, and dispatch
// through the route table. Documents come from a `Backend`, so the rules here
// can be exercised without a listener.

#include <string_view>

#include "config/config.h"
#include "core/clock.h"
#include "server/http.h"
#include "server/metrics.h"
#include "server/routes.h"

namespace bw::server {

// The answer to a change refused because native response is on and no
// access token is configured.
inline constexpr std::string_view kChangesNeedTokenMessage =
    "native response is on: changes need an access token (\"token\" in config.json)";

// Rules this run chose at start.
struct RouterRules {
  // Native response is on: a POST or DELETE on a route that changes state
  // is refused (401) while no access token is configured.
  bool changesNeedToken = false;
};

class Router {
 public:
  Router(const config::Config& config, Backend& backend, const Clock& clock = systemClock(), RouterRules rules = {})
      : config_(config), backend_(backend), clock_(clock), rules_(rules), requests_(routeTable()) {}

  [[nodiscard]] Response handle(const Request& request) const;
  // An error answer with the CORS headers, for requests refused before
  // routing (a body over the size limit, a request the listener cannot read).
  [[nodiscard]] Response reject(const Request& request, int status, std::string_view word) const;
  // The requests answered so far, by route and status class.
  [[nodiscard]] const RequestCounts& requests() const { return requests_; }

 private:
  void applyCors(const Request& request, const config::Record& record, Response& response) const;
  // Every step but the counting; `route` is the path's row, or null.
  [[nodiscard]] Response dispatch(const Request& request, const Route* route) const;
  void answer(const Route& route, const Request& request, Response& response) const;

  const config::Config& config_;
  Backend& backend_;
  const Clock& clock_;
  const RouterRules rules_;
  // Counted by the const request path: the counts are atomics.
  mutable RequestCounts requests_;
};

}  // namespace bw::server
