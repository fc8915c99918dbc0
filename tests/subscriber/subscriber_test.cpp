/*
 * Exercises the subscriber side of the agent against a local HTTPS fleet server: enrollment, the
 * stored agent secret, the periodic check-in and its loop, and the one-shot uploads and reports.
 * FleetTest gives each case a temp directory, a fleet server whose CA the process trusts through
 * SSL_CERT_FILE, cleared proxy variables and a reader over a fixture host, then builds enrolled or
 * local configurations aimed at that server. Cases call the code, then inspect the requests the
 * server recorded, the saved config file and captured stdout. Loop cases run the body returned by
 * StartHeartbeat on a thread against a FakeClock, wait until it sleeps, advance the clock and
 * count check-ins; cancelling the Context ends the loop.
 */
#include "subscriber/subscriber.h"

#include <gtest/gtest.h>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <ctime>
#include <regex>
#include <set>
#include <mutex>
#include <thread>

#include "collect/facts.h"
#include "core/build_info.h"
#include "crypto/crypto.h"
#include "secret/secret.h"
#include "support/agent.h"
#include "support/fleet_server.h"
#include "support/reserved_port.h"
#include "support/temp_dir.h"

namespace bw::subscriber {
namespace {

using namespace std::chrono_literals;
using testing::FleetReply;
using testing::FleetServer;
using testing::ScopedEnv;

// Fleet paths whose requests the cases count, script or wait for; kCapture receives two events per
// check-in pass in the cases below.
constexpr const char* kEnroll = "/api/bwk/agents/enroll";
constexpr const char* kCheckin = "/api/bwk/agents/checkin";
constexpr const char* kInventory = "/api/bwk/agents/inventory";
constexpr const char* kCapture = "/capture/";

// Disk usage is fixed too: the live file system's free space moves between
// the agent's read and the test's.
collect::Reader fixtureReader() {
  // Host paths point into the host-basic fixture tree, whose hostname the cases expect to read as
  // "fixture-host".
  collect::Reader reader(collect::HostPaths::under(std::string(BW_COLLECT_FIXTURES) + "/host-basic"));
  // With usageOf replaced, the disk figures the agent sends equal the ones the test rebuilds from
  // its own read of the same reader.
  reader.usageOf = [](const std::string& path) -> Result<collect::DiskUsage> {
    // Sizes are whole gibibytes: 64ull << 30 shifted right by 20, as the inventory check does,
    // gives exactly 65536 MB.
    return collect::DiskUsage{path, 64ull << 30, 40ull << 30, 24ull << 30, 37.5};
  };
  return reader;
}

// A fleet server the process trusts, a configuration file and a reader over
// the fixture host ("fixture-host").
class FleetTest : public ::testing::Test {
 protected:
  // Declared first, so it is built before fleet_ and path_, which use it, and destroyed after
  // them.
  testing::TempDir dir_;
  FleetServer fleet_{dir_.path()};
  // Built after fleet_ because it reads fleet_.caFile(); cases that need an untrusted server build
  // one outside this fixture.
  ScopedEnv trust_{"SSL_CERT_FILE", fleet_.caFile()};
  // Both spellings of the proxy variable are set to nullopt so requests go straight to the local
  // server.
  ScopedEnv noProxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv noProxyLower_{"https_proxy", std::nullopt};
  std::filesystem::path path_ = dir_ / "config.json";
  collect::Reader reader_ = fixtureReader();
  // A plain Context for one-shot calls; nothing here cancels it.
  Context ctx_;

  // An enrolled configuration whose fleet and analytics are the test server.
  std::unique_ptr<config::Config> enrolled(const std::function<void(config::Record&)>& adjust = {}) {
    config::Record record = config::Defaults();
    config::Subscriber s;
    s.Enrolled = true;
    s.ApiBaseURL = fleet_.base();
    s.AgentGUID = "agent-1";
    s.CompanyID = "co-1";
    s.CompanyName = "Acme";
    s.PosthogKey = "phc_test";
    s.PosthogHost = fleet_.base();
    s.ProjectKey = kProjectKey;
    s.HeartbeatSeconds = 300;
    record.Subscriber = s;
    // An empty std::function (the default) leaves the record as built.
    if (adjust) {
      adjust(record);
    }
    return std::make_unique<config::Config>(record, path_);
  }

  // Defaults only, with no Subscriber section, so the configuration counts as not enrolled.
  std::unique_ptr<config::Config> local() { return std::make_unique<config::Config>(config::Defaults(), path_); }

  // Flattens the recorded requests into "METHOD path" strings in arrival order, so a whole pass
  // can be compared as one sequence.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : fleet_.requests()) {
      out.push_back(request.method + " " + request.path);
    }
    return out;
  }
};

// Runs the check-in loop on its own thread against a fake clock.
class CheckinLoop {
 public:
  // StartHeartbeat's result is dereferenced, so cfg must be enrolled. thread_ is the last member,
  // so the lambda it starts sees clock_, ctx_ and body_ already initialized.
  CheckinLoop(const config::Config& cfg, const collect::Reader& reader, FakeClock& clock)
      : clock_(clock), body_(*StartHeartbeat(cfg, reader, clock)), thread_([this] { body_(ctx_); }) {}
  // Joins the thread before the members it uses are destroyed.
  ~CheckinLoop() { stop(); }

  // Waits (up to 20 s) until the loop sleeps on the clock.
  bool waitUntilAsleep() const {
    // 4000 polls of 5 ms give the 20 s ceiling.
    for (int i = 0; i < 4000; ++i) {
      // waiters() > 0 means a thread is blocked on the fake clock, i.e. the loop has finished a
      // pass and is waiting for the next tick.
      if (clock_.waiters() > 0) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Cancels and joins, returning the wall time taken so cases can require a prompt stop (under 2
  // s) even while a request hangs. A second call skips the join because the thread is no longer
  // joinable.
  std::chrono::milliseconds stop() {
    const auto start = std::chrono::steady_clock::now();
    ctx_.cancel();
    if (thread_.joinable()) {
      thread_.join();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

 private:
  FakeClock& clock_;
  Context ctx_;
  std::function<void(Context&)> body_;
  std::thread thread_;
};

// ---- Identifiers ----------------------------------------------------------------------

TEST(Identifiers, UuidsAreRandomVersionFour) {
  // The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the
  // variant).
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = newUUID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // 200 distinct values: no two calls collided.
  EXPECT_EQ(seen.size(), 200u);
  // Bytes 6 and 8 carry the version and the variant over the random bits.
  SeededRandom a(7);
  SeededRandom b(7);
  EXPECT_EQ(newUUID(a), newUUID(b));
}

TEST(Identifiers, BootIdsAre32HexDigits) {
  const std::regex shape("^[0-9a-f]{32}$");
  const std::string first = newBootID();
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  // Two calls in a row must differ.
  EXPECT_NE(first, newBootID());
}

TEST(QueryEscape, LikeAUrlQueryComponent) {
  // Space becomes '+', reserved characters are percent-encoded, the two UTF-8 bytes of é become
  // %C3%A9, and ~ . _ - stay as they are.
  EXPECT_EQ(queryEscape("agent 1&x=y/é~._-"), "agent+1%26x%3Dy%2F%C3%A9~._-");
  EXPECT_EQ(queryEscape(""), "");
}

// ---- Enrollment -----------------------------------------------------------------------

TEST_F(FleetTest, EnrollValidatesTheOrgTokenFirstAndSendsNothing) {
  auto cfg = local();
  // Tuples are (subscriber key, org token, message). The token is checked first: the second case
  // has a key but no token and still gets the token message; the key message appears only once a
  // token is present.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", "an org token is required (e.g. COMP-XXXXXXXX) \u2014 copy it from your fleet profile"},
      {"BWA-1", "", "an org token is required (e.g. COMP-XXXXXXXX) \u2014 copy it from your fleet profile"},
      {"", "COMP-1", "a subscriber agent key is required (e.g. BWA-\u2026) \u2014 copy it from your fleet profile"},
  };
  for (const auto& [key, token, message] : cases) {
    auto enrolled = Enroll(ctx_, *cfg, reader_,
                           {.apiBase = fleet_.base(), .subscriberKey = key, .orgToken = token, .name = "n"});
    ASSERT_FALSE(enrolled);
    EXPECT_EQ(enrolled.error().message(), message);
  }
  // Validation fails before any request is made or any file is written.
  EXPECT_TRUE(fleet_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(FleetTest, EnrollSendsTheHostAndWritesTheThreeSections) {
  // The extra "unknown" field in the reply must be ignored rather than rejected.
  fleet_.reply("POST", kEnroll,
               {.body = R"({"enrollment":{"agentGuid":"g-42","companyId":"c-7","companyName":"Acme & Co"},
                            "agentSecret":"s3cr3t","commandPubkey":"PUB","unknown":1})"});
  // Every section is filled, several with non-default values, so the checks below show which
  // sections enroll replaces and which it keeps.
  config::Record before = config::Defaults();
  before.Port = 47999;
  before.Token = "tok";
  before.Consent = config::Consent{.AcceptedAt = "2026-01-01T00:00:00Z", .Version = 1};
  before.Agent = config::AgentSettings{.Role = "offensive", .ResponsePosture = "act", .Simulate = false,
                                       .DeviceClass = "laptop"};
  before.Monitoring = config::Monitoring{.Enabled = false, .HeartbeatSeconds = 5, .SensorsDisabled = true};
  before.Monitoring->WatchedServices = {config::WatchSvc{.Name = "svc"}};
  before.Subscriber = config::Subscriber{.Enrolled = true, .ApiBaseURL = "x", .AgentGUID = "old"};
  before.Subscriber->EnrollEpoch = 9;
  before.Subscriber->BusinessCriticalProcesses = {"erp"};
  // Saved and reloaded so Enroll starts from the state on disk.
  ASSERT_TRUE(config::saveLocked(before, path_));
  config::Config cfg(config::Load(path_), path_);

  auto enrolled = Enroll(ctx_, cfg, reader_,
                         {.apiBase = fleet_.base(),
                          .subscriberKey = "BWA-key",
                          .orgToken = "COMP-1234",
                          .name = "node-7",
                          .tags = {"a", "b"},
                          .deviceClass = "server"});
  ASSERT_TRUE(enrolled) << enrolled.error().message();

  const auto requests = fleet_.requests(kEnroll);
  ASSERT_EQ(requests.size(), 1u);
  const auto diag = collect::Diag(reader_, systemClock().now());
  const auto facts = collect::HostFacts(reader_);
  // The expected enroll body: the hostname is prepended to the requested tags, and the fields the
  // fixture host lacks are empty strings or false.
  json::Map want = {
      {"subscriberAgentKey", "BWA-key"},
      {"orgToken", "COMP-1234"},
      {"agentName", "node-7"},
      {"tags", {"fixture-host", "a", "b"}},
      {"hostname", "fixture-host"},
      {"osFamily", diag.OS.Platform},
      {"osVersion", diag.OS.Release},
      {"osBuild", facts.OSBuild},
      {"architecture", diag.OS.Arch},
      {"agentVersion", "0.6.0"},
      {"internalIp", facts.InternalIP},
      {"internalIp2", facts.InternalIP2},
      {"mac", facts.MAC},
      {"serialNumber", ""},
      {"domain", ""},
      {"domainRole", ""},
      {"domainJoined", false},
      {"bootTimeEpoch", facts.BootTimeEpoch},
  };
  // Compared as exact text, so the key set, key order and number forms must all match.
  EXPECT_EQ(requests[0].body, json::compact(want));

  const config::Record saved = config::Load(path_);
  ASSERT_TRUE(saved.Subscriber);
  const config::Subscriber& s = *saved.Subscriber;
  EXPECT_TRUE(s.Enrolled);
  EXPECT_EQ(s.ApiBaseURL, fleet_.base());
  EXPECT_EQ(s.AgentGUID, "g-42");
  EXPECT_EQ(s.CompanyID, "c-7");
  EXPECT_EQ(s.CompanyName, "Acme & Co");
  // The analytics key and host come from build constants, not from the test server, replacing
  // whatever the section held.
  EXPECT_EQ(s.PosthogKey, build::kPosthogKey);
  EXPECT_EQ(s.PosthogHost, build::kPosthogHost);
  EXPECT_EQ(s.ProjectKey, "brackenwatcher");
  EXPECT_EQ(s.HeartbeatSeconds, 300);
  EXPECT_EQ(s.CommandPubkey, "PUB");
  // The secret is stored base64-encoded and reads back through currentSecret.
  EXPECT_EQ(s.AgentSecretEnc, crypto::encodeBase64("s3cr3t"));
  EXPECT_EQ(secret::currentSecret(saved), "s3cr3t");
  // EnrollEpoch (was 9) and the business-critical list (was {"erp"}) are reset by the new
  // enrollment.
  EXPECT_EQ(s.EnrollEpoch, 0);
  EXPECT_TRUE(s.BusinessCriticalProcesses.empty());
  ASSERT_TRUE(saved.Agent);
  // The Agent section is reset to defensive, observe and simulate; only the device class comes
  // from the request.
  EXPECT_EQ(saved.Agent->Role, "defensive");
  EXPECT_EQ(saved.Agent->ResponsePosture, "observe");
  EXPECT_TRUE(saved.Agent->Simulate);
  EXPECT_EQ(saved.Agent->DeviceClass, "server");
  ASSERT_TRUE(saved.Monitoring);
  // Monitoring is replaced whole: enabled, 60 s, and the watched service and sensor flag from
  // before are gone.
  EXPECT_EQ(saved.Monitoring, (config::Monitoring{.Enabled = true, .HeartbeatSeconds = 60}));
  // Every other key stays.
  EXPECT_EQ(saved.Port, 47999);
  EXPECT_EQ(saved.Token, "tok");
  EXPECT_EQ(saved.Consent, before.Consent);
  EXPECT_EQ(saved.AllowedOrigins, before.AllowedOrigins);
  // The secret is in the file only in its stored form.
  EXPECT_EQ(testing::readText(path_).find("s3cr3t"), std::string::npos);
}

TEST_F(FleetTest, EnrollTagsAndBaseForms) {
  // The second route is the double-slash path a base ending in "/" produces, since the base is
  // joined to the path without trimming.
  fleet_.reply("POST", kEnroll, {.body = R"({"enrollment":{"agentGuid":"g"}})"});
  fleet_.reply("POST", std::string("/") + kEnroll, {.body = R"({"enrollment":{"agentGuid":"g"}})"});
  struct Case {
    std::vector<std::string> tags;
    std::string suffix;  // appended to the base
    json::Map wantTags;
    std::string wantPath;
  };
  // Case two: the hostname is already present, so nothing is prepended and the given order stays.
  // Case three: the match is case-sensitive, so "Fixture-Host" does not count and the hostname is
  // still added. Case four: no tags yields just the hostname. Case five: the trailing-slash base.
  const std::vector<Case> cases = {
      {{"a", "b"}, "", {"fixture-host", "a", "b"}, kEnroll},
      {{"a", "fixture-host"}, "", {"a", "fixture-host"}, kEnroll},
      {{"Fixture-Host"}, "", {"fixture-host", "Fixture-Host"}, kEnroll},
      {{}, "", {"fixture-host"}, kEnroll},
      {{}, "/", {"fixture-host"}, std::string("/") + kEnroll},
  };
  for (const auto& c : cases) {
    fleet_.clearRequests();
    auto cfg = local();
    ASSERT_TRUE(Enroll(ctx_, *cfg, reader_,
                       {.apiBase = fleet_.base() + c.suffix, .subscriberKey = "k", .orgToken = "t", .tags = c.tags}));
    const auto requests = fleet_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.wantPath);
    EXPECT_EQ(requests[0].json()["tags"], c.wantTags);
    const auto saved = config::Load(path_);
    // The base URL is saved verbatim, trailing slash included.
    EXPECT_EQ(saved.Subscriber->ApiBaseURL, fleet_.base() + c.suffix);
    // Without a secret nothing is stored; the device class defaults.
    EXPECT_EQ(testing::readText(path_).find("agentSecretEnc"), std::string::npos);
    EXPECT_EQ(saved.Agent->DeviceClass, "workstation");
  }
}

TEST_F(FleetTest, EnrollFailuresLeaveTheFileAsItWas) {
  // Hand-formatted text compared byte for byte after each failure, so a failed enroll may not even
  // rewrite the file in another layout.
  const std::string original = "{\n  \"port\": 47999,\n  \"token\": \"keep\"\n}";
  const std::string longBody(3000, 'z');
  struct Case {
    const char* name;
    FleetReply reply;
    std::string message;  // exact, or a prefix when it ends in "*"
  };
  // An HTTP error echoes the body, cut to 2048 characters (3000 'z' become the first 2048). A
  // missing agentGuid, a missing enrollment object or a null document all give the agent-id
  // message; parse and type errors start with "json:"; a dropped connection starts with "Post".
  const std::vector<Case> cases = {
      {"refused", {.status = 403, .body = R"({"error":"bad key"})"}, R"(enroll failed: HTTP 403: {"error":"bad key"})"},
      {"long refusal", {.status = 500, .body = longBody}, "enroll failed: HTTP 500: " + longBody.substr(0, 2048)},
      {"no agent id", {.body = R"({"enrollment":{"companyName":"Acme"},"agentSecret":"s"})"},
       "enroll returned no agent id (check the org token + subscriber key)"},
      {"no enrollment", {.body = "{}"}, "enroll returned no agent id (check the org token + subscriber key)"},
      {"null answer", {.body = "null"}, "enroll returned no agent id (check the org token + subscriber key)"},
      {"not JSON", {.body = "<html>"}, "enroll failed: json: *"},
      {"empty", {.status = 200, .body = ""}, "enroll failed: json: *"},
      {"wrong type", {.body = R"({"enrollment":{"agentGuid":7}})"}, "enroll failed: json: *"},
      {"secret of wrong type", {.body = R"({"enrollment":{"agentGuid":"g"},"agentSecret":{}})"},
       "enroll failed: json: *"},
      {"dropped", {.drop = true}, "enroll failed: Post *"},
  };
  for (const auto& c : cases) {
    testing::writeText(path_, original);
    config::Config cfg(config::Load(path_), path_);
    fleet_.reply("POST", kEnroll, c.reply);
    auto enrolled = Enroll(ctx_, cfg, reader_, {.apiBase = fleet_.base(), .subscriberKey = "k", .orgToken = "t"});
    ASSERT_FALSE(enrolled) << c.name;
    // A trailing '*' turns the check into a prefix match on the text before it.
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(enrolled.error().message().starts_with(c.message.substr(0, c.message.size() - 1)))
          << c.name << ": " << enrolled.error().message();
    } else {
      EXPECT_EQ(enrolled.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(testing::readText(path_), original) << c.name;
    // The in-memory Config must not count as enrolled either.
    EXPECT_FALSE(cfg.IsEnrolled()) << c.name;
  }
}

// Two distrusted fleets: stranger while SSL_CERT_FILE is unset, so its private CA is unknown, and
// otherName whose CA is trusted but whose certificate names only fleet.invalid. Both must fail
// with the same trust message.
TEST(EnrollTrust, AFleetWithAnUnknownCertificateIsRefusedAndNothingSaved) {
  testing::TempDir dir;
  FleetServer stranger(dir.path());
  FleetServer otherName(dir.path(), {.altNames = "DNS:fleet.invalid"});
  ScopedEnv noProxy("HTTPS_PROXY", std::nullopt);
  ScopedEnv noProxyLower("https_proxy", std::nullopt);
  const auto reader = fixtureReader();
  const Context ctx;
  for (auto* server : {&stranger, &otherName}) {
    // Only the otherName pass trusts a CA; the stranger pass runs with the variable unset.
    ScopedEnv trust("SSL_CERT_FILE", server == &otherName ? std::optional(otherName.caFile()) : std::nullopt);
    config::Config cfg(config::Defaults(), dir / "config.json");
    ::testing::internal::CaptureStdout();
    auto enrolled = Enroll(ctx, cfg, reader, {.apiBase = server->base(), .subscriberKey = "k", .orgToken = "t"});
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(enrolled);
    EXPECT_NE(enrolled.error().message().find("TLS: server certificate not trusted"), std::string::npos)
        << enrolled.error().message();
    // The failure is also logged at ERROR on stdout, not just returned.
    EXPECT_NE(log.find("ERROR enroll failed: Post"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
    // The handshake fails before the server records any request.
    EXPECT_EQ(server->requests().size(), 0u);
  }
}

// ---- Secret ------------------------------------------------------------------------

TEST_F(FleetTest, TheSecretIsReadFromItsStoredFormAndStoredForItsOwnEnrollment) {
  // Only exact standard base64 decodes; a bad character, a trailing newline or a 7-character
  // unpadded value each give an empty secret.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"c2VjcmV0", "secret"}, {"not base64!", ""}, {"c2VjcmV0\n", ""}, {"c2VjcmV", ""},
  };
  for (const auto& [stored, want] : cases) {
    auto cfg = enrolled([&](config::Record& r) { r.Subscriber->AgentSecretEnc = stored; });
    EXPECT_EQ(secret::currentSecret(*cfg), want) << stored;
  }
  // With no Subscriber section there is no secret.
  EXPECT_EQ(secret::currentSecret(*local()), "");

  auto cfg = enrolled();
  // storeSecret updates the in-memory record and writes the file, as the Load below shows.
  secret::storeSecret(*cfg, "fresh");
  EXPECT_EQ(secret::currentSecret(*cfg), "fresh");
  EXPECT_EQ(config::Load(path_).Subscriber->AgentSecretEnc, "ZnJlc2g=");

  auto none = local();
  // With no Subscriber section, storeSecret does not create one.
  secret::storeSecret(*none, "fresh");
  EXPECT_FALSE(none->view()->Subscriber);
}

// ---- Check-in ---------------------------------------------------------------------------

TEST_F(FleetTest, HeartbeatChecksInReportsInventoryAndCapturesTwoEvents) {
  auto cfg = enrolled();
  ::testing::internal::CaptureStdout();
  // The returned bool is whether the fleet accepted the check-in.
  const bool accepted = Heartbeat(ctx_, *cfg, reader_);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(accepted);
  EXPECT_NE(log.find("INFO  heartbeat checkin ok (agent agent-1)"), std::string::npos) << log;

  // A full pass in order: check-in, inventory, then two analytics events.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /api/bwk/agents/checkin", "POST /api/bwk/agents/inventory",
                                               "POST /capture/", "POST /capture/"}));
  const auto requests = fleet_.requests();
  EXPECT_EQ(requests[0].body, R"({"agentGuid":"agent-1","online":true})");

  const auto diag = collect::Diag(reader_, systemClock().now());
  const auto facts = collect::HostFacts(reader_);
  // Shifting right by 20 turns bytes into whole MiB, truncating any remainder.
  const auto ramMb = static_cast<std::int64_t>(diag.Memory.TotalBytes >> 20);
  const json::Map inventory = {
      {"agentGuid", "agent-1"},
      {"cpuModel", diag.CPU.Model},
      {"cpuCores", diag.CPU.Cores},
      {"ramMb", ramMb},
      {"diskTotalMb", diag.Disks.empty() ? 0 : static_cast<std::int64_t>(diag.Disks[0].TotalBytes >> 20)},
      {"diskFreeMb", diag.Disks.empty() ? 0 : static_cast<std::int64_t>(diag.Disks[0].FreeBytes >> 20)},
      {"internalIp", facts.InternalIP},
      {"internalIp2", facts.InternalIP2},
      {"bootTimeEpoch", facts.BootTimeEpoch},
  };
  EXPECT_EQ(requests[1].body, json::compact(inventory));
  EXPECT_GT(ramMb, 0);

  // The heartbeat event carries only the company group and project key, compared as exact text.
  EXPECT_EQ(requests[2].body,
            R"({"api_key":"phc_test","distinct_id":"agent-1","event":"heartbeat",)"
            R"("properties":{"$groups":{"company":"co-1"},"project_key":"brackenwatcher"}})");
  const json::Map properties = {
      {"$groups", {{"company", "co-1"}}},
      {"agent_version", "0.6.0"},
      {"cpu_cores", diag.CPU.Cores},
      {"os_family", diag.OS.Platform},
      {"project_key", "brackenwatcher"},
      {"ram_mb", ramMb},
  };
  // The inventory_update event adds version, core count, OS family and RAM to those properties.
  EXPECT_EQ(requests[3].json()["event"], "inventory_update");
  EXPECT_EQ(requests[3].json()["properties"], properties);
}

TEST_F(FleetTest, AFailedCheckinStillSendsInventoryAndEvents) {
  // A 500 on check-in makes Heartbeat return false and log the status and body, yet inventory and
  // both events still go out.
  fleet_.reply("POST", kCheckin, {.status = 500, .body = "down"});
  auto cfg = enrolled();
  ::testing::internal::CaptureStdout();
  const bool accepted = Heartbeat(ctx_, *cfg, reader_);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(accepted);
  EXPECT_NE(log.find("ERROR heartbeat checkin failed: HTTP 500: down"), std::string::npos) << log;
  EXPECT_EQ(fleet_.count(kInventory), 1);
  EXPECT_EQ(fleet_.count(kCapture), 2);
}

TEST_F(FleetTest, HeartbeatWithoutAnalyticsKeyOrEnrollment) {
  // With no analytics key the events are skipped but the check-in is still sent.
  auto noKey = enrolled([](config::Record& r) { r.Subscriber->PosthogKey.clear(); });
  Heartbeat(ctx_, *noKey, reader_);
  EXPECT_EQ(fleet_.count(kCapture), 0);
  EXPECT_EQ(fleet_.count(kCheckin), 1);

  fleet_.clearRequests();
  // Three ways to be not enrolled: no section, the flag false, an empty agent GUID. Each makes
  // Heartbeat return false and StartHeartbeat return nothing, with no request sent.
  for (const auto& adjust : std::vector<std::function<void(config::Record&)>>{
           [](config::Record& r) { r.Subscriber.reset(); },
           [](config::Record& r) { r.Subscriber->Enrolled = false; },
           [](config::Record& r) { r.Subscriber->AgentGUID.clear(); },
       }) {
    auto cfg = enrolled(adjust);
    EXPECT_FALSE(Heartbeat(ctx_, *cfg, reader_));
    EXPECT_FALSE(StartHeartbeat(*cfg, reader_, systemClock()));
  }
  EXPECT_TRUE(fleet_.requests().empty());
}

TEST_F(FleetTest, AFleetThatIsDownOrDistrustedIsLoggedAndEnrollSavesNothing) {
  // A port nothing listens on, so connections are refused.
  const testing::ReservedPort nobody;
  const std::string down = nobody.url();
  auto cfg = local();
  auto enrolled = Enroll(ctx_, *cfg, reader_, {.apiBase = down, .subscriberKey = "k", .orgToken = "t"});
  ASSERT_FALSE(enrolled);
  // The message quotes the URL after "Post".
  EXPECT_TRUE(enrolled.error().message().starts_with("enroll failed: Post \"" + down)) << enrolled.error().message();
  EXPECT_FALSE(std::filesystem::exists(path_));

  auto atDown = this->enrolled([&](config::Record& r) { r.Subscriber->ApiBaseURL = down; });
  testing::TempDir otherDir;
  FleetServer stranger(otherDir.path());  // its CA is not trusted
  auto atStranger = this->enrolled([&](config::Record& r) { r.Subscriber->ApiBaseURL = stranger.base(); });
  ::testing::internal::CaptureStdout();
  Heartbeat(ctx_, *atDown, reader_);
  Heartbeat(ctx_, *atStranger, reader_);
  const std::string log = ::testing::internal::GetCapturedStdout();
  // The log names the full check-in URL, base plus path.
  EXPECT_NE(log.find("ERROR heartbeat checkin failed: Post \"" + down + "/api/bwk/agents/checkin\": "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("/api/bwk/agents/checkin\": TLS: server certificate not trusted"), std::string::npos) << log;
  EXPECT_TRUE(stranger.requests().empty());
  // The analytics host (the trusted test server) still got both events of each pass.
  EXPECT_EQ(fleet_.count(kCapture), 4);
}

TEST_F(FleetTest, ACheckinThatNeverAnswersEndsAtTheTimeLimitAndTheLoopGoesOn) {
  // The server never answers the check-in, so only the agent's own time limit ends the request.
  fleet_.reply("POST", kCheckin, {.hang = true});
  auto cfg = enrolled();
  FakeClock clock;
  ::testing::internal::CaptureStdout();
  CheckinLoop loop(*cfg, reader_, clock);
  ASSERT_TRUE(fleet_.waitFor(kCheckin, 1));
  // The loop reaches its sleep only after the hung request times out; the 20 s poll covers the 8 s
  // limit.
  ASSERT_TRUE(loop.waitUntilAsleep());  // after the 8 s limit
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ERROR heartbeat checkin failed: Post \"" + fleet_.base() +
                     "/api/bwk/agents/checkin\": time limit of 8s exceeded"),
            std::string::npos)
      << log;
  EXPECT_EQ(fleet_.count(kInventory), 1);
  EXPECT_EQ(fleet_.count(kCapture), 2);
  // One full 300 s period of enrolled() starts the second pass, which hangs again.
  clock.advance(300s);
  ASSERT_TRUE(fleet_.waitFor(kCheckin, 2));
  // Cancelling must interrupt the in-flight hung request, not wait out its limit.
  EXPECT_LT(loop.stop(), 2s);
}

TEST(CheckinPeriod, ZeroOrNegativeMeans300Seconds) {
  // Non-positive values fall back to 300 s; positive ones, even 1, are kept.
  for (const auto& [seconds, want] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 300}, {-5, 300}, {1, 1}, {900, 900}}) {
    config::Record record;
    record.Subscriber = config::Subscriber{.HeartbeatSeconds = seconds};
    EXPECT_EQ(checkinPeriod(record), std::chrono::seconds(want)) << seconds;
  }
  // A record with no Subscriber section also gets 300 s.
  EXPECT_EQ(checkinPeriod(config::Record{}), 300s);
}

TEST_F(FleetTest, TheLoopChecksInAtOnceThenEveryPeriod) {
  // HeartbeatSeconds 0 means the 300 s default.
  auto cfg = enrolled([](config::Record& r) { r.Subscriber->HeartbeatSeconds = 0; });
  FakeClock clock;
  CheckinLoop loop(*cfg, reader_, clock);
  ASSERT_TRUE(fleet_.waitFor(kCheckin, 1));
  ASSERT_TRUE(loop.waitUntilAsleep());
  // 299 s is one second short of the period, so no second check-in may start.
  clock.advance(299s);
  ASSERT_TRUE(loop.waitUntilAsleep());
  EXPECT_EQ(fleet_.count(kCheckin), 1);
  // Reaching 300 s in all starts the second pass.
  clock.advance(1s);
  ASSERT_TRUE(fleet_.waitFor(kCheckin, 2));
  // Waiting for the second pass's two events makes sure the pass is over before checking that the
  // loop sleeps again.
  ASSERT_TRUE(fleet_.waitFor(kCapture, 4));
  ASSERT_TRUE(loop.waitUntilAsleep());
  clock.advance(300s);
  ASSERT_TRUE(fleet_.waitFor(kCheckin, 3));
  EXPECT_LT(loop.stop(), 2s);
}

// Against a fleet that keeps connections open, the four posts of a
// check-in share one connection, which closes when the check-in ends; the
// next check-in opens its own.
TEST(CheckinPass, ItsPostsShareOneConnection) {
  testing::TempDir dir;
  // keepAlive makes the server hold connections open, so connection counts show whether the client
  // reuses one.
  FleetServer fleet(dir.path(), {.keepAlive = true});
  ScopedEnv trust("SSL_CERT_FILE", fleet.caFile());
  ScopedEnv noProxy("HTTPS_PROXY", std::nullopt);
  ScopedEnv noProxyLower("https_proxy", std::nullopt);
  config::Record record = config::Defaults();
  config::Subscriber s;
  s.Enrolled = true;
  s.ApiBaseURL = fleet.base();
  s.AgentGUID = "agent-1";
  s.PosthogKey = "phc_test";
  s.PosthogHost = fleet.base();
  s.HeartbeatSeconds = 300;
  record.Subscriber = s;
  const config::Config cfg(record, dir / "config.json");
  const collect::Reader reader = fixtureReader();
  FakeClock clock;
  CheckinLoop loop(cfg, reader, clock);
  ASSERT_TRUE(fleet.waitFor(kCapture, 2));
  ASSERT_TRUE(loop.waitUntilAsleep());
  // All four posts of the first pass, check-in and analytics alike, went over one connection.
  EXPECT_EQ(fleet.connections(), 1);
  // The connection must close within 5 s of the pass ending.
  EXPECT_TRUE(fleet.waitClosed(5s)) << "the check-in kept its connection after it ended";
  clock.advance(300s);
  ASSERT_TRUE(fleet.waitFor(kCapture, 4));
  ASSERT_TRUE(loop.waitUntilAsleep());
  EXPECT_EQ(fleet.count(kCheckin), 2);
  // The second pass opened a new connection rather than keeping the first.
  EXPECT_EQ(fleet.connections(), 2);
}

TEST_F(FleetTest, TheLoopTellsWhenEachAcceptedCheckinHappened) {
  auto cfg = enrolled();
  FakeClock clock;
  // The first check-in is accepted, the second refused with 500.
  fleet_.script("POST", kCheckin, {FleetReply{}, FleetReply{.status = 500, .body = "down"}});
  std::mutex mutex;
  std::vector<SysTime> told;
  // The callback runs on the loop thread with the time of each accepted check-in, hence the mutex
  // around told.
  auto body = *StartHeartbeat(*cfg, reader_, clock, [&](SysTime at) {
    std::lock_guard lock(mutex);
    told.push_back(at);
  });
  Context ctx;
  // The fake clock stands still until advanced, so the first check-in happens at this time.
  const SysTime first = clock.now();
  std::thread loop([&] { body(ctx); });
  const auto asleep = [&] {
    for (int i = 0; i < 4000 && clock.waiters() == 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return clock.waiters() > 0;
  };
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(fleet_.waitFor(kCheckin, 1));
  EXPECT_TRUE(asleep());
  clock.advance(300s);
  EXPECT_TRUE(fleet_.waitFor(kCheckin, 2));
  EXPECT_TRUE(fleet_.waitFor(kCapture, 4));
  // A short pause lets any callback for the refused second pass land before the loop is cancelled.
  std::this_thread::sleep_for(100ms);
  ctx.cancel();
  loop.join();
  ::testing::internal::GetCapturedStdout();
  std::lock_guard lock(mutex);
  EXPECT_EQ(told, std::vector<SysTime>{first});  // the refused second check-in is not told
}

TEST_F(FleetTest, PeriodsMissedDuringALongCheckinCollapseIntoOne) {
  // A 60 s period; the second check-in's reply is delayed 300 ms of wall time while the fake clock
  // is moved past several ticks.
  auto cfg = enrolled([](config::Record& r) { r.Subscriber->HeartbeatSeconds = 60; });
  FakeClock clock;
  fleet_.script("POST", kCheckin, {FleetReply{}, FleetReply{.delay = 300ms}, FleetReply{}});
  CheckinLoop loop(*cfg, reader_, clock);
  ASSERT_TRUE(fleet_.waitFor(kCheckin, 1));
  ASSERT_TRUE(loop.waitUntilAsleep());
  clock.advance(60s);
  ASSERT_TRUE(fleet_.waitFor(kCheckin, 2));
  clock.advance(200s);  // three more periods pass while the check-in hangs
  // Exactly one check-in follows the delayed one, not one for each missed tick.
  ASSERT_TRUE(fleet_.waitFor(kCheckin, 3));
  ASSERT_TRUE(loop.waitUntilAsleep());
  // Gives any extra check-in time to appear before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fleet_.count(kCheckin), 3);
  // The next one keeps the rhythm: 60 s after the last missed tick (240 s).
  clock.advance(40s);
  ASSERT_TRUE(fleet_.waitFor(kCheckin, 4));
}

TEST_F(FleetTest, ALoopWaitingOnAFleetThatNeverAnswersStopsAtOnce) {
  // The first check-in hangs, so stop is measured while that request is in flight.
  fleet_.reply("POST", kCheckin, {.hang = true});
  auto cfg = enrolled();
  FakeClock clock;
  CheckinLoop loop(*cfg, reader_, clock);
  ASSERT_TRUE(fleet_.waitFor(kCheckin, 1));
  EXPECT_LT(loop.stop(), 2s);
}

// ---- Uploads and reports ------------------------------------------------------------------

TEST_F(FleetTest, UploadsAndReportsSendTheirBodies) {
  auto cfg = enrolled();
  collect::ConnectionsSnapshot snapshot;
  snapshot.GeneratedAt = "2026-01-01T00:00:00Z";
  snapshot.Summary.Total = 1;
  collect::NetworkConnection connection;
  connection.Protocol = "tcp";
  connection.RemoteAddr = "10.0.0.1";
  snapshot.Connections.push_back(connection);
  // The body is the agent GUID merged with the snapshot's encoded fields.
  ASSERT_TRUE(UploadConnections(ctx_, *cfg, snapshot));
  const auto encoded = collect::Encode(snapshot);
  json::Record wantConnections = json::Record::object();
  wantConnections["agentGuid"] = "agent-1";
  wantConnections["connections"] = encoded["connections"];
  wantConnections["generatedAt"] = "2026-01-01T00:00:00Z";
  wantConnections["summary"] = encoded["summary"];
  EXPECT_EQ(fleet_.requests("/api/bwk/agents/connections")[0].body, json::compact(wantConnections));

  collect::ProcessesResponse processes;
  processes.GeneratedAt = "2026-01-01T00:00:01Z";
  processes.NetMonitored = true;
  processes.NetSource = "proc";
  ASSERT_TRUE(UploadProcesses(ctx_, *cfg, processes));
  EXPECT_EQ(fleet_.requests("/api/bwk/agents/processes")[0].body,
            R"({"agentGuid":"agent-1","generatedAt":"2026-01-01T00:00:01Z","netMonitored":true,)"
            R"("netSource":"proc","processes":[]})");

  // Action results carry "id"; signed results carry "directiveId".
  ReportActionResult(ctx_, *cfg, "a-1", false, "COMMAND_UNSIGNED");
  ReportSignedResult(ctx_, *cfg, "d-1", true, "ok <done>");
  const auto results = fleet_.requests("/api/bwk/agents/process-action-result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].body, R"({"agentGuid":"agent-1","id":"a-1","message":"COMMAND_UNSIGNED","ok":false})");
  EXPECT_EQ(results[1].body,
            R"({"agentGuid":"agent-1","directiveId":"d-1","message":"ok \u003cdone\u003e","ok":true})");

  // Not enrolled: nothing sent, success.
  auto none = local();
  // Not enrolled: each call succeeds without sending, so the count stays at the four requests
  // above (two uploads, two results).
  EXPECT_TRUE(UploadConnections(ctx_, *none, snapshot));
  EXPECT_TRUE(UploadProcesses(ctx_, *none, processes));
  EXPECT_TRUE(UploadMetrics(ctx_, *none, "x", 1, 1, 1, 1));
  ReportActionResult(ctx_, *none, "a", true, "m");
  EXPECT_EQ(fleet_.requests().size(), 4u);

  // Upload errors come back to the caller.
  fleet_.reply("POST", "/api/bwk/agents/processes", {.status = 502, .body = "gateway"});
  auto failed = UploadProcesses(ctx_, *cfg, processes);
  ASSERT_FALSE(failed);
  // Upload errors come back as "HTTP <status>: <body>".
  EXPECT_EQ(failed.error().message(), "HTTP 502: gateway");
}

TEST_F(FleetTest, MetricsCarryTheLocalHourOfTheirTimeStamp) {
  ScopedEnv zone("TZ", "XXX-2");  // two hours ahead of UTC
  ::tzset();
  auto cfg = enrolled();
  FakeClock clock(SysTime(std::chrono::seconds(1'767'225'600 + 5 * 3600)));  // 05:00 UTC, 07:00 local
  // The hour comes from ts converted to local time: 23:30 UTC two hours ahead is 01:30 the next
  // day, so hourOfDay is 1.
  ASSERT_TRUE(UploadMetrics(ctx_, *cfg, "2026-03-01T23:30:00Z", 42, 12.5, 50, 1024, clock));
  // When ts does not parse it is sent unchanged and the hour comes from the clock, 7 here.
  ASSERT_TRUE(UploadMetrics(ctx_, *cfg, "not a time", 1, 0, 0, 0, clock));
  const auto requests = fleet_.requests("/api/bwk/agents/metrics");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"agentGuid":"agent-1","cpuPercent":12.5,"hourOfDay":1,"memPercent":50,"netBps":1024,)"
            R"("procCount":42,"ts":"2026-03-01T23:30:00Z"})");
  EXPECT_EQ(requests[1].json()["hourOfDay"], 7);
  EXPECT_EQ(requests[1].json()["ts"], "not a time");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(FleetTest, TagSyncSendsTheHostItsTagsAndCountryAndLogsFailures) {
  auto cfg = enrolled();
  // An empty remote host sends nothing.
  SyncConnectionTags(ctx_, *cfg, "", std::vector<std::string>{"x"});
  EXPECT_TRUE(fleet_.requests().empty());

  SyncConnectionTags(ctx_, *cfg, "10.1.2.3", std::vector<std::string>{"nas", "home"});
  // nullopt tags become JSON null; the country is sent as an empty string.
  SyncConnectionTags(ctx_, *cfg, "10.1.2.3", std::nullopt);
  const auto requests = fleet_.requests("/api/bwk/agents/connection-tags");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"agentGuid":"agent-1","country":"","remoteHost":"10.1.2.3","tags":["nas","home"]})");
  EXPECT_EQ(requests[1].json()["tags"], nullptr);

  fleet_.reply("POST", "/api/bwk/agents/connection-tags", {.status = 500, .body = "no"});
  ::testing::internal::CaptureStdout();
  // A failed sync is only logged, with the host and the HTTP error, since the call returns
  // nothing.
  SyncConnectionTags(ctx_, *cfg, "10.1.2.3", std::vector<std::string>{});
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ERROR connection-tags sync failed for 10.1.2.3: HTTP 500: no"), std::string::npos) << log;
}

}  // namespace
}  // namespace bw::subscriber
