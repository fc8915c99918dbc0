// The route table: every path of the local API with its access rule, the
// methods it takes and its answer. A new endpoint is one row here and one
// `Backend` method.

#include "server/routes.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "applog/applog.h"
#include "collect/collect.h"
#include "core/text.h"
#include "dashboard/dashboard.h"
#include "server/metrics.h"

namespace bw::server {
namespace {

// A decimal integer, or nothing when the text is not one.
std::optional<std::int64_t> parseInt(std::string_view text) {
  // from_chars takes no leading '+', so one is dropped first; "+-5" is refused so a second sign
  // cannot follow it. "+42" gives 42, "-7" gives -7, and "12x", an empty text or a value past the
  // int64 range give nothing.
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

// A missing or non-numeric limit is passed on as 0.
std::int64_t limitParam(const Request& request) { return parseInt(request.param("limit")).value_or(0); }

void history(const Call& call) {
  const Window window = parseWindow(call.request, call.now);
  auto samples = call.backend.historySamples(window);
  // A failed query is logged and answered with 500 and no samples.
  if (!samples) {
    applog::error("server: history query failed: {}", samples.error());
    writeError(call.response, 500, "history_query_failed");
    return;
  }
  writeJSON(call.response, 200,
            collect::HistoryResponse(window.from, window.to, window.stepSeconds, std::move(*samples)));
}

void historyActivity(const Call& call) {
  const Window window = parseWindow(call.request, call.now);
  writeJSON(call.response, 200, collect::HistoryActivity(window.from, window.to));
}

void metrics(const Call& call) {
  call.response.status = 200;
  call.response.set("Content-Type", std::string(kMetricsContentType));
  // The router's request counts are passed along, so the exposition can include them.
  call.response.body = call.backend.metrics(call.requests);
}

void statusPage(const Call& call) {
  call.response.status = 200;
  call.response.set("Content-Type", "text/html; charset=utf-8");
  call.response.body = call.backend.statusPage();
}

// The dashboard's page and assets. Only its own origin may load, frame or
// script it; assets are named by their content hash and kept for good, the
// page is checked again on every load. The gzip bytes go to clients that
// accept them.
constexpr std::string_view kDashboardPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Page rows ask this before answering, so an unknown asset name is refused in dispatch as an
// unknown path.
bool dashboardServes(std::string_view rest) { return dashboard::find(rest) != nullptr; }

void dashboardAsset(const Call& call) {
  const dashboard::Asset* asset = dashboard::find(call.rest);
  // This guards a direct call; the path reaches here only after dashboardServes has found the
  // asset.
  if (asset == nullptr) {
    writeError(call.response, 404, "not_found");
    return;
  }
  Response& response = call.response;
  response.status = 200;
  response.set("Content-Type", std::string(asset->contentType));
  response.set("Content-Security-Policy", std::string(kDashboardPolicy));
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Frame-Options", "DENY");
  response.set("Cross-Origin-Resource-Policy", "same-origin");
  // Hashed assets are cached for 31536000 seconds (365 days); the page is revalidated on every
  // load.
  response.set("Cache-Control", asset->immutable ? "public, max-age=31536000, immutable" : "no-cache");
  response.set("Vary", "Origin, Accept-Encoding");
  // Compressed bytes go out only when the asset has them and the client's Accept-Encoding allows
  // gzip; otherwise the plain body is sent.
  if (!asset->gzip.empty() && dashboard::acceptsGzip(call.request.header("Accept-Encoding"))) {
    response.set("Content-Encoding", "gzip");
    response.body = std::string(asset->gzip);
  } else {
    response.body = std::string(asset->body);
  }
}

using enum Route::Match;
using enum Route::Access;
using enum Route::Methods;

}  // namespace

namespace {
// The window's length in whole seconds, the fraction dropped. Counted in
// seconds: the difference of two far-apart instants does not fit in
// nanoseconds.
std::int64_t spanSeconds(const Window& window) {
  using std::chrono::floor;
  using std::chrono::seconds;
  const auto from = floor<seconds>(window.from);
  const auto to = floor<seconds>(window.to);
  std::int64_t span = (to - from).count();
  // From 10.7 s to 20.3 s, the floors give 20 - 10 = 10; .3 is less than .7, so 9 is returned, the
  // whole seconds of 9.6.
  if (window.to - to < window.from - from) {
    --span;  // the end's fraction of a second is smaller than the start's
  }
  return span;
}
}  // namespace

Window parseWindow(const Request& request, SysTime now) {
  using namespace std::chrono;
  // The default window is the hour up to now; a step of 0 means "not yet chosen".
  Window window{now - hours(1), now, 0};
  if (const auto from = parseRFC3339(request.param("from")); from) {
    window.from = *from;
  }
  if (const auto to = parseRFC3339(request.param("to")); to) {
    window.to = *to;
  }
  const std::string range = lowerAscii(request.param("range"));
  // A known range, in any letter case, overrides from and to; other range values are ignored.
  if (range == "1h" || range == "12h" || range == "24h") {
    window.from = now - hours(range == "1h" ? 1 : range == "12h" ? 12 : 24);
    window.to = now;
  } else if (range == "7d") {
    window.from = addLocalDays(now, -7);
    window.to = now;
  }
  // An inverted or empty window becomes the hour ending at its end.
  if (window.to <= window.from) {
    window.from = window.to - hours(1);
  }
  const auto step = parseInt(request.param("step"));
  // Without a usable step the window is split into about 240 points: 24h gives 86400 / 240 = 360
  // s, and 1h gives 15 s, which the floor below raises to 30. The floor also applies to a given
  // step, so step=5 becomes 30.
  window.stepSeconds = step && *step >= 1 ? *step : spanSeconds(window) / 240;
  window.stepSeconds = std::max<std::int64_t>(window.stepSeconds, 30);
  return window;
}

bool Route::matches(std::string_view requestPath) const {
  if (match == Match::exact) {
    return requestPath == path;
  }
  // A prefix row needs at least one character after its path, so "/dashboard/" alone matches
  // neither dashboard row and is unmatched.
  return requestPath.size() > path.size() && requestPath.starts_with(path);
}

std::string_view Route::restOf(std::string_view requestPath) const {
  // Exact rows have no rest, so their answers always see an empty view.
  return match == Match::prefix ? requestPath.substr(path.size()) : std::string_view{};
}

const std::vector<Route>& routeTable() {
  // The table is built once, on first use. Its order matters because findRoute takes the first row
  // that matches. RequestCounts keeps one slot per row, in this order.
  static const std::vector<Route> table = {
      {"/", exact, open, any, statusPage},
      {"/dashboard", exact, open, page, dashboardAsset, dashboardServes},
      {"/dashboard/", prefix, open, page, dashboardAsset, dashboardServes},
      {"/v1/health", exact, open, get,
       [](const Call& c) { writeJSON(c.response, 200, c.backend.health()); }},
      // Endpoints that change state.
      {"/v1/connections/tags", exact, changes, own,
       [](const Call& c) { c.backend.connectionTags(c.request, c.response); }},
      {"/v1/processes/action", exact, changes, own,
       [](const Call& c) { c.backend.processAction(c.request, c.response); }},
      {"/v1/update", exact, changes, own, [](const Call& c) { c.backend.update(c.request, c.response); }},
      {"/v1/profile", exact, changes, own, [](const Call& c) { c.backend.profile(c.request, c.response); }},
      {"/v1/profile/presets", exact, token, get,
       [](const Call& c) { writeJSON(c.response, 200, c.backend.presets()); }},
      {"/v1/profile/preset/", prefix, changes, own,
       [](const Call& c) { c.backend.preset(std::string(c.rest), c.request, c.response); }},
      // Documents.
      {"/v1/diagnostics", exact, token, get,
       [](const Call& c) { writeJSON(c.response, 200, c.backend.diagnostics()); }},
      {"/v1/processes", exact, token, get,
       [](const Call& c) { writeJSON(c.response, 200, c.backend.processes(limitParam(c.request))); }},
      {"/v1/connections", exact, token, get,
       [](const Call& c) { writeJSON(c.response, 200, c.backend.connections()); }},
      {"/v1/history", exact, token, get, history},
      {"/v1/history/activity", exact, token, get, historyActivity},
      {"/v1/activity", exact, token, get,
       [](const Call& c) { writeJSON(c.response, 200, c.backend.activity(limitParam(c.request))); }},
      {"/v1/baseline", exact, token, get, [](const Call& c) { writeJSON(c.response, 200, c.backend.baseline()); }},
      {"/v1/autonomy", exact, token, get, [](const Call& c) { writeJSON(c.response, 200, c.backend.autonomy()); }},
      {"/v1/health-watch", exact, token, get,
       [](const Call& c) { writeJSON(c.response, 200, c.backend.healthWatch()); }},
      {"/v1/metrics", exact, token, get, metrics},
  };
  // Every call returns the same vector, so the Route pointers from findRoute and the counts'
  // reference stay valid for the whole run.
  return table;
}

}  // namespace bw::server
