/*
 * Answers each request to the local API. handle finds the path's row in the route table, dispatch
 * runs the checks in a fixed order, and the final status is counted against that row. The CORS
 * headers go on first, so every answer carries them, refusals included. The order is pre-flight,
 * page rows, rows taking any method, the method check, open rows, the origin check for changes,
 * the bearer token, and the token rule for native response. reject answers requests refused before
 * routing, with the same headers and counting.
 */
#include "server/router.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/build_info.h"

namespace bw::server {
namespace {

// True when `given` equals `expected`, compared in constant time for equal
// lengths.
bool sameSecret(std::string_view given, std::string_view expected) {
  // The sizes are compared first, so CRYPTO_memcmp only ever runs on two spans of equal length.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool contains(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  // An absent list contains nothing, so with no AllowedOrigins configured no origin matches.
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

const Route* findRoute(std::string_view path) {
  // The first matching row wins, so the table's order decides which row takes a path.
  for (const Route& route : routeTable()) {
    if (route.matches(path)) {
      return &route;
    }
  }
  return nullptr;
}

}  // namespace

void Router::applyCors(const Request& request, const config::Record& record, Response& response) const {
  const std::string origin = request.header("Origin");
  // The origin is echoed back only when it is listed; Vary is set either way because the headers
  // differ by origin.
  if (!origin.empty() && contains(record.AllowedOrigins, origin)) {
    response.set("Access-Control-Allow-Origin", origin);
  }
  response.set("Vary", "Origin");
  response.set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  response.set("Access-Control-Allow-Headers", "authorization, accept, content-type");
  if (request.header("Access-Control-Request-Private-Network") == "true") {
    response.set("Access-Control-Allow-Private-Network", "true");
  }
  response.set("Access-Control-Max-Age", "600");
  response.set("X-Brackenwatch-Protocol", std::to_string(build::kProtocol));
}

void Router::answer(const Route& route, const Request& request, Response& response) const {
  // Only get rows refuse other methods here; other kinds reach their answer with whatever method
  // dispatch let through.
  if (route.methods == Route::Methods::get && request.method != "GET") {
    writeError(response, 405, "method_not_allowed");
    return;
  }
  // The rest is the path after a prefix row, and empty for exact rows.
  route.answer(Call{backend_, request, response, clock_.now(), route.restOf(request.path), requests_});
}

Response Router::handle(const Request& request) const {
  const Route* route = findRoute(request.path);
  // Counting follows dispatch so the final status is recorded; a null route counts as unmatched.
  Response response = dispatch(request, route);
  requests_.count(route, response.status);
  return response;
}

Response Router::dispatch(const Request& request, const Route* route) const {
  const auto record = config_.view();
  Response response;
  applyCors(request, *record, response);
  const std::string& method = request.method;

  // Pre-flight is answered on any path, before the method, origin or token checks.
  if (method == "OPTIONS") {
    response.status = 204;
    return response;
  }
  if (route != nullptr && route->methods == Route::Methods::page) {
    if ((method == "GET" || method == "HEAD") && route->serves(route->restOf(request.path))) {
      answer(*route, request, response);
      return response;
    }
    route = nullptr;  // any other request there is one for an unknown path
  }
  // Rows that take any method skip the method, origin and token checks.
  if (route != nullptr && route->methods == Route::Methods::any) {
    answer(*route, request, response);
    return response;
  }
  const bool change = method == "POST" || method == "DELETE";
  // This 405 also covers unknown paths, so any method other than GET, POST or DELETE gets 405
  // there.
  if (method != "GET" && !change) {
    writeError(response, 405, "method_not_allowed");
    return response;
  }
  if (route != nullptr && route->access == Route::Access::open) {
    answer(*route, request, response);
    return response;
  }
  if (change) {
    const std::string origin = request.header("Origin");
    if (!origin.empty() && !contains(record->AllowedOrigins, origin) &&
        origin != "https://" + request.header("Host")) {
      writeError(response, 401, "unauthorized");
      return response;
    }
  }
  // An empty token turns the bearer check off. Otherwise the header must be exactly "Bearer "
  // followed by the token.
  if (!record->Token.empty() && !sameSecret(request.header("Authorization"), "Bearer " + record->Token)) {
    writeError(response, 401, "unauthorized");
    return response;
  }
  // Acting as root for real, the agent takes changes only from whoever holds
  // the token: without one any local program could switch the sensors off,
  // import a profile or start an update.
  if (change && rules_.changesNeedToken && record->Token.empty() && route != nullptr &&
      route->access == Route::Access::changes) {
    writeJSON(response, 401, json::Map{{"error", "unauthorized"}, {"message", kChangesNeedTokenMessage}});
    return response;
  }
  if (route == nullptr) {
    // Past the checks, an unknown path answers 404 for GET and 405 for POST or DELETE.
    writeError(response, method == "GET" ? 404 : 405, method == "GET" ? "not_found" : "method_not_allowed");
    return response;
  }
  answer(*route, request, response);
  return response;
}

Response Router::reject(const Request& request, int status, std::string_view word) const {
  Response response;
  applyCors(request, *config_.view(), response);
  writeError(response, status, word);
  // The refusal counts under the row its path matches, or as unmatched.
  requests_.count(findRoute(request.path), response.status);
  return response;
}

}  // namespace bw::server
