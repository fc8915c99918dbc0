// The documents of the local API built in process by the real server over a
// fixture machine, a fresh data folder and a fake clock: what the route table,
// the store, the geolocation databases, the rules and the blocked set put
// into each document.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "collect/fixtures.h"
#include "geo/geo.h"
#include "server/server.h"
#include "support/temp_dir.h"

namespace bw::server {
namespace {

using std::chrono::seconds;

// An IPv4 sockets table with two public peers (8.8.8.8 and 1.1.1.1, port
// 443) besides a listener and a private peer.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0 100 0 0 10 0\n"
    "   1: 0500000A:C958 0900000A:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 1003 1 0 20 4 30 10 -1\n"
    "   2: 0500000A:C959 08080808:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 1004 1 0 20 4 30 10 -1\n"
    "   3: 0500000A:C95A 01010101:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 1005 1 0 20 4 30 10 -1\n";

class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(collect::fixture("host-basic"), host.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    testing::writeText(host / "proc/net/tcp", kTcp);
    config = std::make_unique<config::Config>(config::Defaults(), data / "config.json");
    ServerOptions options;
    options.host = collect::HostPaths::under(host.path());
    options.dataDir = data.path();
    options.clock = &clock;
    auto made = Server::New(*config, std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    server = std::move(*made);
    router = std::make_unique<Router>(*config, *server, clock);
  }
  void TearDown() override {
    if (server) {
      server->Close();
    }
  }

  // The answer's body, as sent.
  std::string body(const std::string& path) const {
    Request request;
    request.method = "GET";
    const auto query = path.find('?');
    request.path = path.substr(0, query);
    if (query != std::string::npos) {
      const auto pair = path.substr(query + 1);
      request.query.emplace(pair.substr(0, pair.find('=')), pair.substr(pair.find('=') + 1));
    }
    const Response response = router->handle(request);
    EXPECT_EQ(response.status, 200) << path << ": " << response.body;
    return response.body;
  }
  json::Map get(const std::string& path) const {
    const std::string text = body(path);
    auto doc = json::parse(text);
    EXPECT_TRUE(doc.has_value()) << text;
    return doc ? *doc : json::Map();
  }

  // The connection to `remote`, or null.
  static const json::Map* connectionTo(const json::Map& doc, const std::string& remote) {
    for (const auto& c : doc["connections"]) {
      if (c.value("remoteAddr", "") == remote) {
        return &c;
      }
    }
    return nullptr;
  }

  testing::TempDir host;
  testing::TempDir data;
  FakeClock clock{parseRFC3339("2026-03-01T08:15:00Z").value()};
  std::unique_ptr<config::Config> config;
  std::shared_ptr<Server> server;
  std::unique_ptr<Router> router;
};

TEST_F(Documents, HealthCarriesTheStartAndTheClock) {
  clock.advance(seconds(90));
  EXPECT_EQ(body("/v1/health"),
            R"({"name":"Brackenwatcher Agent","version":"0.6.0","protocol":2,"status":"ok",)"
            R"("startedAt":"2026-03-01T08:15:00Z","uptimeSeconds":90,)"
            R"("host":{"hostname":"fixture-host","platform":"linux","arch":"amd64"},)"
            R"("capabilities":["diagnostics","activity","history","connections","connection-tags","processes",)"
            R"("baseline","update"],"mode":"on-demand"})"
            "\n");
}

TEST_F(Documents, EveryDocumentIsStampedWithTheServersClock) {
  clock.advance(seconds(30));
  for (const std::string path : {"/v1/diagnostics", "/v1/processes", "/v1/connections", "/v1/activity", "/v1/baseline"}) {
    EXPECT_EQ(get(path)["generatedAt"], "2026-03-01T08:15:30Z") << path;
  }
  const auto history = get("/v1/history");
  EXPECT_EQ(json::compact(history["range"]), R"({"from":"2026-03-01T07:15:30Z","to":"2026-03-01T08:15:30Z"})");
}

TEST_F(Documents, ProcessesTakeTheStoresBlockedSetAndTheUserNames) {
  // Process actions are refused on this platform, so the blocked set is
  // filled through a second connection to the history database.
  {
    auto store = store::Store::Open(data / "data/history.db", clock);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->SetBlocked("/OPT/index/Indexer-Worker-Pool").has_value());
  }
  const auto doc = get("/v1/processes");
  std::map<std::int64_t, json::Map> byPid;
  for (const auto& p : doc["processes"]) {
    byPid[p["pid"].get<std::int64_t>()] = p;
  }
  ASSERT_EQ(byPid.size(), 3U);
  EXPECT_EQ(byPid[200]["exePath"], "/opt/Index/indexer-worker-pool");
  EXPECT_EQ(byPid[200]["blocked"], true);
  EXPECT_EQ(byPid[200]["user"], "alice");
  EXPECT_EQ(byPid[100]["user"], "www-data");
  EXPECT_FALSE(byPid[100].contains("blocked"));
  EXPECT_FALSE(byPid[500].contains("user"));  // uid 4242 has no name
  EXPECT_EQ(get("/v1/processes?limit=1")["processes"].size(), 1U);
}

TEST_F(Documents, ConnectionsTakeTagsLookupsAndRulesInOrder) {
  const std::string google = geo::LookupAS("8.8.8.8").Org;
  const std::uint32_t googleAsn = geo::LookupAS("8.8.8.8").ASN;
  ASSERT_NE(google.find("Google"), std::string::npos) << google;  // the carried ASN database
  {
    auto store = store::Store::Open(data / "data/history.db", clock);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->SetTags("8.8.8.8", {"resolver", "vendor"}).has_value());
    ASSERT_TRUE(store->SetTags("10.0.0.9", {"backup"}).has_value());
    ASSERT_TRUE(store
                    ->SetRules({{"cidr", "8.8.8.0/24", {"dns", "google"}},
                                {"ASN", " AS" + std::to_string(googleAsn) + " ", {"by-asn"}},
                                {"host", "1.1.1.1", {"cloudflare-dns"}},
                                {"org", "nobody at all", {"never"}}})
                    .has_value());
  }
  const auto doc = get("/v1/connections");
  const auto* dns = connectionTo(doc, "8.8.8.8");
  ASSERT_NE(dns, nullptr) << json::compact(doc);
  EXPECT_EQ((*dns)["userTags"], json::Map({"resolver", "vendor"}));
  EXPECT_EQ((*dns)["country"], geo::Country("8.8.8.8"));
  EXPECT_EQ((*dns)["org"], google);
  EXPECT_EQ((*dns)["asn"], googleAsn);
  // The built-in organisation rule first, then the stored rules in order,
  // without repeats.
  EXPECT_EQ((*dns)["autoTags"], json::Map({"google", "dns", "by-asn"}));

  const auto* other = connectionTo(doc, "1.1.1.1");
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->contains("userTags"));
  EXPECT_EQ((*other)["autoTags"].back(), "cloudflare-dns");

  const auto* privatePeer = connectionTo(doc, "10.0.0.9");
  ASSERT_NE(privatePeer, nullptr);
  EXPECT_EQ((*privatePeer)["userTags"], json::Map({"backup"}));
  for (const char* key : {"country", "org", "asn", "autoTags"}) {
    EXPECT_FALSE(privatePeer->contains(key)) << key;  // nothing known about a private address
  }
  EXPECT_EQ(doc["summary"]["remoteHosts"], 4);  // and the fixture's ::1
}

// The metrics' host figures: one reading serves the scrapes of the next 15
// seconds; the process count is the last listing's while it is as recent,
// else the process folder's entries.
TEST_F(Documents, MetricsReadTheHostAtMostOncePerFifteenSeconds) {
  const auto sample = [](const std::string& text, const std::string& series) -> std::optional<std::string> {
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) {
      return std::nullopt;
    }
    const auto start = at + series.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  };
  const std::string first = body("/v1/metrics");
  EXPECT_EQ(sample(first, "brackenwatch_host_figures_timestamp_seconds"),
            std::to_string(unixSeconds(clock.now())));
  EXPECT_EQ(sample(first, "brackenwatch_host_processes"), "5");  // never listed: the five process folders
  EXPECT_EQ(sample(first, "brackenwatch_host_memory_total_bytes"), "8192000000");
  EXPECT_EQ(sample(first, "brackenwatch_host_cpu_busy_ratio"), std::nullopt);  // one reading only
  EXPECT_EQ(sample(first, "brackenwatch_host_sockets{protocol=\"tcp\",state=\"ESTABLISHED\"}"), "3");

  // Within the figures' lifetime nothing is read again.
  testing::writeText(host / "proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
  testing::writeText(host / "proc/stat", "cpu  1050 20 300 8050 100 10 5 0 0 0\n");
  body("/v1/processes");  // a listing of the three named processes
  clock.advance(seconds(14));
  const std::string cached = body("/v1/metrics");
  EXPECT_EQ(sample(cached, "brackenwatch_host_figures_timestamp_seconds"),
            sample(first, "brackenwatch_host_figures_timestamp_seconds"));
  EXPECT_EQ(sample(cached, "brackenwatch_host_memory_total_bytes"), "8192000000");
  EXPECT_EQ(sample(cached, "brackenwatch_host_processes"), "5");

  // Then a new reading, with the busy share since the last one (50 of 100
  // ticks) and the listing, 15 s old by now, no longer counted.
  clock.advance(seconds(1));
  const std::string fresh = body("/v1/metrics");
  EXPECT_EQ(sample(fresh, "brackenwatch_host_figures_timestamp_seconds"), std::to_string(unixSeconds(clock.now())));
  EXPECT_EQ(sample(fresh, "brackenwatch_host_memory_total_bytes"), "1024000");
  EXPECT_EQ(sample(fresh, "brackenwatch_host_cpu_busy_ratio"), "0.5");
  EXPECT_EQ(sample(fresh, "brackenwatch_host_processes"), "5");

  // A listing as recent as the reading gives the count.
  clock.advance(seconds(15));
  body("/v1/processes");
  EXPECT_EQ(sample(body("/v1/metrics"), "brackenwatch_host_processes"), "3");
}

}  // namespace
}  // namespace bw::server
