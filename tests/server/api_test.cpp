// docs/openapi.json and docs/api.md against the route table: every route is
// described, everything described is routed, and the guide names every
// described operation in the table's order.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/json.h"
#include "dashboard/dashboard.h"
#include "server/router.h"
#include "support/temp_dir.h"

namespace bw::server {
namespace {

// Resolved from the test source folder, one level up, so both openapi.json and api.md are read
// from the working tree and not from the build output.
const std::filesystem::path kDocs = std::filesystem::path(BW_TESTS_SOURCE_DIR) / ".." / "docs";

json::Record description() {
  const std::string text = testing::readText(kDocs / "openapi.json");
  // Parsing with exceptions off gives a discarded value on malformed text. The caller then gets an
  // empty object, and each test's ASSERT on "paths" stops it cleanly instead of throwing.
  auto parsed = json::Record::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("paths")) {
    ADD_FAILURE() << "docs/openapi.json is not an OpenAPI document";
    return json::Record::object();
  }
  return parsed;
}

// The path a route has in the description: a prefix route takes the rest of
// the path as its "name" parameter.
std::string describedPath(const Route& route) {
  // A prefix route with path "/p/" is described as "/p/{name}". An exact route keeps its path
  // unchanged, so both kinds line up with the keys of the description's "paths" object.
  return std::string(route.path) + (route.match == Route::Match::prefix ? "{name}" : "");
}

// Only keys that are HTTP method names are kept, so other keys in a path item, such as
// "parameters" or "summary", are ignored. The sorted set lets the tests compare it with expected
// sets regardless of key order.
std::set<std::string> describedMethods(const json::Record& item) {
  std::set<std::string> methods;
  for (const auto& [key, value] : item.items()) {
    if (key == "get" || key == "post" || key == "delete" || key == "put" || key == "patch" || key == "head" ||
        key == "options") {
      methods.insert(key);
    }
  }
  return methods;
}

// Answers every document; the handlers that check the method themselves
// answer 200 to any, so that a status of 404 or 405 comes from the router.
class AnyBackend : public Backend {
 public:
  std::string statusPage() override { return "<html></html>"; }
  json::Record health() override { return json::Record::object(); }
  json::Record diagnostics() override { return json::Record::object(); }
  json::Record processes(std::int64_t) override { return json::Record::object(); }
  json::Record connections() override { return json::Record::object(); }
  // The only document wrapped in a Result. Here it always succeeds with an empty array.
  Result<json::Record> historySamples(const Window&) override { return json::Record::array(); }
  json::Record activity(std::int64_t) override { return json::Record::object(); }
  json::Record baseline() override { return json::Record::object(); }
  json::Record autonomy() override { return json::Record::object(); }
  json::Record healthWatch() override { return json::Record::object(); }
  json::Record presets() override { return json::Record::object(); }
  std::string metrics(const RequestCounts&) override { return ""; }
  // The handlers that act on a request report status 200 through writeError. Any non-200 status in
  // DescribedOperationsReachTheirAnswer therefore comes from routing, not from the backend.
  void connectionTags(const Request&, Response& out) override { writeError(out, 200, "handled"); }
  void processAction(const Request&, Response& out) override { writeError(out, 200, "handled"); }
  void update(const Request&, Response& out) override { writeError(out, 200, "handled"); }
  void profile(const Request&, Response& out) override { writeError(out, 200, "handled"); }
  void preset(const std::string&, const Request&, Response& out) override { writeError(out, 200, "handled"); }
};

TEST(ApiDescription, EveryRouteIsDescribedAndEveryDescribedPathIsRouted) {
  const json::Record doc = description();
  ASSERT_TRUE(doc.contains("paths"));
  EXPECT_EQ(doc.value("openapi", ""), "3.1.0");
  const json::Record& paths = doc["paths"];
  std::set<std::string> routed;
  // The check runs in both directions. Each route must appear in the description, and the routed
  // set gathered here is used by the last loop to catch described paths with no route.
  for (const Route& route : routeTable()) {
    const std::string path = describedPath(route);
    routed.insert(path);
    ASSERT_TRUE(paths.contains(path)) << "route " << path << " is not in docs/openapi.json";
    const auto methods = describedMethods(paths[path]);
    // Get routes describe exactly "get", page routes exactly "get" and "head", and "any" routes at
    // least "get". Own routes describe at least one method, and only from get, post and delete.
    switch (route.methods) {
      case Route::Methods::get:
        EXPECT_EQ(methods, std::set<std::string>{"get"}) << path;
        break;
      case Route::Methods::any:
        EXPECT_TRUE(methods.contains("get")) << path;
        break;
      case Route::Methods::page:
        EXPECT_EQ(methods, (std::set<std::string>{"get", "head"})) << path;
        break;
      case Route::Methods::own:
        EXPECT_FALSE(methods.empty()) << path;
        for (const auto& method : methods) {
          EXPECT_TRUE(method == "get" || method == "post" || method == "delete") << path << " " << method;
        }
        break;
    }
    // Open routes need no token; every other operation may need one.
    for (const auto& method : methods) {
      const json::Record& operation = paths[path][method];
      // An operation counts as open only when it has a "security" key holding an empty list. In
      // OpenAPI that overrides the global requirement; a missing key inherits the global one and
      // is not open.
      const bool open = operation.contains("security") && operation["security"].empty();
      EXPECT_EQ(open, route.access == Route::Access::open) << method << " " << path;
      // The 401 response must be listed exactly when the route is not open, so a protected
      // operation has to document its refusal.
      EXPECT_EQ(operation["responses"].contains("401"), route.access != Route::Access::open)
          << method << " " << path;
    }
  }
  for (const auto& [path, item] : paths.items()) {
    EXPECT_TRUE(routed.contains(path)) << path << " is described but not routed";
  }
}

TEST(ApiDescription, DescribedOperationsReachTheirAnswer) {
  const json::Record doc = description();
  ASSERT_TRUE(doc.contains("paths"));
  config::Record record = config::Defaults();
  const config::Config config(record, "/nonexistent/config.json");
  AnyBackend backend;
  const Router router(config, backend);
  // A real Router is built over the default config with the permissive backend. Each described
  // method is sent to a concrete path, and the request must come back with 200.
  for (const auto& [path, item] : doc["paths"].items()) {
    std::string concrete = path;
    if (path.starts_with("/dashboard")) {
      // The dashboard's page and its first asset, when the build has them.
      if (dashboard::assets().size() < 2) {
        continue;
      }
      // "/dashboard" is sent as is, and any other dashboard path is sent to the first asset's
      // name. This needs at least two assets, which is why smaller builds skip these paths.
      concrete = path == "/dashboard" ? path : "/dashboard/" + std::string(dashboard::assets().front().name);
    } else if (const auto brace = concrete.find('{'); brace != std::string::npos) {
      // Everything from the first brace on is replaced, so "/p/{name}" becomes "/p/server", which
      // the prefix route then matches.
      concrete = concrete.substr(0, brace) + "server";
    }
    for (const auto& method : describedMethods(item)) {
      Request request;
      request.method = method;
      // describedMethods yields lowercase JSON keys, while the request carries the method in upper
      // case, such as "GET".
      std::transform(request.method.begin(), request.method.end(), request.method.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      request.path = concrete;
      const Response response = router.handle(request);
      EXPECT_EQ(response.status, 200) << request.method << " " << concrete << ": " << response.body;
    }
  }
}

TEST(ApiDescription, TheGuideNamesEveryOperationInTableOrder) {
  const json::Record doc = description();
  ASSERT_TRUE(doc.contains("paths"));
  const std::string guide = testing::readText(kDocs / "api.md");
  ASSERT_FALSE(guide.empty()) << "docs/api.md is missing";
  // Each "## `path`" heading must lie strictly after the previous one, in the order items() yields
  // the paths. The leading newline keeps a path from matching inside a longer heading line.
  std::size_t previous = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    const auto heading = guide.find("\n## `" + path + "`");
    ASSERT_NE(heading, std::string::npos) << "docs/api.md has no section for " << path;
    EXPECT_GT(heading, previous) << path << " is out of order in docs/api.md";
    previous = heading;
    for (const auto& method : describedMethods(item)) {
      std::string word = method;
      std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
      // The search for "### GET `/p`" starts at that path's heading, so a method subsection placed
      // before its path heading is not found.
      EXPECT_NE(guide.find("### " + word + " `" + path + "`", heading), std::string::npos)
          << "docs/api.md does not describe " << word << " " << path;
    }
  }
}

}  // namespace
}  // namespace bw::server
