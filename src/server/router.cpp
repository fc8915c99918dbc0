#include "server/router.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "collect/collect.h"
#include "core/build_info.h"
#include "core/text.h"

namespace bw::server {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

bool sameHeaderName(std::string_view a, std::string_view b) { return equalFoldAscii(a, b); }

std::string Request::header(std::string_view name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::param(std::string_view key) const {
  const auto it = query.find(std::string(key));
  return it == query.end() ? std::string() : it->second;
}

void Response::set(std::string_view name, std::string value) {
  for (auto& [key, current] : headers) {
    if (sameHeaderName(key, name)) {
      current = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameHeaderName(key, name)) {
      return value;
    }
  }
  return {};
}

void writeJSON(Response& response, int status, const json::Record& document) {
  response.set("Content-Type", "application/json");
  response.status = status;
  response.body = json::api(document);
}

void writeJSON(Response& response, int status, const json::Map& document) {
  response.set("Content-Type", "application/json");
  response.status = status;
  response.body = json::api(document);
}

void writeError(Response& response, int status, std::string_view word) {
  writeJSON(response, status, json::Map{{"error", word}});
}

namespace {

// A decimal integer, or nothing when the text is not one.
std::optional<std::int64_t> parseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::int64_t limitParam(const Request& request) { return parseInt(request.param("limit")).value_or(0); }

// `now` moved back by whole calendar days in the local time zone.
SysTime daysBefore(SysTime now, int days) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(now);
  const auto fraction = now - seconds;
  std::time_t t = system_clock::to_time_t(system_clock::time_point(seconds));
  std::tm local{};
  ::localtime_r(&t, &local);
  local.tm_mday -= days;
  local.tm_isdst = -1;
  const std::time_t moved = std::mktime(&local);
  return SysTime(std::chrono::seconds(moved)) + fraction;
}

// True when `given` equals `expected`, compared in constant time for equal
// lengths.
bool sameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool contains(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

}  // namespace

Window parseWindow(const Request& request, SysTime now) {
  using namespace std::chrono;
  Window window{now - hours(1), now, 0};
  if (const auto from = parseRFC3339(request.param("from")); from) {
    window.from = *from;
  }
  if (const auto to = parseRFC3339(request.param("to")); to) {
    window.to = *to;
  }
  const std::string range = lowerAscii(request.param("range"));
  if (range == "1h" || range == "12h" || range == "24h") {
    window.from = now - hours(range == "1h" ? 1 : range == "12h" ? 12 : 24);
    window.to = now;
  } else if (range == "7d") {
    window.from = daysBefore(now, 7);
    window.to = now;
  }
  if (window.to <= window.from) {
    window.from = window.to - hours(1);
  }
  const auto step = parseInt(request.param("step"));
  window.stepSeconds = step && *step >= 1 ? *step : duration_cast<seconds>(window.to - window.from).count() / 240;
  window.stepSeconds = std::max<std::int64_t>(window.stepSeconds, 30);
  return window;
}

void Router::applyCors(const Request& request, const config::Record& record, Response& response) const {
  const std::string origin = request.header("Origin");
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

Response Router::handle(const Request& request) const {
  const auto record = config_.view();
  Response response;
  applyCors(request, *record, response);
  const std::string& method = request.method;
  const std::string& path = request.path;

  if (method == "OPTIONS") {
    response.status = 204;
    return response;
  }
  if (path == "/") {
    response.status = 200;
    response.set("Content-Type", "text/html; charset=utf-8");
    response.body = backend_.statusPage();
    return response;
  }
  const bool change = method == "POST" || method == "DELETE";
  if (method != "GET" && !change) {
    writeError(response, 405, "method_not_allowed");
    return response;
  }
  if (path == "/v1/health") {
    if (change) {
      writeError(response, 405, "method_not_allowed");
    } else {
      writeJSON(response, 200, backend_.health());
    }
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
  if (!record->Token.empty() && !sameSecret(request.header("Authorization"), "Bearer " + record->Token)) {
    writeError(response, 401, "unauthorized");
    return response;
  }

  if (path == "/v1/connections/tags") {
    backend_.connectionTags(request, response);
  } else if (path == "/v1/processes/action") {
    backend_.processAction(request, response);
  } else if (path == "/v1/update") {
    backend_.update(request, response);
  } else if (path == "/v1/profile") {
    backend_.profile(request, response);
  } else if (path == "/v1/profile/presets") {
    if (method == "GET") {
      writeJSON(response, 200, backend_.presets());
    } else {
      writeError(response, 405, "method_not_allowed");
    }
  } else if (constexpr std::string_view kPresetPrefix = "/v1/profile/preset/";
             path.size() > kPresetPrefix.size() && path.starts_with(kPresetPrefix)) {
    backend_.preset(path.substr(kPresetPrefix.size()), request, response);
  } else if (method != "GET") {
    writeError(response, 405, "method_not_allowed");
  } else if (!readOnly(request, response)) {
    writeError(response, 404, "not_found");
  }
  return response;
}

Response Router::reject(const Request& request, int status, std::string_view word) const {
  Response response;
  applyCors(request, *config_.view(), response);
  writeError(response, status, word);
  return response;
}

bool Router::readOnly(const Request& request, Response& response) const {
  const std::string& path = request.path;
  if (path == "/v1/diagnostics") {
    writeJSON(response, 200, backend_.diagnostics());
  } else if (path == "/v1/processes") {
    writeJSON(response, 200, backend_.processes(limitParam(request)));
  } else if (path == "/v1/connections") {
    writeJSON(response, 200, backend_.connections());
  } else if (path == "/v1/history" || path == "/v1/history/activity") {
    const Window window = parseWindow(request, SysTime(std::chrono::system_clock::now().time_since_epoch()));
    if (path == "/v1/history/activity") {
      writeJSON(response, 200, collect::HistoryActivity(window.from, window.to));
      return true;
    }
    auto samples = backend_.historySamples(window);
    if (!samples) {
      writeError(response, 500, "history_query_failed");
      return true;
    }
    writeJSON(response, 200, collect::HistoryResponse(window.from, window.to, window.stepSeconds, std::move(*samples)));
  } else if (path == "/v1/activity") {
    writeJSON(response, 200, backend_.activity(limitParam(request)));
  } else if (path == "/v1/baseline") {
    writeJSON(response, 200, backend_.baseline());
  } else if (path == "/v1/autonomy") {
    writeJSON(response, 200, backend_.autonomy());
  } else if (path == "/v1/health-watch") {
    writeJSON(response, 200, backend_.healthWatch());
  } else {
    return false;
  }
  return true;
}

}  // namespace bw::server
