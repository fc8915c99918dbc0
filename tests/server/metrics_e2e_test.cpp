// "/v1/metrics" of the real agent over HTTPS: the token and protocol headers,
// promtool's check, the figures beside the JSON documents, a real Prometheus
// server scraping it, and every document of the API against its schema in
// docs/openapi.json.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "core/json.h"
#include "core/timefmt.h"
#include "support/agent.h"
#include "support/reserved_port.h"
#include "support/wait.h"

namespace bw::testing {
namespace {

// Root of the source tree, one level above the tests folder, used to find tools/ and docs/.
const std::filesystem::path kSource = std::filesystem::path(BW_TESTS_SOURCE_DIR) / "..";
constexpr const char* kToken = "scrape-t0ken";
// The same token is put in the agent's configuration and sent with every authorized request.
const std::string kBearer = std::string("Authorization: Bearer ") + kToken;

// "name{labels} value" lines of an exposition, keyed by "name{labels}".
std::map<std::string, double> samples(const std::string& text) {
  // Comment lines and blank lines are skipped. The key is everything before the last space, and
  // the value is parsed by strtod, so a line such as x{a="b"} 3 gives the key x{a="b"} and the
  // value 3.
  std::map<std::string, double> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const auto blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
  }
  return out;
}

json::Record document(const HttpsAnswer& answer) {
  // Parsing does not throw (the third argument is false), and a body that is not JSON yields an
  // empty object.
  auto parsed = json::Record::parse(answer.body, nullptr, false);
  return parsed.is_discarded() ? json::Record::object() : parsed;
}

// Returns -1 for a timestamp that cannot be parsed, so the comparison that uses it fails instead
// of throwing.
double unixSecondsOf(const std::string& rfc3339) {
  const auto at = parseRFC3339(rfc3339);
  return at ? std::chrono::duration<double>(at->time_since_epoch()).count() : -1;
}

TEST(MetricsE2E, ExpositionFollowsTheTokenAndMatchesTheDocuments) {
  RunningAgent agent(std::string("{\"token\": \"") + kToken + "\"}");
  // Without the bearer token the metrics route answers 401 with a JSON error.
  const auto refused = agent.get("/v1/metrics");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"unauthorized\"}\n");
  // POST is refused with 405 even when the token is sent.
  EXPECT_EQ(agent.send("POST", "/v1/metrics", {kBearer}).status, 405);

  const auto health = document(agent.get("/v1/health"));
  const auto diagnostics = document(agent.get("/v1/diagnostics", {kBearer}));
  // The request comes from a foreign Origin: the answer varies on Origin but grants no
  // cross-origin access.
  const auto answer = agent.get("/v1/metrics", {kBearer, "Origin: https://nowhere.test"});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(answer.header("X-Brackenwatch-Protocol"), "2");
  EXPECT_EQ(answer.header("Vary"), "Origin");
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "");

  const auto m = samples(answer.body);
  EXPECT_EQ(m.at("brackenwatch_agent_build_info{version=\"0.6.0\",protocol=\"2\"}"), 1);
  // The exposed start time is floored to whole seconds before it is compared with the seconds of
  // startedAt.
  EXPECT_EQ(std::floor(m.at("brackenwatch_agent_start_time_seconds")),
            unixSecondsOf(health["startedAt"].get<std::string>()));
  EXPECT_EQ(m.at("brackenwatch_host_cpus"), diagnostics["cpu"]["cores"].get<double>());
  EXPECT_EQ(m.at("brackenwatch_host_memory_total_bytes"), diagnostics["memory"]["totalBytes"].get<double>());
  for (const auto& disk : diagnostics["disks"]) {
    const std::string mount = disk["mount"].get<std::string>();
    const auto size = m.find("brackenwatch_host_filesystem_size_bytes{mountpoint=\"" + mount + "\"}");
    ASSERT_NE(size, m.end()) << mount;
    EXPECT_EQ(size->second, disk["totalBytes"].get<double>()) << mount;
  }
  // At least 1 MiB (1 << 20) resident, and more than the three standard descriptors open.
  EXPECT_GT(m.at("brackenwatch_agent_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(m.at("brackenwatch_agent_open_fds"), 3);
  EXPECT_GT(m.at("brackenwatch_host_processes"), 1);
  EXPECT_EQ(m.at("brackenwatch_agent_isolation_armed"), 0);
  // Not enrolled: no fleet figures.
  EXPECT_EQ(answer.body.find("brackenwatch_agent_outbox"), std::string::npos);
  EXPECT_EQ(answer.body.find("brackenwatch_agent_last_"), std::string::npos);
  // The requests so far, by route and class (this scrape counts after it is
  // answered).
  EXPECT_EQ(m.at("brackenwatch_agent_http_requests_total{route=\"/v1/metrics\",code=\"4xx\"}"), 2);
  EXPECT_EQ(m.at("brackenwatch_agent_http_requests_total{route=\"/v1/diagnostics\",code=\"2xx\"}"), 1);
  EXPECT_GE(m.at("brackenwatch_agent_http_requests_total{route=\"/v1/health\",code=\"2xx\"}"), 2);
  // The first successful scrape has been counted by now, so this second scrape reports exactly one
  // 2xx.
  const auto again = samples(agent.get("/v1/metrics", {kBearer}).body);
  EXPECT_EQ(again.at("brackenwatch_agent_http_requests_total{route=\"/v1/metrics\",code=\"2xx\"}"), 1);
  // A second scrape inside the figures' lifetime answers the same reading.
  EXPECT_EQ(again.at("brackenwatch_host_figures_timestamp_seconds"),
            m.at("brackenwatch_host_figures_timestamp_seconds"));

  const std::filesystem::path promtool = "/usr/bin/promtool";
  // The check runs only where promtool is installed. Any output at all, even a warning, fails the
  // test.
  if (std::filesystem::exists(promtool)) {
    writeText(agent.dir() / "metrics.txt", answer.body);
    const auto checked =
        run("/bin/sh", {"-c", promtool.string() + " check metrics < " + (agent.dir() / "metrics.txt").string()});
    EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "") << answer.body;
  }
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

// The value of a one-series instant query, or nothing.
std::optional<double> query(int port, const std::string& expression) {
  std::string encoded;
  // Letters, digits and '_' are kept and every other byte becomes %XX in uppercase hex, so
  // up{job="x"} becomes up%7Bjob%3D%22x%22%7D. The buffer holds the three characters plus the
  // terminating NUL.
  for (const unsigned char c : expression) {
    if (std::isalnum(c) || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  HttpsRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=" + encoded;
  request.timeoutMs = 2000;
  const auto answer = fetch(request);
  const auto doc = document(answer);
  // Any status other than 200, or a result that does not have exactly one series, gives nothing.
  if (answer.status != 200 || !doc.contains("data") || doc["data"]["result"].size() != 1) {
    return std::nullopt;
  }
  // The Prometheus API sends each sample as a [time, value] pair with the value as a string, so
  // the string is parsed here.
  return std::strtod(doc["data"]["result"][0]["value"][1].get<std::string>().c_str(), nullptr);
}

TEST(MetricsE2E, PrometheusScrapesTheAgent) {
  const std::filesystem::path prometheus = "/usr/bin/prometheus";
  if (!std::filesystem::exists(prometheus)) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  }
  RunningAgent agent(std::string("{\"token\": \"") + kToken + "\"}");
  TempDir work;
  writeText(work / "token", kToken);
  // Scrapes every second over HTTPS, checks the agent against its own CA file, and reads the
  // bearer token from a file.
  writeText(work / "prometheus.yml",
            "global:\n"
            "  scrape_interval: 1s\n"
            "  scrape_timeout: 1s\n"
            "scrape_configs:\n"
            "  - job_name: brackenwatch\n"
            "    scheme: https\n"
            "    metrics_path: /v1/metrics\n"
            "    tls_config:\n"
            "      ca_file: " + agent.caFile() + "\n"
            "    authorization:\n"
            "      credentials_file: " + (work / "token").string() + "\n"
            "    static_configs:\n"
            "      - targets: ['127.0.0.1:" + std::to_string(agent.port()) + "']\n");
  int port = 0;
  {
    const ReservedPort reserved;  // let go just before the server binds it
    // The reserved port is released when this block ends, so that Prometheus can bind it.
    port = reserved.port();
  }
  Child server(prometheus.string(),
               {"--config.file=" + (work / "prometheus.yml").string(), "--storage.tsdb.path=" + (work / "data").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"});
  // Waits up to 30 s for the scrape target to report up = 1.
  const bool up = waitUntil([&] { return query(port, "up{job=\"brackenwatch\"}") == 1.0; }, std::chrono::seconds(30));
  // Samples the server stored beside the documents read now; these figures
  // do not move while the agent runs.
  std::optional<double> memory, started, cpus, isolated;
  if (up) {
    // Waits up to 10 s for all four series to appear in storage.
    waitUntil([&] {
      memory = query(port, "brackenwatch_host_memory_total_bytes");
      started = query(port, "brackenwatch_agent_start_time_seconds");
      cpus = query(port, "brackenwatch_host_cpus");
      isolated = query(port, "brackenwatch_agent_isolation_armed");
      return memory && started && cpus && isolated;
    }, std::chrono::seconds(10));
  }
  // Prometheus is stopped before any assertion, so a failure never leaves it running. Its output
  // is shown in the failure messages below.
  server.signal(SIGTERM);
  const auto stopped = server.wait(std::chrono::seconds(20));
  ASSERT_TRUE(up) << "the target never came up\n" << stopped.out << stopped.err;

  // These documents are read after Prometheus has stopped; the figures compared do not change
  // while the agent runs.
  const auto health = document(agent.get("/v1/health"));
  const auto diagnostics = document(agent.get("/v1/diagnostics", {kBearer}));
  ASSERT_TRUE(memory && started && cpus && isolated) << stopped.err;
  EXPECT_EQ(*memory, diagnostics["memory"]["totalBytes"].get<double>());
  EXPECT_EQ(std::floor(*started), unixSecondsOf(health["startedAt"].get<std::string>()));
  EXPECT_EQ(*cpus, diagnostics["cpu"]["cores"].get<double>());
  EXPECT_EQ(*isolated, 0);
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

// Every operation of docs/openapi.json, once, with the answers checked
// against their schemas by tools/api_check.py (python3-jsonschema).
TEST(ApiE2E, EveryDocumentMatchesItsSchema) {
  TempDir recorded;
  const char* shared = std::getenv("BW_API_ANSWERS");
  // Uses the folder named by BW_API_ANSWERS when it is set and not empty. Otherwise a temporary
  // folder is used and exported for the agent. The variable is removed afterwards only when this
  // test set it.
  const std::string folder = shared != nullptr && *shared != '\0' ? shared : recorded.path().string();
  if (shared == nullptr || *shared == '\0') {
    ::setenv("BW_API_ANSWERS", folder.c_str(), 1);
  }
  {
    RunningAgent agent;
    const std::vector<std::string> json = {"Content-Type: application/json"};
    // Each path must get some answer, since a status of 0 means none arrived. Invalid parameters
    // and unknown paths are included so their error answers are recorded too.
    for (const char* path : {"/", "/v1/health", "/v1/diagnostics", "/v1/processes?limit=5", "/v1/processes?limit=x",
                             "/v1/connections", "/v1/history?range=12h", "/v1/history/activity", "/v1/activity",
                             "/v1/baseline", "/v1/autonomy", "/v1/health-watch", "/v1/profile/presets",
                             "/v1/profile", "/v1/metrics", "/v1/nothing", "/v1/update"}) {
      EXPECT_NE(agent.get(path).status, 0) << path;
    }
    // Each write route is called with both a valid and an invalid body.
    agent.send("POST", "/v1/connections/tags", json, R"({"remoteHost": "10.0.0.9", "tags": ["db"]})", true);
    agent.send("POST", "/v1/connections/tags", json, R"({"remoteHost": " "})", true);
    agent.send("DELETE", "/v1/connections/tags?host=10.0.0.9");
    agent.send("POST", "/v1/processes/action", json, R"({"pid": 4242, "action": "kill"})", true);
    agent.send("POST", "/v1/processes/action", json, R"({"pid": 0})", true);
    agent.send("POST", "/v1/profile/preset/server", json, "", true);
    agent.send("POST", "/v1/profile/preset/nothing", json, "", true);
    agent.send("POST", "/v1/profile", json, R"({"kind": "other"})", true);
    agent.send("POST", "/v1/profile", json, R"({"kind": "brackenwatch.profile", "collection": {"retentionDays": 7}})",
               true);
    agent.send("DELETE", "/v1/diagnostics");
    agent.send("OPTIONS", "/v1/diagnostics");
    // The watches of the preset, now listed.
    agent.get("/v1/health-watch");
    EXPECT_EQ(agent.stop().exitStatus, 0);
  }
  if (shared == nullptr || *shared == '\0') {
    ::unsetenv("BW_API_ANSWERS");
  }
  // The answers file is named after this process's id and must exist once the agent has stopped.
  const std::string mine = folder + "/answers-" + std::to_string(::getpid()) + ".jsonl";
  ASSERT_TRUE(std::filesystem::exists(mine));
  const auto checked = run("/usr/bin/python3", {(kSource / "tools/api_check.py").string(),
                                                (kSource / "docs/openapi.json").string(), mine});
  // Exit status 77 from the checker is reported as a skip, with its error output as the reason.
  if (checked.exitStatus == 77) {
    GTEST_SKIP() << checked.err;
  }
  EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
}

}  // namespace
}  // namespace bw::testing
