/*
 * Tests where the configuration folder is found, how Load reads, repairs and defaults config.json,
 * how Save and Update write it, and how a shared Config hands whole records to concurrent readers.
 * Dir and the paths under it read environment variables and the service-mode flag, so each case
 * sets them through ScopedEnv, which restores them when it leaves scope. Load is checked to leave
 * the file untouched except when the schema version is below one. Save writes a fixed key order
 * and indentation with owner-only access, and keeps an unreadable file aside before replacing it.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <cstdlib>
#include <thread>

#include "core/build_info.h"
#include "support/temp_dir.h"

namespace bw::config {
namespace {

using testing::TempDir;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // The first call for a name records its old value before the change. nullptr unsets the
  // variable, so a case can test an absent value apart from an empty one.
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  // Restores each variable to its value from before the first set, unsetting those that were
  // absent. It also turns service mode off, since a case may have turned it on and the next case
  // would otherwise see it.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    SetServiceMode(false);
  }

 private:
  // Only the first value seen is kept, so setting a name twice in one scope still restores what it
  // held before the scope.
  void remember(const char* name) {
    for (const auto& entry : saved_) {
      if (entry.first == name) {
        return;
      }
    }
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A non-empty BW_DATA_DIR is used as given, trailing slash included, in either mode; an empty one
// counts as unset. In service mode the folder goes under ProgramData, or is the bare relative name
// without it. Otherwise an absolute XDG_CONFIG_HOME is used, and an empty or unset one gives
// HOME/.config. With neither usable, the bare name is returned.
TEST(ConfigDir, ResolutionOrder) {
  const struct {
    const char* dataDir;
    bool service;
    const char* programData;
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/srv/bw/", false, nullptr, "/x", "/home/u", "/srv/bw/"},
      {"/srv/bw", true, "/pd", "/x", "/home/u", "/srv/bw"},
      {"", true, "/pd", "/x", "/home/u", "/pd/Brackenwatcher"},
      {nullptr, true, nullptr, "/x", "/home/u", "Brackenwatcher"},
      {nullptr, false, nullptr, "/xdg", "/home/u", "/xdg/Brackenwatcher"},
      {nullptr, false, nullptr, "", "/home/u", "/home/u/.config/Brackenwatcher"},
      {nullptr, false, nullptr, nullptr, "/home/u/", "/home/u/.config/Brackenwatcher"},
      {nullptr, false, nullptr, "relative", "/home/u", "/home/u/Brackenwatcher"},
      {nullptr, false, nullptr, "relative", nullptr, "Brackenwatcher"},
      {nullptr, false, nullptr, nullptr, nullptr, "Brackenwatcher"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("BW_DATA_DIR", c.dataDir);
    env.set("ProgramData", c.programData);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    SetServiceMode(c.service);
    EXPECT_EQ(Dir().string(), c.want) << "case want=" << c.want;
  }
}

TEST(ConfigDir, EveryPathLiesUnderTheDataDirVariable) {
  for (const bool service : {false, true}) {
    ScopedEnv env;
    env.set("BW_DATA_DIR", "/srv/bw");
    SetServiceMode(service);
    EXPECT_EQ(Path(), "/srv/bw/config.json");
    EXPECT_EQ(DataDir(), "/srv/bw/data");
    EXPECT_EQ(CertDir(), "/srv/bw/certs");
    EXPECT_EQ(LogDir(), "/srv/bw/logs");
    EXPECT_EQ(DBPath(), "/srv/bw/data/history.db");
    EXPECT_EQ(OutboxPath(), "/srv/bw/data/forward.db");
    EXPECT_EQ(CommandDBPath(), "/srv/bw/data/command.db");
    EXPECT_EQ(UpdateDir(), "/srv/bw/update");
    EXPECT_EQ(IsolationPath(), "/srv/bw/isolation.json");
  }
}

// Defaults come back and no file appears, so loading alone never creates config.json.
TEST(ConfigLoad, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  const Record r = Load(dir / "config.json");
  EXPECT_EQ(r.SchemaVersion, 1);
  EXPECT_EQ(r.Port, 47600);
  EXPECT_EQ(r.AllowedOrigins, (std::vector<std::string>{build::kSiteOrigin, "http://localhost:3040"}));
  EXPECT_EQ(r.Mode, "on-demand");
  EXPECT_EQ(r.IntervalSeconds, 60);
  EXPECT_EQ(r.RetentionDays, 14);
  EXPECT_EQ(r.DashboardURL, std::string(build::kSiteOrigin) + "/dashboard");
  EXPECT_FALSE(r.Consent || r.Subscriber || r.Agent || r.Monitoring);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

// Load fills in defaults for a zero port, non-positive interval and retention, an empty mode and
// wrongly typed values. It strips a UTF-8 byte-order mark and ignores unknown keys. Truncated
// JSON, a non-object, an empty file and a lone BOM all give the defaults, and none of these cases
// rewrites the file.
TEST(ConfigLoad, RepairsAndDefaultsWithoutRewriting) {
  const struct {
    const char* content;
    std::int64_t port, interval, retention;
    const char* mode;
  } cases[] = {
      {R"({"port": 0})", 47600, 60, 14, "on-demand"},
      {R"({"port": -3, "intervalSeconds": -5, "retentionDays": 0, "mode": ""})", -3, 60, 14, "on-demand"},
      {"\xEF\xBB\xBF{\"port\": 8443, \"mode\": \"background\"}", 8443, 60, 14, "background"},
      {R"({"port": "8443", "intervalSeconds": 1.5, "retentionDays": 30, "mode": 7})", 47600, 60, 30, "on-demand"},
      {R"({"port": 9000, "intervalSeconds": 5, "unknown": {"x": 1}})", 9000, 5, 14, "on-demand"},
      {R"({"port": 9000,)", 47600, 60, 14, "on-demand"},
      {"[9000]", 47600, 60, 14, "on-demand"},
      {"", 47600, 60, 14, "on-demand"},
      {"\xEF\xBB\xBF", 47600, 60, 14, "on-demand"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::writeText(dir / "config.json", c.content);
    const Record r = Load(dir / "config.json");
    EXPECT_EQ(r.Port, c.port) << c.content;
    EXPECT_EQ(r.IntervalSeconds, c.interval) << c.content;
    EXPECT_EQ(r.RetentionDays, c.retention) << c.content;
    EXPECT_EQ(r.Mode, c.mode) << c.content;
    EXPECT_EQ(r.SchemaVersion, 1);
    EXPECT_EQ(testing::readText(dir / "config.json"), c.content) << "file must not be rewritten";
  }
}

// A wrongly typed value inside a section falls back to that field's zero value while its
// neighbours still load. "yes" for a boolean reads as false, a string heartbeat as 0, and a number
// in a string array as an empty string in its place. A section that is not an object, like "agent"
// here, is left absent.
TEST(ConfigLoad, WrongTypesInSectionsKeepTheRest) {
  TempDir dir;
  testing::writeText(dir / "config.json", R"({
    "subscriber": {"enrolled": "yes", "agentGuid": "g-1", "apiBaseUrl": "https://fleet.test", "enrollEpoch": 17},
    "monitoring": {"enabled": true, "heartbeatSeconds": "60", "watchedServices": [{"name": "sshd", "severity": 3}],
                   "securityServices": ["a", 2]},
    "agent": "defensive",
    "consent": {"version": 2, "acceptedAt": "2026-01-01T00:00:00Z"}})");
  const Record r = Load(dir / "config.json");
  ASSERT_TRUE(r.Subscriber);
  EXPECT_FALSE(r.Subscriber->Enrolled);
  EXPECT_EQ(r.Subscriber->AgentGUID, "g-1");
  EXPECT_EQ(r.Subscriber->EnrollEpoch, 17);
  ASSERT_TRUE(r.Monitoring);
  EXPECT_TRUE(r.Monitoring->Enabled);
  EXPECT_EQ(r.Monitoring->HeartbeatSeconds, 0);
  ASSERT_EQ(r.Monitoring->WatchedServices.size(), 1u);
  EXPECT_EQ(r.Monitoring->WatchedServices[0].Name, "sshd");
  EXPECT_EQ(r.Monitoring->SecurityServices, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(r.Agent);
  EXPECT_TRUE(HasConsent(r));
}

// A schema version below one is the one case where Load writes the file back at once. The rewrite
// keeps the other fields, as the token read back shows.
TEST(ConfigLoad, SchemaVersionBelowOneIsRewrittenAtOnce) {
  TempDir dir;
  testing::writeText(dir / "config.json", R"({"schemaVersion": 0, "port": 9000, "token": "t"})");
  const Record r = Load(dir / "config.json");
  EXPECT_EQ(r.SchemaVersion, 1);
  const std::string saved = testing::readText(dir / "config.json");
  EXPECT_NE(saved.find("\"schemaVersion\": 1,"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"port\": 9000,"), std::string::npos) << saved;
  EXPECT_EQ(Load(dir / "config.json").Token, "t");
}

// Load treats a folder at the path as unreadable: it returns the defaults and does not remove the
// folder.
TEST(ConfigLoad, AFolderInPlaceOfTheFileGivesDefaults) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config.json");
  EXPECT_EQ(Load(dir / "config.json").Port, 47600);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json"));
}

// A file beyond 1 MiB is unreadable: the defaults, and the log says why.
TEST(ConfigLoad, AFileBeyondTheSizeLimitGivesDefaults) {
  TempDir dir;
  const auto path = dir / "config.json";
  std::string big = R"({"port": 9000, "token": ")";
  big += std::string(kMaxFileBytes, 'a') + "\"}";
  testing::writeText(path, big);
  ::testing::internal::CaptureStdout();
  const Record r = Load(path);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.Port, 47600);
  EXPECT_EQ(r.Token, "");
  EXPECT_NE(log.find("ERROR config: " + path.string() + " is too large to be a configuration ("), std::string::npos)
      << log;
  EXPECT_EQ(testing::readText(path), big) << "nothing is written";

  // At the limit it is still read.
  std::string atLimit = R"({"port": 9000, "token": ")";
  // The prefix is 25 characters and the closing quote and brace are 2, so the filler makes the
  // file exactly kMaxFileBytes long. The limit is inclusive; only the longer file above is
  // refused.
  atLimit += std::string(kMaxFileBytes - atLimit.size() - 2, 'b') + "\"}";
  ASSERT_EQ(atLimit.size(), kMaxFileBytes);
  testing::writeText(path, atLimit);
  EXPECT_EQ(Load(path).Port, 9000);
}

// A save never writes over a file it could not read: that file is kept
// aside first, whole.
TEST(ConfigSave, AnUnreadableFileIsKeptAsideFirst) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"malformed", R"({"port": 9000, "token": "half-typed)"},
      {"too large", R"({"port": 9000, "notes": ")" + std::string(kMaxFileBytes, 'n') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "config.json";
    testing::writeText(path, c.content);
    ::testing::internal::CaptureStdout();
    Config config(Load(path), path);
    const auto saved = config.Update([](Record& r) { r.Mode = "background"; });
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      // Kept copies are named config.json.unreadable- followed by a compact UTC timestamp, as the
      // regex below requires.
      if (entry.path().filename().string().starts_with("config.json.unreadable-")) {
        kept.push_back(entry.path());
      }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0].filename().string(),
                                 std::regex(R"(config\.json\.unreadable-\d{8}T\d{6}Z)")))
        << kept[0];
    // The kept copy matches byte for byte what was on disk, and the log names both paths.
    EXPECT_EQ(testing::readText(kept[0]), c.content);
    EXPECT_NE(log.find("ERROR config: " + path.string() + " could not be read; kept as " + kept[0].string()),
              std::string::npos)
        << log;
    EXPECT_EQ(Load(path).Mode, "background");
    // The next save has a readable file: nothing more is kept aside.
    ASSERT_TRUE(config.Save().has_value());
    // Two entries: the new config.json and the one kept copy. A readable file is replaced in place
    // without another copy.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
  }
}

// An empty list stays empty and null stays absent rather than taking the defaults. A given list
// replaces the defaults instead of adding to them, and each is written back in the same form.
TEST(ConfigLoad, OriginsEmptyNullAndReplaced) {
  const struct {
    const char* content;
    std::optional<std::vector<std::string>> want;
    const char* written;
  } cases[] = {
      {R"({"allowedOrigins": []})", std::vector<std::string>{}, "\"allowedOrigins\": [],"},
      {R"({"allowedOrigins": null})", std::nullopt, "\"allowedOrigins\": null,"},
      {R"({"allowedOrigins": ["https://a.test"]})", std::vector<std::string>{"https://a.test"},
       "\"allowedOrigins\": [\n    \"https://a.test\"\n  ],"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::writeText(dir / "config.json", c.content);
    const Record r = Load(dir / "config.json");
    EXPECT_EQ(r.AllowedOrigins, c.want) << c.content;
    EXPECT_NE(EncodeFile(r).find(c.written), std::string::npos) << EncodeFile(r);
  }
}

// Fills every section, with a token holding characters that the JSON output escapes, a negative
// epoch, and a watched task whose empty fields must be left out of the file.
Record fullRecord() {
  Record r = Defaults();
  r.Token = "s3cret<&>";
  r.Mode = "background";
  r.Consent = Consent{"2026-01-01T00:00:00Z", 1};
  Subscriber s;
  s.Enrolled = true;
  s.ApiBaseURL = "https://fleet.test/api";
  s.AgentGUID = "agent-1";
  s.CompanyName = "Acme";
  s.HeartbeatSeconds = 300;
  s.EnrollEpoch = -2;
  s.BusinessCriticalProcesses = {"postgres"};
  r.Subscriber = s;
  r.Agent = AgentSettings{"defensive", "observe", true, "server"};
  Monitoring m;
  m.Enabled = true;
  m.HeartbeatSeconds = 60;
  m.WatchedServices = {{"sshd", "high", "default"}};
  m.WatchedTasks = {{"backup", "", 90, ""}};
  m.HealthPollSeconds = 30;
  r.Monitoring = m;
  return r;
}

TEST(ConfigSave, WritesTheExactFileWithOwnerOnlyAccess) {
  TempDir dir;
  const auto path = dir / "nested" / "config.json";
  Config config(fullRecord(), path);
  ASSERT_TRUE(config.Save().has_value());
  const std::string want = std::string(R"({
  "schemaVersion": 1,
  "port": 47600,
  "allowedOrigins": [
    ")") + build::kSiteOrigin + R"(",
    "http://localhost:3040"
  ],
  "token": "s3cret\u003c\u0026\u003e",
  "mode": "background",
  "intervalSeconds": 60,
  "retentionDays": 14,
  "dashboardUrl": ")" + build::kSiteOrigin + R"(/dashboard",
  "consent": {
    "acceptedAt": "2026-01-01T00:00:00Z",
    "version": 1
  },
  "subscriber": {
    "enrolled": true,
    "apiBaseUrl": "https://fleet.test/api",
    "agentGuid": "agent-1",
    "companyName": "Acme",
    "heartbeatSeconds": 300,
    "enrollEpoch": -2,
    "businessCriticalProcesses": [
      "postgres"
    ]
  },
  "agent": {
    "role": "defensive",
    "responsePosture": "observe",
    "simulate": true,
    "deviceClass": "server"
  },
  "monitoring": {
    "enabled": true,
    "heartbeatSeconds": 60,
    "watchedServices": [
      {
        "name": "sshd",
        "severity": "high",
        "notify": "default"
      }
    ],
    "watchedTasks": [
      {
        "name": "backup",
        "maxRunAgeMinutes": 90
      }
    ],
    "healthPollSeconds": 30
  }
})";
  EXPECT_EQ(testing::readText(path), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // What was saved loads back to the same file.
  EXPECT_EQ(EncodeFile(Load(path)), want);
}

// The platform switch: a real field that Save keeps, and that leaves every
// file without it as it was.
TEST(ConfigPlatform, SwitchRoundTripsAndIsOmittedWhenOff) {
  // A file without a platform section saves with no such key. A present section is kept, even as
  // an empty object when both switches are off or hold wrong types. It is written as the last key,
  // with nativeResponse before nativeObservation whatever the input order.
  const struct {
    const char* file;
    bool response;
    bool observation;
    const char* saved;  // the "platform" part of the saved file; empty: no key
  } cases[] = {
      {R"({"port": 47600})", false, false, ""},
      {R"({"platform": {"nativeResponse": true}})", true, false,
       "  \"platform\": {\n    \"nativeResponse\": true\n  }"},
      {R"({"platform": {"nativeObservation": true}})", false, true,
       "  \"platform\": {\n    \"nativeObservation\": true\n  }"},
      {R"({"platform": {"nativeObservation": true, "nativeResponse": true}})", true, true,
       "  \"platform\": {\n    \"nativeResponse\": true,\n    \"nativeObservation\": true\n  }"},
      {R"({"platform": {"nativeResponse": false}})", false, false, "  \"platform\": {}"},
      {R"({"platform": {"nativeResponse": "yes", "nativeObservation": 1}})", false, false, "  \"platform\": {}"},
      {R"({"platform": {}, "mode": "background"})", false, false, "  \"platform\": {}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::writeText(dir / "config.json", c.file);
    Config config(Load(dir / "config.json"), dir / "config.json");
    EXPECT_EQ(config.NativeResponse(), c.response) << c.file;
    EXPECT_EQ(config.NativeObservation(), c.observation) << c.file;
    ASSERT_TRUE(config.Save().has_value());
    const std::string text = testing::readText(dir / "config.json");
    if (*c.saved == 0) {
      EXPECT_EQ(text.find("platform"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.saved), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with(std::string(c.saved) + "\n}")) << "the section is the file's last key: " << text;
    }
    EXPECT_EQ(EncodeFile(Load(dir / "config.json")), text) << "saved once, it loads back to the same file";
  }
}

// An Update of an unrelated field keeps both switches on disk; with no platform section, or an
// empty one, both read false.
TEST(ConfigPlatform, OtherWritersKeepTheSwitch) {
  TempDir dir;
  testing::writeText(dir / "config.json", R"({"platform": {"nativeResponse": true, "nativeObservation": true}})");
  Config config(Load(dir / "config.json"), dir / "config.json");
  ASSERT_TRUE(config.Update([](Record& r) { r.Mode = "background"; }).has_value());
  EXPECT_TRUE(NativeResponse(Load(dir / "config.json")));
  EXPECT_TRUE(NativeObservation(Load(dir / "config.json")));
  Record none = Defaults();
  EXPECT_FALSE(NativeResponse(none));
  EXPECT_FALSE(NativeObservation(none));
  none.Platform = Platform{};
  EXPECT_FALSE(NativeResponse(none));
  EXPECT_FALSE(NativeObservation(none));
}

// A file at 0644 is narrowed to 0600 by the next Save, not only a newly created one.
TEST(ConfigSave, NarrowsAWiderPermission) {
  TempDir dir;
  testing::writeText(dir / "config.json", "{}");
  ::chmod((dir / "config.json").c_str(), 0644);
  Config config(Load(dir / "config.json"), dir / "config.json");
  ASSERT_TRUE(config.Save().has_value());
  struct stat st {};
  ::stat((dir / "config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A regular file stands where the parent folder should be, so the folder cannot be created. Update
// returns an error naming that path, yet the change it applied stays in the in-memory record.
TEST(ConfigSave, FailureIsReturnedAndTheChangeStaysInMemory) {
  TempDir dir;
  testing::writeText(dir / "blocked", "a file where the folder should be");
  Config config(Defaults(), dir / "blocked" / "config.json");
  const auto saved = config.Update([](Record& r) { r.Mode = "background"; });
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("blocked"), std::string::npos) << saved.error().message();
  EXPECT_EQ(config.view()->Mode, "background");
}

// With no sections the accessors give their fallbacks: 60 seconds for heartbeat and health
// polling, with notifications and simulation on. An empty AgentSettings section instead gives
// simulate false, and a consent of version 0 counts as none.
TEST(ConfigAccessors, Rules) {
  Record none = Defaults();
  EXPECT_FALSE(IsEnrolled(none));
  EXPECT_FALSE(MonitoringEnabled(none));
  EXPECT_FALSE(SensorsEnabled(none));
  EXPECT_TRUE(SecurityServices(none).empty());
  EXPECT_EQ(HeartbeatSeconds(none), 60);
  EXPECT_FALSE(HealthWatchEnabled(none));
  EXPECT_EQ(HealthPollSeconds(none), 60);
  EXPECT_TRUE(HealthNotifyEnabled(none));
  EXPECT_FALSE(HasConsent(none));
  EXPECT_EQ(AgentRole(none), "defensive");
  EXPECT_EQ(AgentPosture(none), "observe");
  EXPECT_TRUE(AgentSimulate(none));
  EXPECT_EQ(DeviceClass(none), "workstation");

  Record enrolled = Defaults();
  // Enrollment needs both the flag and a non-empty agent GUID. Once enrolled, monitoring and
  // sensors are on as long as no monitoring section exists.
  enrolled.Subscriber = Subscriber{.Enrolled = true, .AgentGUID = "g"};
  EXPECT_TRUE(IsEnrolled(enrolled));
  EXPECT_TRUE(MonitoringEnabled(enrolled));
  EXPECT_TRUE(SensorsEnabled(enrolled));
  enrolled.Subscriber->AgentGUID.clear();
  EXPECT_FALSE(IsEnrolled(enrolled));
  enrolled.Subscriber->AgentGUID = "g";

  enrolled.Monitoring = Monitoring{};
  EXPECT_FALSE(MonitoringEnabled(enrolled)) << "a present section must say enabled";
  enrolled.Monitoring->Enabled = true;
  enrolled.Monitoring->SensorsDisabled = true;
  // A negative heartbeat falls back to 60, while the positive poll of 15 seconds is kept. Health
  // watching stays off until a watched task is added, and HealthWatchDisabled turns it off again.
  enrolled.Monitoring->HeartbeatSeconds = -1;
  enrolled.Monitoring->HealthPollSeconds = 15;
  enrolled.Monitoring->HealthNotifyDisabled = true;
  enrolled.Monitoring->SecurityServices = {"clamd"};
  EXPECT_TRUE(MonitoringEnabled(enrolled));
  EXPECT_FALSE(SensorsEnabled(enrolled));
  EXPECT_EQ(HeartbeatSeconds(enrolled), 60);
  EXPECT_EQ(HealthPollSeconds(enrolled), 15);
  EXPECT_FALSE(HealthNotifyEnabled(enrolled));
  EXPECT_EQ(SecurityServices(enrolled), (std::vector<std::string>{"clamd"}));
  EXPECT_FALSE(HealthWatchEnabled(enrolled));
  enrolled.Monitoring->WatchedTasks = {{"t"}};
  EXPECT_TRUE(HealthWatchEnabled(enrolled));
  enrolled.Monitoring->HealthWatchDisabled = true;
  EXPECT_FALSE(HealthWatchEnabled(enrolled));

  Record agent = Defaults();
  agent.Agent = AgentSettings{};
  agent.Consent = Consent{"", 0};
  EXPECT_FALSE(AgentSimulate(agent));
  EXPECT_EQ(AgentRole(agent), "defensive");
  EXPECT_FALSE(HasConsent(agent));
  agent.Agent->Role = "sentinel";
  agent.Agent->DeviceClass = "server";
  EXPECT_EQ(AgentRole(agent), "sentinel");
  EXPECT_EQ(DeviceClass(agent), "server");
}

// The readers fail if they ever see IntervalSeconds, RetentionDays and Token disagree, which would
// mean a view mixed two updates. The two writers use separate ranges, 1 to 50 and 1001 to 1050, so
// they never write equal values. At the end the file holds the same record as memory, so the last
// update applied is also the last one saved.
TEST(ConfigShared, ReadersSeeWholeRecordsWhileWritersChangeThem) {
  TempDir dir;
  Record start = Defaults();
  start.IntervalSeconds = start.RetentionDays = 1;
  start.Token = "1";
  Config config(start, dir / "config.json");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const auto view = config.view();
        if (view->IntervalSeconds != view->RetentionDays || view->Token != std::to_string(view->RetentionDays)) {
          ++torn;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= 50; ++i) {
        const std::int64_t value = w * 1000 + i;
        ASSERT_TRUE(config
                        .Update([value](Record& r) {
                          r.IntervalSeconds = value;
                          r.RetentionDays = value;
                          r.Token = std::to_string(value);
                        })
                        .has_value());
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  done = true;
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(torn, 0);
  const Record onDisk = Load(dir / "config.json");
  EXPECT_EQ(onDisk.IntervalSeconds, config.view()->IntervalSeconds);
  EXPECT_EQ(onDisk.Token, config.view()->Token);
}

}  // namespace
}  // namespace bw::config
