// The dashboard's assets as the agent carries them, the "Accept-Encoding"
// rule, and the route against the real agent over HTTPS: headers, HEAD,
// gzip and plain bytes, and every other request answered as an unknown path.

#include "dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <string>

#include "support/agent.h"

namespace bw::dashboard {
namespace {

TEST(DashboardAssets, PageAndHashedAssets) {
  if (assets().empty()) {
    GTEST_SKIP() << "the agent was built without the dashboard (BW_DASHBOARD=OFF)";
  }
  const Asset* page = find("");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
  EXPECT_FALSE(page->immutable);
  const std::string html(page->body);
  // Scripts and styles come from files of the same origin only.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos);
  EXPECT_EQ(html.find("//"), std::string::npos);
  int scripts = 0;
  for (const Asset& asset : assets()) {
    if (asset.name.starts_with("assets/")) {
      EXPECT_TRUE(asset.immutable) << asset.name;
      EXPECT_NE(html.find("/dashboard/" + std::string(asset.name)), std::string::npos) << asset.name;
      scripts += asset.name.ends_with(".js");
    }
    // gzip bytes: the magic number, and smaller than the plain ones.
    if (!asset.gzip.empty()) {
      EXPECT_TRUE(asset.gzip.starts_with("\x1f\x8b")) << asset.name;
      EXPECT_LT(asset.gzip.size(), asset.body.size()) << asset.name;
    }
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(find("assets/missing.js"), nullptr);
  EXPECT_EQ(find("/"), nullptr);
}

TEST(DashboardAssets, AcceptEncoding) {
  const struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0, *", true},
      {"*;q=0.1", true},
      {"*;q=0", false},
      {"x-gzip", false},
      {"gzipped", false},
      {"gzip;q=oops", false},
      {" , ,gzip", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptsGzip(c.header), c.gzip) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace bw::dashboard

namespace bw::testing {
namespace {

constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void expectPageHeaders(const HttpsAnswer& answer, const std::string& what) {
  EXPECT_EQ(answer.header("Content-Security-Policy"), kPolicy) << what;
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(answer.header("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(answer.header("Vary"), "Origin, Accept-Encoding") << what;
  EXPECT_EQ(answer.count("Content-Security-Policy"), 1) << what;
  EXPECT_EQ(answer.header("X-Brackenwatch-Protocol"), "2") << what;
}

// Every asset, with and without gzip, and its HEAD; then the requests the
// route does not take, which answer exactly as unknown paths do.
void checkRoute(const RunningAgent& agent, bool token) {
  if (dashboard::assets().empty()) {
    EXPECT_EQ(agent.get("/dashboard").status, token ? 401 : 404);
    return;
  }
  for (const dashboard::Asset& asset : dashboard::assets()) {
    const std::string path = asset.name.empty() ? "/dashboard" : "/dashboard/" + std::string(asset.name);
    // The test client unpacks gzip answers itself: the bytes on the wire are
    // told by "Content-Length", the content by the unpacked body.
    const auto plain = agent.get(path, {"Accept-Encoding: identity"});
    ASSERT_EQ(plain.status, 200) << path;
    EXPECT_TRUE(plain.body == asset.body) << path << ": " << plain.body.size() << " bytes";
    EXPECT_EQ(plain.header("Content-Encoding"), "") << path;
    EXPECT_EQ(plain.header("Content-Length"), std::to_string(asset.body.size())) << path;
    EXPECT_EQ(plain.header("Content-Type"), asset.contentType) << path;
    EXPECT_EQ(plain.header("Cache-Control"), asset.immutable ? "public, max-age=31536000, immutable" : "no-cache")
        << path;
    expectPageHeaders(plain, path);

    const auto packed = agent.get(path, {"Accept-Encoding: gzip, deflate"});
    ASSERT_EQ(packed.status, 200) << path;
    EXPECT_TRUE(packed.body == asset.body) << path << ": " << packed.body.size() << " bytes";
    EXPECT_EQ(packed.header("Content-Encoding"), asset.gzip.empty() ? "" : "gzip") << path;
    EXPECT_EQ(packed.header("Content-Length"),
              std::to_string(asset.gzip.empty() ? asset.body.size() : asset.gzip.size()))
        << path;
    expectPageHeaders(packed, path);

    const auto head = agent.send("HEAD", path, {"Accept-Encoding: gzip"});
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_TRUE(head.body.empty()) << path;
    EXPECT_EQ(head.header("Content-Length"),
              std::to_string(asset.gzip.empty() ? asset.body.size() : asset.gzip.size()))
        << path;
    expectPageHeaders(head, path);
  }
  // A wrong name, a trailing slash and other methods: as before.
  const std::string unknown = token ? "{\"error\":\"unauthorized\"}\n" : "{\"error\":\"not_found\"}\n";
  for (const char* path : {"/dashboard/", "/dashboard/assets/index-00000000.js", "/dashboard/index.html",
                           "/dashboardx", "/dashboard/assets/../favicon.svg"}) {
    const auto answer = agent.get(path);
    EXPECT_EQ(answer.status, token ? 401 : 404) << path;
    EXPECT_EQ(answer.body, unknown) << path;
    EXPECT_EQ(answer.header("Content-Security-Policy"), "") << path;
  }
  const auto post = agent.send("POST", "/dashboard", {}, "", true);
  EXPECT_EQ(post.status, token ? 401 : 405);
  EXPECT_EQ(agent.send("DELETE", "/dashboard").status, token ? 401 : 405);
  EXPECT_EQ(agent.send("PUT", "/dashboard", {}, "", true).status, 405);
  const auto options = agent.send("OPTIONS", "/dashboard");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.header("Content-Security-Policy"), "");
}

TEST(DashboardE2E, RouteWithoutToken) {
  RunningAgent agent;
  checkRoute(agent, false);
  // The status page is unchanged by the dashboard beside it.
  const auto status = agent.get("/");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Content-Security-Policy"), "");
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

TEST(DashboardE2E, RouteWithTokenNeedsNoTokenForThePage) {
  RunningAgent agent(R"({"token": "s3cret-token"})");
  checkRoute(agent, true);
  EXPECT_EQ(agent.get("/v1/diagnostics").status, 401);
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

}  // namespace
}  // namespace bw::testing
