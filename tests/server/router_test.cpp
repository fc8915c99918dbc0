/*
 * Exercises the HTTP Router against a backend whose answers name the document or handler that was
 * reached, so each test can see where a request was dispatched. A Fixture builds a Config from the
 * defaults with a chosen token and allowed origins, and hands the Router that config and the
 * backend; send then feeds it one request at a time with a fixed Host header. The tests cover
 * method and path dispatch, the token check, the Origin check on changes, CORS headers, per-route
 * request counts in the metrics exposition, and how query parameters become a limit or a history
 * Window.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include <ctime>

#include "dashboard/dashboard.h"

namespace bw::server {
namespace {

// Answers every document with its own name so that dispatch is visible.
class FakeBackend : public Backend {
 public:
  std::string statusPage() override { return "<html>status</html>"; }
  json::Record health() override { return {{"doc", "health"}}; }
  json::Record diagnostics() override { return {{"doc", "diagnostics"}}; }
  json::Record processes(std::int64_t limit) override { return {{"doc", "processes"}, {"limit", limit}}; }
  json::Record connections() override { return {{"doc", "connections"}}; }
  // Records the window it was asked for and fails on demand, so tests can reach the history error
  // path.
  Result<json::Record> historySamples(const Window& window) override {
    lastWindow = window;
    if (historyFails) {
      return fail("database is locked");
    }
    return json::Record::array();
  }
  json::Record activity(std::int64_t limit) override { return {{"doc", "activity"}, {"limit", limit}}; }
  json::Record baseline() override { return {{"doc", "baseline"}}; }
  json::Record autonomy() override { return {{"doc", "autonomy"}}; }
  json::Record healthWatch() override { return {{"doc", "health-watch"}}; }
  json::Record presets() override { return {{"presets", json::Record::array()}}; }
  // The request counts as the exposition would show them.
  std::string metrics(const RequestCounts& requests) override {
    std::string out;
    // One "route statusClass count" line per row, in the order rows() yields them, which the
    // metrics test compares as a whole.
    for (const auto& row : requests.rows()) {
      out += row.route + " " + row.statusClass + " " + std::to_string(row.requests) + "\n";
    }
    return out;
  }
  void connectionTags(const Request& r, Response& out) override { handled(out, "tags", r); }
  void processAction(const Request& r, Response& out) override { handled(out, "action", r); }
  void update(const Request& r, Response& out) override { handled(out, "update", r); }
  void profile(const Request& r, Response& out) override { handled(out, "profile", r); }
  void preset(const std::string& name, const Request& r, Response& out) override {
    handled(out, "preset:" + name, r);
  }

  // Answers 200 naming the handler and echoing the method, so a test sees both which handler ran
  // and which method reached it.
  void handled(Response& out, const std::string& what, const Request& r) {
    writeJSON(out, 200, json::Map{{"handler", what}, {"method", r.method}});
  }

  bool historyFails = false;
  Window lastWindow;
};

struct Fixture {
  explicit Fixture(const std::string& token = "", std::vector<std::string> origins = {"https://app.test"}) {
    config::Record record = config::Defaults();
    record.Token = token;
    record.AllowedOrigins = std::move(origins);
    // The router is built after the config because it is given *config. The members are declared
    // backend, config, router, so the router is destroyed first, while both are still alive.
    config = std::make_unique<config::Config>(record, "/nonexistent/config.json");
    router = std::make_unique<Router>(*config, backend);
  }
  Response send(const std::string& method, const std::string& path, Headers headers = {}) const {
    Request request;
    request.method = method;
    request.path = path;
    request.headers = std::move(headers);
    request.headers.emplace("Host", "127.0.0.1:47600");
    return router->handle(request);
  }

  FakeBackend backend;
  std::unique_ptr<config::Config> config;
  std::unique_ptr<Router> router;
};

struct RouteCase {
  std::string method;
  std::string path;
  int status;
  std::string body;
};

// Sends every case with the same headers and checks status and exact body, including the trailing
// newline of JSON answers.
void expectRoutes(const Fixture& f, const std::vector<RouteCase>& cases, const Headers& headers = {}) {
  for (const auto& c : cases) {
    const Response response = f.send(c.method, c.path, headers);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
}

// Without a token every known route is reached. The root serves the status page for GET, PUT and
// HEAD alike; API paths give 405 for HEAD, PUT and lowercase "get". A trailing slash is a 404, but
// a non-GET on an unknown path is 405, not 404. A preset name takes the rest of the path, slashes
// included, and an empty preset name is 405 for POST and 404 for GET.
TEST(Router, RouteTableWithoutToken) {
  Fixture f;
  expectRoutes(f, {
                      {"OPTIONS", "/anything", 204, ""},
                      {"GET", "/", 200, "<html>status</html>"},
                      {"PUT", "/", 200, "<html>status</html>"},
                      {"HEAD", "/", 200, "<html>status</html>"},
                      {"GET", "/v1/health", 200, "{\"doc\":\"health\"}\n"},
                      {"POST", "/v1/health", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"DELETE", "/v1/health", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"GET", "/v1/health/", 404, "{\"error\":\"not_found\"}\n"},
                      {"GET", "/v1/diagnostics", 200, "{\"doc\":\"diagnostics\"}\n"},
                      {"GET", "/v1/connections", 200, "{\"doc\":\"connections\"}\n"},
                      {"GET", "/v1/baseline", 200, "{\"doc\":\"baseline\"}\n"},
                      {"GET", "/v1/autonomy", 200, "{\"doc\":\"autonomy\"}\n"},
                      {"GET", "/v1/health-watch", 200, "{\"doc\":\"health-watch\"}\n"},
                      {"POST", "/v1/diagnostics", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"DELETE", "/v1/history", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"GET", "/v1/profile/presets", 200, "{\"presets\":[]}\n"},
                      {"POST", "/v1/profile/presets", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"GET", "/v1/connections/tags", 200, "{\"handler\":\"tags\",\"method\":\"GET\"}\n"},
                      {"DELETE", "/v1/connections/tags", 200, "{\"handler\":\"tags\",\"method\":\"DELETE\"}\n"},
                      {"POST", "/v1/processes/action", 200, "{\"handler\":\"action\",\"method\":\"POST\"}\n"},
                      {"GET", "/v1/update", 200, "{\"handler\":\"update\",\"method\":\"GET\"}\n"},
                      {"POST", "/v1/profile", 200, "{\"handler\":\"profile\",\"method\":\"POST\"}\n"},
                      {"POST", "/v1/profile/preset/server", 200,
                       "{\"handler\":\"preset:server\",\"method\":\"POST\"}\n"},
                      {"GET", "/v1/profile/preset/a/b", 200, "{\"handler\":\"preset:a/b\",\"method\":\"GET\"}\n"},
                      {"POST", "/v1/profile/preset/", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"GET", "/v1/profile/preset/", 404, "{\"error\":\"not_found\"}\n"},
                      {"GET", "/v1/nothing", 404, "{\"error\":\"not_found\"}\n"},
                      {"GET", "/v1/processes/", 404, "{\"error\":\"not_found\"}\n"},
                      {"POST", "/v1/nothing", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"HEAD", "/v1/health", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"PUT", "/v1/health", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"PATCH", "/v1/profile", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"TRACE", "/x", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"get", "/v1/health", 405, "{\"error\":\"method_not_allowed\"}\n"},
                  });
}

// With a token, /v1/health, the root, OPTIONS and wrong methods are answered before the token
// check. Every other GET, including unknown paths and a trailing slash, gets 401, so a caller
// without the token cannot tell known paths from unknown ones.
TEST(Router, TokenIsCheckedBeforeLookupExceptForOpenPaths) {
  Fixture f("s3cret");
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  expectRoutes(f, {
                      {"GET", "/v1/health", 200, "{\"doc\":\"health\"}\n"},
                      {"GET", "/", 200, "<html>status</html>"},
                      {"OPTIONS", "/v1/diagnostics", 204, ""},
                      {"PUT", "/v1/diagnostics", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"POST", "/v1/health", 405, "{\"error\":\"method_not_allowed\"}\n"},
                      {"GET", "/v1/diagnostics", 401, unauthorized},
                      {"GET", "/v1/health/", 401, unauthorized},
                      {"GET", "/v1/unknown", 401, unauthorized},
                      {"POST", "/v1/profile", 401, unauthorized},
                  });
  // Only "Bearer", capitalised, then one space and exactly the token passes; a lowercase scheme,
  // an extra space, a prefix or an extension of the token, another scheme, a bare token and an
  // empty value are all 401.
  const struct {
    std::string header;
    int status;
  } headers[] = {
      {"Bearer s3cret", 200}, {"bearer s3cret", 401}, {"Bearer  s3cret", 401}, {"Bearer s3cre", 401},
      {"Bearer s3cretX", 401}, {"Basic s3cret", 401}, {"s3cret", 401},         {"", 401},
  };
  for (const auto& h : headers) {
    EXPECT_EQ(f.send("GET", "/v1/diagnostics", {{"Authorization", h.header}}).status, h.status) << h.header;
  }
  // A lowercase header name is still found, and with a valid token an unknown path finally answers
  // 404.
  EXPECT_EQ(f.send("GET", "/v1/unknown", {{"authorization", "Bearer s3cret"}}).status, 404);
}

// The dashboard's page and assets: GET and HEAD without a token; every
// other request there is one for an unknown path, with a token or without.
TEST(Router, DashboardPathsAnswerGetAndHeadOnly) {
  const auto assets = dashboard::assets();
  const std::string asset =
      "/dashboard/" + (assets.empty() ? std::string("assets/none.js") : std::string(assets.front().name));
  // Without built assets the dashboard paths are unknown paths, so every dashboard expectation
  // switches to the unknown-path answers.
  const int found = assets.empty() ? 404 : 200;
  for (const std::string token : {"", "s3cret"}) {
    Fixture f(token);
    // Unknown paths give 401 with a token and 404 without; POST and DELETE follow the same split
    // as 401 or 405, while PUT is 405 and OPTIONS 204 either way.
    const int unknown = token.empty() ? 404 : 401;
    const int change = token.empty() ? 405 : 401;
    const struct {
      std::string method;
      std::string path;
      int status;
    } cases[] = {
        {"GET", "/dashboard", assets.empty() ? unknown : 200},
        {"HEAD", "/dashboard", assets.empty() ? 405 : 200},
        {"GET", asset, assets.empty() ? unknown : found},
        {"HEAD", asset, assets.empty() ? 405 : found},
        {"GET", "/dashboard/", unknown},
        {"GET", "/dashboard/assets/missing.js", unknown},
        {"GET", "/dashboardx", unknown},
        {"HEAD", "/dashboard/assets/missing.js", 405},
        {"POST", "/dashboard", change},
        {"DELETE", asset, change},
        {"PUT", "/dashboard", 405},
        {"OPTIONS", "/dashboard", 204},
    };
    for (const auto& c : cases) {
      const Response response = f.send(c.method, c.path);
      EXPECT_EQ(response.status, c.status) << "token '" << token << "' " << c.method << " " << c.path;
      // Content-Security-Policy is present exactly on answers with status 200.
      EXPECT_EQ(response.header("Content-Security-Policy").empty(), response.status != 200)
          << c.method << " " << c.path;
      // Access-Control-Max-Age is sent on every answer, errors included.
      EXPECT_EQ(response.header("Access-Control-Max-Age"), "600") << c.method << " " << c.path;
    }
  }
}

// The Origin must match an allowed origin or https plus the request's Host exactly: case and a
// trailing slash matter. A missing Origin passes, and a GET from a foreign origin is not checked.
// Results are the same with and without a token.
TEST(Router, OriginCheckGuardsChangesOnly) {
  for (const std::string token : {"", "t"}) {
    Fixture f(token);
    const Headers auth = token.empty() ? Headers{} : Headers{{"Authorization", "Bearer t"}};
    const struct {
      std::string method;
      std::string origin;
      int status;
    } cases[] = {
        {"POST", "https://evil.test", 401},      {"DELETE", "https://evil.test", 401},
        {"POST", "https://APP.test", 401},       {"POST", "https://app.test/", 401},
        {"POST", "https://app.test", 200},       {"POST", "https://127.0.0.1:47600", 200},
        {"POST", "http://127.0.0.1:47600", 401}, {"POST", "", 200},
        {"GET", "https://evil.test", 200},
    };
    for (const auto& c : cases) {
      Headers headers = auth;
      if (!c.origin.empty()) {
        headers.emplace("Origin", c.origin);
      }
      EXPECT_EQ(f.send(c.method, "/v1/profile", headers).status, c.status)
          << "token=" << token << " " << c.method << " " << c.origin;
    }
  }
}

// Allow-Origin echoes the request's Origin only when it exactly matches an allowed origin, and is
// empty otherwise, even for "*" or "null".
TEST(Router, CorsHeadersOnEveryAnswer) {
  Fixture f("t");
  const auto check = [](const Response& r, const std::string& allowOrigin) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), allowOrigin);
    EXPECT_EQ(r.header("Vary"), "Origin");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "authorization, accept, content-type");
    EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");
    EXPECT_EQ(r.header("X-Brackenwatch-Protocol"), "2");
  };
  Response r = f.send("OPTIONS", "/v1/processes", {{"Origin", "https://app.test"}});
  EXPECT_EQ(r.status, 204);
  check(r, "https://app.test");
  // Allow-Private-Network is sent only when the request asks with exactly "true"; "TRUE" gets
  // nothing.
  EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "");
  for (const std::string origin : {"https://App.test", "https://app.test/", "null", "*"}) {
    check(f.send("GET", "/v1/diagnostics", {{"Origin", origin}}), "");
  }
  check(f.send("GET", "/v1/unknown", {{"Origin", "https://app.test"}}), "https://app.test");

  r = f.send("OPTIONS", "/x", {{"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true");
  r = f.send("OPTIONS", "/x", {{"Access-Control-Request-Private-Network", "TRUE"}});
  EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "");
  // Each header appears once.
  r = f.send("GET", "/v1/health", {{"Origin", "https://app.test"}});
  // Vary must appear once, not once per header that adds it.
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "Vary"; }), 1);
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  // With no allowed origins nothing is ever echoed back.
  Fixture none("", {});
  check(none.send("GET", "/v1/health", {{"Origin", "https://app.test"}}), "");
}

// Metrics need the token like any other guarded path, and every answer is counted, rejections too.
TEST(Router, MetricsFollowTheTokenAndCountEveryAnswer) {
  Fixture f("s3cret");
  const Headers token{{"Authorization", "Bearer s3cret"}};
  expectRoutes(f, {
                      {"GET", "/v1/health", 200, "{\"doc\":\"health\"}\n"},
                      {"GET", "/v1/metrics", 401, "{\"error\":\"unauthorized\"}\n"},
                      {"OPTIONS", "/v1/metrics", 204, ""},
                      {"GET", "/v1/nothing", 401, "{\"error\":\"unauthorized\"}\n"},
                      {"PUT", "/v1/diagnostics", 405, "{\"error\":\"method_not_allowed\"}\n"},
                  });
  expectRoutes(f,
               {
                   {"POST", "/v1/metrics", 405, "{\"error\":\"method_not_allowed\"}\n"},
                   {"GET", "/v1/nothing", 404, "{\"error\":\"not_found\"}\n"},
                   {"POST", "/v1/profile/preset/server", 200, "{\"handler\":\"preset:server\",\"method\":\"POST\"}\n"},
               },
               token);
  f.backend.historyFails = true;
  EXPECT_EQ(f.send("GET", "/v1/history", token).status, 500);
  Request oversized;
  oversized.method = "POST";
  oversized.path = "/v1/profile";
  // reject is called directly, without sending a request, and its 413 is still counted under
  // /v1/profile.
  EXPECT_EQ(f.router->reject(oversized, 413, "invalid_request").status, 413);

  // Trace of the counts: GET /v1/metrics 401 and POST /v1/metrics 405 give "4xx 2"; OPTIONS
  // /v1/metrics 204 gives "2xx 1"; the unknown path's 401 and 404 give "unmatched 4xx 2"; PUT
  // /v1/diagnostics adds one 4xx and the failing history call one 5xx. This scrape is not yet in
  // its own body.
  const Response metrics = f.send("GET", "/v1/metrics", token);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics.header("X-Brackenwatch-Protocol"), "2");
  // In route-table order; the scrape itself is counted after its answer.
  EXPECT_EQ(metrics.body,
            "/v1/health 2xx 1\n"
            "/v1/profile 4xx 1\n"
            "/v1/profile/preset/{name} 2xx 1\n"
            "/v1/diagnostics 4xx 1\n"
            "/v1/history 5xx 1\n"
            "/v1/metrics 2xx 1\n"
            "/v1/metrics 4xx 2\n"
            "unmatched 4xx 2\n");
  // The first scrape is counted once its answer is built, so the second scrape sees 2xx 2.
  EXPECT_EQ(f.send("GET", "/v1/metrics", token).body.find("/v1/metrics 2xx 2\n") != std::string::npos, true);
}

TEST(Router, LimitsAndHistoryFailures) {
  Fixture f;
  Request request;
  request.method = "GET";
  request.path = "/v1/processes";
  // Requests built here carry no Host and go straight to handle. A decimal limit, including a
  // negative one, passes through unchanged; text, an empty value, a fraction and a value past 64
  // bits all become 0.
  for (const auto& [value, want] : std::vector<std::pair<std::string, int>>{
           {"15", 15}, {"-3", -3}, {"abc", 0}, {"", 0}, {"1.5", 0}, {"99999999999999999999", 0}}) {
    request.query = {{"limit", value}};
    EXPECT_EQ(json::parse(f.router->handle(request).body)->at("limit"), want) << value;
  }
  f.backend.historyFails = true;
  const Response failed = f.send("GET", "/v1/history");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"history_query_failed\"}\n");
  // The activity endpoint still answers 200 with an empty entries array and a range while
  // historyFails is set.
  const Response activity = f.send("GET", "/v1/history/activity");
  EXPECT_EQ(activity.status, 200);
  const auto doc = json::parse(activity.body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->at("entries"), json::Map::array());
  EXPECT_TRUE(doc->at("range").contains("from"));
}

// The text must parse: value() is taken without a check.
SysTime at(const char* text) { return parseRFC3339(text).value(); }

// The step is the window's whole seconds divided by 240, at least 30: 24h is 86400/240 = 360, 1h
// would be 15 and is raised to 30, and 26h is 93600/240 = 390. An explicit step is used only at 30
// or more. Unknown ranges such as "30d", bad or reversed "from", and "from" given together with
// "range" all fall back to an hour, ending at "to" or now. Range names ignore case ("12H").
TEST(Window, RangesStepsAndFallbacks) {
  const SysTime now = at("2026-06-10T12:00:00Z");
  const struct {
    std::multimap<std::string, std::string> query;
    const char* from;
    const char* to;
    std::int64_t step;
  } cases[] = {
      {{}, "2026-06-10T11:00:00Z", "2026-06-10T12:00:00Z", 30},
      {{{"range", "1h"}}, "2026-06-10T11:00:00Z", "2026-06-10T12:00:00Z", 30},
      {{{"range", "12H"}}, "2026-06-10T00:00:00Z", "2026-06-10T12:00:00Z", 180},
      {{{"range", "24h"}}, "2026-06-09T12:00:00Z", "2026-06-10T12:00:00Z", 360},
      {{{"range", "7d"}}, "2026-06-03T12:00:00Z", "2026-06-10T12:00:00Z", 2520},
      {{{"range", "30d"}}, "2026-06-10T11:00:00Z", "2026-06-10T12:00:00Z", 30},
      {{{"step", "5"}}, "2026-06-10T11:00:00Z", "2026-06-10T12:00:00Z", 30},
      {{{"step", "600"}}, "2026-06-10T11:00:00Z", "2026-06-10T12:00:00Z", 600},
      {{{"step", "0"}, {"range", "24h"}}, "2026-06-09T12:00:00Z", "2026-06-10T12:00:00Z", 360},
      {{{"step", "x"}}, "2026-06-10T11:00:00Z", "2026-06-10T12:00:00Z", 30},
      {{{"from", "2026-06-01T00:00:00+02:00"}, {"to", "2026-06-02T00:00:00Z"}},
       "2026-05-31T22:00:00Z", "2026-06-02T00:00:00Z", 390},
      // The length counts whole seconds: half a second short of a day is
      // 86399 seconds.
      {{{"from", "2026-06-09T00:00:00.5Z"}, {"to", "2026-06-10T00:00:00Z"}},
       "2026-06-09T00:00:00Z", "2026-06-10T00:00:00Z", 359},
      {{{"from", "2026-06-05T00:00:00Z"}, {"to", "2026-06-04T00:00:00Z"}},
       "2026-06-03T23:00:00Z", "2026-06-04T00:00:00Z", 30},
      {{{"from", "garbage"}, {"to", "2026-06-04T00:00:00Z"}},
       "2026-06-03T23:00:00Z", "2026-06-04T00:00:00Z", 30},
      {{{"from", "2026-06-09T00:00:00Z"}, {"range", "1h"}}, "2026-06-10T11:00:00Z", "2026-06-10T12:00:00Z", 30},
      // Found by fuzzing: a year the clock cannot count counts as no "from";
      // the widest window the clock can hold gets its step without overflow.
      {{{"from", "1012-01-01T08:00:00+02:00"}, {"to", "2026-01-02T00:00:00Z"}},
       "2026-01-01T23:00:00Z", "2026-01-02T00:00:00Z", 30},
      {{{"from", "1678-01-01T00:00:00Z"}, {"to", "2261-12-31T23:59:59Z"}},
       "1678-01-01T00:00:00Z", "2261-12-31T23:59:59Z", 76788359},
  };
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is set to UTC first because "7d" counts calendar days in local time, and the expected texts
  // assume UTC.
  for (const auto& c : cases) {
    Request request;
    request.query = c.query;
    const Window window = parseWindow(request, now);
    EXPECT_EQ(formatRFC3339(window.from), c.from);
    EXPECT_EQ(formatRFC3339(window.to), c.to);
    EXPECT_EQ(window.stepSeconds, c.step);
  }
}

// The range ends at 10:00Z, which is 12:00 CEST; seven calendar days back is 12:00 CET on
// 2026-03-25, which is 11:00Z.
TEST(Window, SevenDaysAreCalendarDaysInLocalTime) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  Request request;
  request.query = {{"range", "7d"}};
  // Daylight saving time starts on 2026-03-29 in Berlin: the week is an hour shorter.
  const Window window = parseWindow(request, at("2026-04-01T10:00:00Z"));
  EXPECT_EQ(formatRFC3339(window.from), "2026-03-25T11:00:00Z");
  // 167 hours: 167 × 3600 / 240 = 2505 seconds.
  EXPECT_EQ(window.stepSeconds, (7 * 24 - 1) * 3600 / 240);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace
}  // namespace bw::server
