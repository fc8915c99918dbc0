#include "subscriber/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "subscriber/autonomy.h"
#include "subscriber/monitor_support.h"

namespace bw::subscriber {
namespace {

using namespace std::chrono_literals;
using testing::eventIds;
using testing::eventually;
using testing::FleetReply;
using testing::FleetRequest;
using testing::FleetServer;
using testing::outboxRows;
using testing::ScopedEnv;

// Outbox rows keep times as whole Unix seconds, so stored occurredAt and nextAttemptAt values
// compare directly against this number.
constexpr std::int64_t kClockStart = 1'767'225'600;  // the fake clock's start, 2026-01-01T00:00:00Z

// An enrolled configuration, the stand-in fleet (its CA trusted), a fake
// clock and a short client time limit around one monitor.
class MonitorTest : public ::testing::Test {
 protected:
  // The shared context is cancelled before the close, so loops a test left running see the
  // cancellation. The close is skipped when start() was never called, returned null, or the test
  // reset monitor_ itself.
  ~MonitorTest() override {
    ctx_.cancel();
    if (monitor_) {
      monitor_->close();
    }
  }

  // Each callback locks mutex_ because loop threads call it while the test thread reads what it
  // recorded. startSensors keeps the options and the emit callback so a test can play the sensors;
  // checkUpdate counts calls and returns check_; applyUpdate records only the target version and
  // succeeds.
  MonitorDeps deps() {
    MonitorDeps deps;
    deps.clock = &clock_;
    deps.client = &quick_;
    deps.outboxPath = outboxPath_;
    deps.startSensors = [this](Context&, sensor::Emit emit, const sensor::Options& options) {
      std::lock_guard lock(mutex_);
      sensorStarts_.push_back(options);
      sensorEmit_ = std::move(emit);
      // An empty pointer: no real sensor object exists, only the recorded options and callback.
      return std::unique_ptr<sensor::Sensors>();
    };
    deps.checkUpdate = [this](const Context&) -> Result<updater::Result> {
      std::lock_guard lock(mutex_);
      ++checks_;
      return check_;
    };
    deps.applyUpdate = [this](const Context&, const updater::Result& result) -> Result<void> {
      std::lock_guard lock(mutex_);
      applied_.push_back(result.Latest);
      return {};
    };
    return deps;
  }

  // Kept in monitor_ so the destructor closes it and tests can call its methods.
  std::shared_ptr<Monitor> start() {
    monitor_ = StartMonitoring(ctx_, config_, deps());
    return monitor_;
  }

  // A failed Update stops only this helper, as a fatal gtest assertion returns from the function
  // it is in, so callers keep running.
  void setRecord(const std::function<void(config::Record&)>& change) { ASSERT_TRUE(config_.Update(change)); }

  std::vector<testing::OutboxRow> rows() const { return outboxRows(outboxPath_); }

  // Answers the events endpoint with `accepted` and `duplicates`.
  void answerEvents(const std::vector<std::string>& accepted, const std::vector<std::string>& duplicates = {}) {
    // A fixed answer whatever the batch held, unlike acceptEverything, which echoes each id it is
    // sent.
    fleet_.reply("POST", std::string(kEventsPath),
                 {.body = nlohmann::json{{"accepted", accepted}, {"duplicates", duplicates}}.dump()});
  }

  // Captures what the monitor logs while `step` runs.
  static std::string logged(const std::function<void()>& step) {
    ::testing::internal::CaptureStdout();
    // A fatal assertion inside step returns only from that lambda, so the capture below is still
    // ended.
    step();
    return ::testing::internal::GetCapturedStdout();
  }

  // Members are built in declaration order and later ones use earlier ones: fleet_ needs dir_,
  // trust_ needs the fleet's CA file, config_ needs the fleet's base address and dir_.
  testing::TempDir dir_;
  FleetServer fleet_{dir_.path()};
  ScopedEnv trust_{"SSL_CERT_FILE", fleet_.caFile()};
  // Both spellings of the HTTPS proxy variable are held at no value, so requests go to the local
  // fleet.
  ScopedEnv noProxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv noProxyLower_{"https_proxy", std::nullopt};
  FakeClock clock_;
  // Its two-second limit is what turns the hang cases below into failures within a test.
  FleetClient quick_{2s};
  Context ctx_;
  // enrolledRecord enables monitoring with sensors disabled, so only tests that clear
  // SensorsDisabled see sensors start.
  config::Config config_{testing::enrolledRecord(fleet_.base()), dir_ / "config.json"};
  // Under a data folder; one test blocks that folder with a plain file so the outbox cannot open.
  std::filesystem::path outboxPath_ = dir_ / "data/forward.db";

  // Guards the four fields below it and check_, which the callbacks in deps() read and write from
  // loop threads.
  std::mutex mutex_;
  std::vector<sensor::Options> sensorStarts_;
  sensor::Emit sensorEmit_;
  // A failing check by default, so update checks act only in tests that set a release.
  Result<updater::Result> check_ = fail("no release server");
  int checks_ = 0;
  std::vector<std::string> applied_;
  std::shared_ptr<Monitor> monitor_;
};

// ---- Start ---------------------------------------------------------------------

TEST_F(MonitorTest, StartsOnlyWhenMonitoringIsEnabled) {
  // Each case removes one precondition from an otherwise enrolled record.
  struct Case {
    const char* name;
    std::function<void(config::Record&)> change;
  };
  const std::vector<Case> off = {
      {"no subscriber section", [](config::Record& r) { r.Subscriber.reset(); }},
      {"not enrolled", [](config::Record& r) { r.Subscriber->Enrolled = false; }},
      {"no agent id", [](config::Record& r) { r.Subscriber->AgentGUID.clear(); }},
      {"monitoring disabled", [](config::Record& r) { r.Monitoring->Enabled = false; }},
  };
  for (const auto& c : off) {
    // A separate config file per case keeps the fixture's config_ enrolled for the start at the
    // end.
    config::Config config(testing::enrolledRecord(fleet_.base()), dir_ / "off.json");
    ASSERT_TRUE(config.Update(c.change));
    EXPECT_EQ(StartMonitoring(ctx_, config, deps()), nullptr) << c.name;
    // The refusal happens before any outbox is opened, so the file never appears.
    EXPECT_FALSE(std::filesystem::exists(outboxPath_)) << c.name << ": no outbox file is made";
  }
  EXPECT_TRUE(sensorStarts_.empty());

  // Without a "monitoring" section an enrolled agent monitors.
  setRecord([](config::Record& r) { r.Monitoring.reset(); });
  // The monitoring section is reset to absent here, yet the start succeeds and the log shows the
  // defaults: observe posture, workstation class and a 60-second heartbeat.
  std::string out = logged([&] { ASSERT_NE(start(), nullptr); });
  EXPECT_TRUE(std::filesystem::exists(outboxPath_));
  EXPECT_TRUE(std::regex_search(
      out, std::regex("INFO  monitor: started \\(boot=[0-9a-f]{32} role=defensive posture=observe "
                      "class=workstation hb=60s\\)\n")))
      << out;
}

TEST_F(MonitorTest, AnOutboxThatCannotOpenDisablesTheMonitor) {
  // A plain file where the data folder belongs, so the outbox under it cannot be created.
  testing::writeText(dir_ / "data", "a file where the data folder belongs");
  // Sensors are enabled so the empty sensorStarts_ shows the failure stops the start before
  // sensors are reached.
  setRecord([](config::Record& r) { r.Monitoring->SensorsDisabled = false; });
  std::string out = logged([&] { EXPECT_EQ(start(), nullptr); });
  EXPECT_NE(out.find("ERROR monitor: outbox open failed: "), std::string::npos) << out;
  EXPECT_TRUE(sensorStarts_.empty()) << "no sensors without a monitor";
}

// A damaged forward.db no longer silences the node: it is set aside, the
// monitor starts on a new one, and the fleet hears of it once.
TEST_F(MonitorTest, ADamagedOutboxIsReplacedAndReportedOnce) {
  // 4096 bytes that are not an SQLite header, so opening it reports a damaged file.
  testing::writeText(outboxPath_, std::string(4096, '#'));
  // The fleet takes nothing, so the OUTBOX_LOST event stays queued and the row count below is 1.
  answerEvents({});
  std::string out = logged([&] { ASSERT_NE(start(), nullptr); });
  EXPECT_NE(out.find("ERROR store: " + outboxPath_.string() + " is damaged (file is not a database); set aside as "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("outbox open failed"), std::string::npos) << out;
  // Severity high is posted at once, so the request exists without any drain.
  ASSERT_EQ(fleet_.count(std::string(kEventsPath)), 1) << "posted at once: severity high";
  const auto body = fleet_.requests(std::string(kEventsPath)).at(0).json();
  ASSERT_EQ(body["events"].size(), 1u);
  EXPECT_EQ(body["events"][0]["type"], "OUTBOX_LOST");
  EXPECT_EQ(body["events"][0]["severity"], "high");
  // A new empty file replaced the damaged one, so nothing was salvaged.
  EXPECT_EQ(body["events"][0]["payload"], (nlohmann::json{{"reason", "damaged"}, {"salvaged", 0}}));
  // Queued like any event until the fleet takes it; never reported again.
  EXPECT_EQ(rows().size(), 1u);
  // A critical emit posts only its own event; the queued OUTBOX_LOST row is not sent with it and
  // no second OUTBOX_LOST appears.
  monitor_->emit("DEFENSE_TAMPER", "critical", {{"reason", std::string("x")}});
  const auto again = fleet_.requests(std::string(kEventsPath)).at(1).json();
  ASSERT_EQ(again["events"].size(), 1u);
  EXPECT_EQ(again["events"][0]["type"], "DEFENSE_TAMPER");
}

// The service list comes from the config; every other option checked here is set by the monitor
// itself.
TEST_F(MonitorTest, StartsTheSensorsWithTheConfiguredSecurityServices) {
  setRecord([](config::Record& r) {
    r.Monitoring->SensorsDisabled = false;
    r.Monitoring->SecurityServices = {"clamav-daemon", "auditd"};
  });
  ASSERT_NE(start(), nullptr);
  ASSERT_EQ(sensorStarts_.size(), 1u);
  const sensor::Options& options = sensorStarts_[0];
  EXPECT_TRUE(options.DefenseTamper && options.NewLocalAdmin && options.MassFileChange && options.Canary);
  EXPECT_EQ(options.MonitorSvcs, (std::vector<std::string>{"clamav-daemon", "auditd"}));
  EXPECT_EQ(options.FilePoll, 45s);
  EXPECT_EQ(options.MassCap, 20'000);

  // The sensors' callback is the monitor's emit.
  sensorEmit_("MASS_FILE_CHANGE", "medium", {{"count", std::int64_t{61}}, {"windowSec", std::int64_t{90}}});
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, "MASS_FILE_CHANGE");
  EXPECT_EQ(stored[0].payload, R"({"count":61,"windowSec":90})");
}

// The fixture's record disables sensors, so neither the callback nor sensorsRunning shows any.
TEST_F(MonitorTest, SensorsStayOffWhenDisabled) {
  ASSERT_NE(start(), nullptr);
  EXPECT_TRUE(sensorStarts_.empty());
  EXPECT_FALSE(monitor_->sensorsRunning());
}

// ---- Heartbeat -----------------------------------------------------------------

TEST_F(MonitorTest, HeartbeatCarriesTheAgentsStateInSortedKeys) {
  setRecord([](config::Record& r) { r.Monitoring->HeartbeatSeconds = 0; });  // 0 is sent as 60
  ASSERT_NE(start(), nullptr);
  // Two beats from one start number their seq 1 and 2.
  monitor_->heartbeat(ctx_);
  monitor_->heartbeat(ctx_);
  const auto requests = fleet_.requests(std::string(kHeartbeatPath));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The whole body is compared as text, so keys must be in sorted order and the secret is sent in
  // plain form, decoded from its stored base64.
  EXPECT_EQ(requests[0].body, R"({"agentGuid":"agent-1","agentSecret":"s3cret","agentVersion":"0.6.0","bootId":")" +
                                  monitor_->bootID() +
                                  R"(","deviceClass":"workstation","heartbeatSeconds":60,"monitorOk":true,)"
                                  R"("responsePosture":"observe","role":"defensive","seq":1,"simulate":true})");
  EXPECT_EQ(requests[1].json()["seq"], 2);
  EXPECT_TRUE(std::regex_match(monitor_->bootID(), std::regex("[0-9a-f]{32}")));
}

TEST_F(MonitorTest, HeartbeatFollowsTheAgentSection) {
  setRecord([](config::Record& r) {
    // Positional fields: role, posture, simulate, device class, as the checks below read them
    // back.
    r.Agent = config::AgentSettings{"offensive", "contain", false, "server"};
    r.Monitoring->HeartbeatSeconds = 15;
    // With no stored secret the key is still sent, as an empty string.
    r.Subscriber->AgentSecretEnc.clear();
  });
  ASSERT_NE(start(), nullptr);
  monitor_->heartbeat(ctx_);
  const auto body = fleet_.requests(std::string(kHeartbeatPath)).at(0).json();
  EXPECT_EQ(body["role"], "offensive");
  EXPECT_EQ(body["responsePosture"], "contain");
  EXPECT_EQ(body["simulate"], false);
  EXPECT_EQ(body["deviceClass"], "server");
  EXPECT_EQ(body["heartbeatSeconds"], 15);
  EXPECT_EQ(body["agentSecret"], "") << "no stored secret: empty";
}

TEST_F(MonitorTest, EachStartHasItsOwnBootIdAndSequence) {
  ASSERT_NE(start(), nullptr);
  // A second monitor on the same config and outbox path, outside monitor_, so the test closes it
  // itself.
  auto second = StartMonitoring(ctx_, config_, deps());
  ASSERT_NE(second, nullptr);
  monitor_->heartbeat(ctx_);
  second->heartbeat(ctx_);
  const auto requests = fleet_.requests(std::string(kHeartbeatPath));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].json()["bootId"], requests[1].json()["bootId"]);
  // The sequence belongs to each monitor, so both first beats are seq 1 while their boot ids
  // differ.
  EXPECT_EQ(requests[0].json()["seq"], 1);
  EXPECT_EQ(requests[1].json()["seq"], 1);
  ctx_.cancel();
  second->close();
}

TEST_F(MonitorTest, NoSubscriberSectionNoHeartbeatAndNoSequence) {
  ASSERT_NE(start(), nullptr);
  // Removing the subscriber after the start: the beat sends nothing and the sequence does not
  // move.
  setRecord([](config::Record& r) { r.Subscriber.reset(); });
  monitor_->heartbeat(ctx_);
  EXPECT_EQ(fleet_.count(std::string(kHeartbeatPath)), 0);
  EXPECT_EQ(monitor_->sequence(), 0u);
}

TEST_F(MonitorTest, IssuedSecretIsStoredAndUsedFromThenOn) {
  ASSERT_NE(start(), nullptr);
  // Three scripted replies in order: an issued but empty secret, a real one, then a plain answer
  // for the third beat.
  fleet_.script("POST", std::string(kHeartbeatPath),
                {{.body = R"({"secretIssued":true,"agentSecret":""})"},
                 {.body = R"({"secretIssued":true,"agentSecret":"n3w-s3cret"})"},
                 {.body = R"({"ok":true})"}});
  std::string out = logged([&] { monitor_->heartbeat(ctx_); });
  EXPECT_EQ(out.find("agentSecret issued"), std::string::npos) << "an empty secret stores nothing";
  // The empty secret left the stored one as it was.
  EXPECT_EQ(config_.view()->Subscriber->AgentSecretEnc, crypto::encodeBase64("s3cret"));

  out = logged([&] { monitor_->heartbeat(ctx_); });
  EXPECT_NE(out.find("INFO  monitor: agentSecret issued + stored (DPAPI)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("n3w-s3cret"), std::string::npos) << "the secret is never logged";
  // The new secret is written to config.json as base64, not only kept in memory.
  EXPECT_EQ(config::Load(dir_ / "config.json").Subscriber->AgentSecretEnc, crypto::encodeBase64("n3w-s3cret"));

  monitor_->heartbeat(ctx_);
  // The third beat, after the change, carries the new secret.
  EXPECT_EQ(fleet_.requests(std::string(kHeartbeatPath)).at(2).json()["agentSecret"], "n3w-s3cret");
}

TEST_F(MonitorTest, AutonomyStateIsKeptAndChangesAreLogged) {
  ASSERT_NE(start(), nullptr);
  // Autonomy state is read through free functions, so it lives outside the monitor; it is reset
  // here and again at the end so other tests start from nothing.
  storeAutonomy({});
  const auto beat = [&](const std::string& body) {
    fleet_.reply("POST", std::string(kHeartbeatPath), {.body = body});
    return logged([&] { monitor_->heartbeat(ctx_); });
  };

  // Neither a tier nor a policy version: nothing changes.
  EXPECT_EQ(beat(R"({"killSwitch":true,"incidentCadenceSec":30})"), "");
  // A reply with neither a tier nor a policy version is ignored whole: no UpdatedAt is set.
  EXPECT_FALSE(LastAutonomy().UpdatedAt.has_value());

  std::string out = beat(R"({"effectiveTier":"t2","killSwitch":false,"incidentCadenceSec":300,"policyVersion":7})");
  EXPECT_NE(out.find("INFO  monitor: autonomy tier=t2 killSwitch=false cadence=300s policyV=7 (display only)\n"),
            std::string::npos)
      << out;
  AutonomyState state = LastAutonomy();
  EXPECT_EQ(state.EffectiveTier, "t2");
  EXPECT_EQ(state.PolicyVersion, 7);
  // UpdatedAt is taken from the injected clock.
  EXPECT_EQ(state.UpdatedAt, clock_.now());

  // Only the cadence changes: stored, not logged.
  clock_.advance(60s);
  // Same tier and policy version, new cadence: the state and its time are updated, but no log line
  // is written.
  EXPECT_EQ(beat(R"({"effectiveTier":"t2","incidentCadenceSec":60,"policyVersion":7})"), "");
  state = LastAutonomy();
  EXPECT_EQ(state.IncidentCadenceSec, 60);
  EXPECT_EQ(state.UpdatedAt, clock_.now());

  // A policy version alone counts; the kill switch is a change.
  out = beat(R"({"policyVersion":8,"killSwitch":true})");
  // The logged line shows this reply's fields only: the absent tier prints empty and the absent
  // cadence prints 0, not the earlier t2 and 60.
  EXPECT_NE(out.find("tier= killSwitch=true cadence=0s policyV=8"), std::string::npos) << out;
  storeAutonomy({});
}

TEST_F(MonitorTest, HeartbeatFailuresAreLoggedOncePerAttempt) {
  ASSERT_NE(start(), nullptr);
  // HTTP 500, a wrongly typed secretIssued, cut-off JSON, and a reply slower than the two-second
  // client limit.
  const std::vector<std::pair<FleetReply, std::string>> cases = {
      {{.status = 500, .body = "down"}, "ERROR monitor: heartbeat failed: HTTP 500: down\n"},
      {{.body = R"({"secretIssued":"yes"})"}, "ERROR monitor: heartbeat failed: "},
      {{.body = R"({"ok":tr)"}, "ERROR monitor: heartbeat failed: "},
      {{.hang = true}, "ERROR monitor: heartbeat failed: "},
  };
  for (const auto& [reply, line] : cases) {
    fleet_.reply("POST", std::string(kHeartbeatPath), reply);
    const std::string out = logged([&] { monitor_->heartbeat(ctx_); });
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // Exactly one newline per failed attempt, so each failure is one log line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  // None of the failed replies touched the stored secret.
  EXPECT_EQ(config_.view()->Subscriber->AgentSecretEnc, crypto::encodeBase64("s3cret"));
  // An answer of null carries no keys: no failure, nothing acted on.
  fleet_.reply("POST", std::string(kHeartbeatPath), {.body = "null"});
  EXPECT_EQ(logged([&] { monitor_->heartbeat(ctx_); }), "");
}

TEST_F(MonitorTest, TheLastAcceptedHeartbeatAndTheOutboxBacklogAreKnown) {
  ASSERT_NE(start(), nullptr);
  // No accepted heartbeat yet; a 500 below does not count as one.
  EXPECT_FALSE(monitor_->lastHeartbeat());
  auto backlog = monitor_->outboxBacklog();
  ASSERT_TRUE(backlog);
  EXPECT_EQ(backlog->events, 0);
  EXPECT_FALSE(backlog->oldest);

  fleet_.reply("POST", std::string(kHeartbeatPath), {.status = 500, .body = "down"});
  logged([&] { monitor_->heartbeat(ctx_); });
  EXPECT_FALSE(monitor_->lastHeartbeat());
  fleet_.reply("POST", std::string(kHeartbeatPath), {.body = "{}"});
  monitor_->heartbeat(ctx_);
  // An empty object counts as accepted, and the time recorded is the fake clock's.
  EXPECT_EQ(monitor_->lastHeartbeat(), clock_.now());

  monitor_->emit("DEFENSE_TAMPER", "low", {});
  clock_.advance(30s);
  monitor_->emit("DEFENSE_TAMPER", "medium", {});
  backlog = monitor_->outboxBacklog();
  ASSERT_TRUE(backlog);
  EXPECT_EQ(backlog->events, 2);
  // The two events occurred 30 seconds apart; oldest is the first one, at the clock's start.
  EXPECT_EQ(backlog->oldest, SysTime(std::chrono::seconds(kClockStart)));

  // Once the run has ended the outbox is closed: nothing to tell.
  std::thread watcher([&] { monitor_->closeWhenDone(ctx_); });
  ctx_.cancel();
  watcher.join();
  EXPECT_FALSE(monitor_->outboxBacklog());
}

TEST_F(MonitorTest, HeartbeatLoopBeatsAtOnceThenEveryPeriod) {
  setRecord([](config::Record& r) { r.Monitoring->HeartbeatSeconds = 20; });
  ASSERT_NE(start(), nullptr);
  // The first beat is sent at once, without any clock move.
  std::thread loop([&] { monitor_->heartbeatLoop(ctx_); });
  EXPECT_TRUE(fleet_.waitFor(std::string(kHeartbeatPath), 1));
  // Each move waits until the loop sleeps on the clock, so it cannot be lost before the wait
  // begins; 19 s of a 20 s period sends nothing, the next 1 s does.
  testing::advanceWhenWaiting(clock_, 19s);
  testing::advanceWhenWaiting(clock_, 1s);
  EXPECT_TRUE(fleet_.waitFor(std::string(kHeartbeatPath), 2));
  // The period was read at the start: a new value waits for the next start.
  setRecord([](config::Record& r) { r.Monitoring->HeartbeatSeconds = 5; });
  testing::advanceWhenWaiting(clock_, 20s);
  EXPECT_TRUE(fleet_.waitFor(std::string(kHeartbeatPath), 3));
  ctx_.cancel();
  loop.join();
  // Exactly three: the changed 5-second period never produced an extra beat.
  EXPECT_EQ(fleet_.count(std::string(kHeartbeatPath)), 3);
}

// ---- Events ----------------------------------------------------------------------

TEST_F(MonitorTest, EmitStoresEveryEventAndPostsOnlyUrgentOnesAtOnce) {
  ASSERT_NE(start(), nullptr);
  // Every posted event is accepted, so urgent events leave the outbox once posted.
  fleet_.respond("POST", std::string(kEventsPath), testing::acceptEverything);
  // Only the exact lowercase "critical" and "high" post at once; other spellings, lower severities
  // and the empty string are stored only.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"critical", true}, {"high", true}, {"High", false}, {"CRITICAL", false},
      {"medium", false},  {"low", false}, {"info", false}, {"", false},
  };
  int posts = 0;
  for (const auto& [severity, urgent] : cases) {
    monitor_->emit("DEFENSE_TAMPER", severity, {{"reason", std::string("<&>")}});
    posts += urgent ? 1 : 0;
    EXPECT_EQ(fleet_.count(std::string(kEventsPath)), posts) << severity;
  }
  // The urgent ones were accepted and left; the others wait for the drain.
  const auto stored = rows();
  // Eight emits, two of them posted and accepted, leave six rows.
  ASSERT_EQ(stored.size(), cases.size() - 2);
  for (const auto& row : stored) {
    EXPECT_NE(row.severity, "critical");
    EXPECT_NE(row.severity, "high");
    EXPECT_EQ(row.payload, R"({"reason":"\u003c\u0026\u003e"})");
    EXPECT_EQ(row.occurredAt, kClockStart);
    EXPECT_EQ(row.attempts, 0);
  }
  EXPECT_EQ(stored[0].severity, "High");
  // Rank 3 for "High" even though it was not posted at once.
  EXPECT_EQ(stored[0].rank, 3);

  const auto urgent = fleet_.requests(std::string(kEventsPath)).at(0);
  const auto ids = eventIds(urgent);
  ASSERT_EQ(ids.size(), 1u);
  // A random version-4 UUID in text form.
  EXPECT_TRUE(std::regex_match(ids[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(urgent.body, R"({"agentGuid":"agent-1","agentSecret":"s3cret","events":[{"eventId":")" + ids[0] +
                             R"(","occurredAt":"2026-01-01T00:00:00Z","payload":{"reason":"\u003c\u0026\u003e"},)"
                             R"("severity":"critical","type":"DEFENSE_TAMPER"}]})");
}

// Urgent posting that fails keeps the event and counts it as an attempt like a drain would.
TEST_F(MonitorTest, AnUrgentEventTheFleetRefusesStaysQueuedAndBacksOff) {
  ASSERT_NE(start(), nullptr);
  fleet_.reply("POST", std::string(kEventsPath), {.status = 503, .body = "busy"});
  monitor_->emit("CANARY_TOUCH", "critical", {{"path", std::string("/srv/x")}, {"removed", true}});
  EXPECT_EQ(fleet_.count(std::string(kEventsPath)), 1);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attempts, 1);
  // Back-off after one attempt is 2 << 1 = 4 seconds, plus one second of slack.
  EXPECT_GE(stored[0].nextAttemptAt, kClockStart + 4);
  EXPECT_LE(stored[0].nextAttemptAt, kClockStart + 5);
}

TEST_F(MonitorTest, DrainAcknowledgesOnlyWhatTheFleetTook) {
  ASSERT_NE(start(), nullptr);
  for (const char* kind : {"A", "B", "C", "D"}) {
    monitor_->emit(kind, "medium", {});
  }
  const auto before = rows();
  ASSERT_EQ(before.size(), 4u);
  // One accepted, one already known, two in neither list (and an id the
  // batch did not hold is harmless).
  answerEvents({before[0].id, "not-in-the-batch"}, {before[1].id});
  monitor_->drain(ctx_);
  const auto requests = fleet_.requests(std::string(kEventsPath));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(eventIds(requests[0]).size(), 4u);
  // An event emitted with no payload is sent as an empty object.
  EXPECT_EQ(requests[0].json()["events"][0]["payload"], nlohmann::json::object());
  const auto after = rows();
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i].id, before[i + 2].id);
    // A valid answer that leaves an event out is not a failure, so neither attempts nor the next
    // time move.
    EXPECT_EQ(after[i].attempts, 0) << "unchanged";
    EXPECT_EQ(after[i].nextAttemptAt, 0) << "unchanged";
  }
  // An answer of null takes nothing and fails nothing: both stay as they were.
  fleet_.reply("POST", std::string(kEventsPath), {.body = "null"});
  monitor_->drain(ctx_);
  ASSERT_EQ(rows().size(), 2u);
  for (const auto& row : rows()) {
    EXPECT_EQ(row.attempts, 0) << "unchanged";
    EXPECT_EQ(row.nextAttemptAt, 0) << "unchanged";
  }
  // They go out again on the next pass.
  answerEvents({after[0].id, after[1].id});
  monitor_->drain(ctx_);
  EXPECT_TRUE(rows().empty());
  auto resent = eventIds(fleet_.requests(std::string(kEventsPath)).at(2));
  // Sorted on both sides, as only the set of ids resent is checked, not their order.
  std::sort(resent.begin(), resent.end());
  std::vector<std::string> left = {after[0].id, after[1].id};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(resent, left);
}

TEST_F(MonitorTest, EveryFailedDeliveryBacksTheWholeBatchOff) {
  ASSERT_NE(start(), nullptr);
  // Each case is a failed delivery: bad status, timeout, dropped or cut connection, or a body that
  // is not an object holding a string array.
  const std::vector<std::pair<const char*, FleetReply>> cases = {
      {"500", {.status = 500, .body = "oops"}},
      {"redirect", {.status = 302, .body = ""}},
      {"stall past the limit", {.hang = true}},
      {"dropped connection", {.drop = true}},
      {"partial body", {.body = R"({"accepted":["x"]})", .cutAfter = 8}},
      {"not JSON", {.body = "<html>"}},
      {"wrong type", {.body = R"({"accepted":"all"})"}},
      {"wrong element type", {.body = R"({"accepted":[1,2]})"}},
      {"not an object", {.body = R"(["a"])"}},
      {"empty body", {.body = ""}},
  };
  for (int i = 0; i < 3; ++i) {
    monitor_->emit("E", "low", {{"n", std::int64_t{i}}});
  }
  std::int64_t attempts = 0;
  for (const auto& [name, reply] : cases) {
    fleet_.reply("POST", std::string(kEventsPath), reply);
    monitor_->drain(ctx_);
    ++attempts;
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 3u) << name << ": nothing is lost";
    for (const auto& row : stored) {
      EXPECT_EQ(row.attempts, attempts) << name;
      // Delay is min(2 << min(attempts, 8), 300): attempt 1 gives 4 s, 3 gives 16 s, 7 gives 256
      // s, and from 8 on 512 is held at 300 s.
      const std::int64_t delay = std::min<std::int64_t>(2LL << std::min<std::int64_t>(attempts, 8), 300);
      EXPECT_GE(row.nextAttemptAt, unixSeconds(clock_.now()) + delay) << name;
      EXPECT_LE(row.nextAttemptAt, unixSeconds(clock_.now()) + delay + 1) << name;
    }
    // Due again only once the back-off has passed.
    monitor_->drain(ctx_);
    EXPECT_EQ(fleet_.count(std::string(kEventsPath)), static_cast<int>(attempts)) << name << ": not due yet";
    // 301 s passes even the 300-second cap, so every row is due for the next case.
    clock_.advance(301s);
  }
  fleet_.respond("POST", std::string(kEventsPath), testing::acceptEverything);
  monitor_->drain(ctx_);
  EXPECT_TRUE(rows().empty());
}

TEST_F(MonitorTest, DrainSendsAtMostFiftyMostSevereFirst) {
  // 60 low events, then 2 critical ones enqueued later, all already due when the monitor starts.
  testing::prefillOutbox(outboxPath_, "low", 60, "low", kClockStart - 100);
  testing::prefillOutbox(outboxPath_, "crit", 2, "critical", kClockStart - 10);
  ASSERT_NE(start(), nullptr);
  monitor_->drain(ctx_);
  const auto request = fleet_.requests(std::string(kEventsPath)).at(0);
  const auto body = request.json();
  const auto ids = eventIds(request);
  ASSERT_EQ(ids.size(), 50u);
  // The two critical events lead even though they were enqueued last.
  EXPECT_TRUE(ids[0].starts_with("crit-") && ids[1].starts_with("crit-")) << ids[0] << " " << ids[1];
  for (std::size_t i = 2; i < ids.size(); ++i) {
    ASSERT_TRUE(ids[i].starts_with("low-")) << ids[i];
    // Each as stored: its own time and payload, not the time of sending.
    const int n = std::stoi(ids[i].substr(4));
    const auto& event = body["events"][i];
    EXPECT_EQ(event["occurredAt"], formatRFC3339(SysTime(std::chrono::seconds(kClockStart - 100 + n))));
    EXPECT_EQ(event["payload"], (nlohmann::json{{"n", n}}));
  }
}

TEST_F(MonitorTest, AStoredPayloadThatIsNotJsonIsSentAsNull) {
  {
    // The scope ends this direct handle before the monitor opens the same file.
    auto outbox = forward::Outbox::Open(outboxPath_, 0);
    ASSERT_TRUE(outbox.has_value());
    ASSERT_TRUE(outbox->Enqueue({"broken", "X", "low", "{not json", SysTime(std::chrono::seconds(kClockStart))}));
    // An empty payload is also not JSON and is sent as null like the broken one.
    ASSERT_TRUE(outbox->Enqueue({"empty", "X", "low", "", SysTime(std::chrono::seconds(kClockStart))}));
  }
  ASSERT_NE(start(), nullptr);
  monitor_->drain(ctx_);
  const auto body = fleet_.requests(std::string(kEventsPath)).at(0).json();
  EXPECT_TRUE(body["events"][0]["payload"].is_null());
  EXPECT_TRUE(body["events"][1]["payload"].is_null());
}

TEST_F(MonitorTest, DrainLoopPassesEveryFiveSecondsFirstAfterFive) {
  ASSERT_NE(start(), nullptr);
  fleet_.respond("POST", std::string(kEventsPath), testing::acceptEverything);
  monitor_->emit("E", "info", {});
  std::thread loop([&] { monitor_->drainLoop(ctx_); });
  // 4 s of the first 5-second wait posts nothing.
  testing::advanceWhenWaiting(clock_, 4s);
  EXPECT_EQ(fleet_.count(std::string(kEventsPath)), 0);
  // The loop is already waiting, so a plain move is enough here.
  clock_.advance(1s);
  EXPECT_TRUE(fleet_.waitFor(std::string(kEventsPath), 1));
  EXPECT_TRUE(eventually([&] { return rows().empty(); }));
  // The two passes after the first find nothing due, so the count stays 1.
  testing::advanceWhenWaiting(clock_, 5s);  // nothing due: no post
  testing::advanceWhenWaiting(clock_, 5s);
  ctx_.cancel();
  loop.join();
  EXPECT_EQ(fleet_.count(std::string(kEventsPath)), 1);
}

TEST_F(MonitorTest, NoSubscriberSectionKeepsEventsQueued) {
  ASSERT_NE(start(), nullptr);
  // Posted at once while enrolled, but the default fleet answer takes nothing, so it stays queued.
  monitor_->emit("E", "critical", {});
  setRecord([](config::Record& r) { r.Subscriber.reset(); });
  // Without a subscriber neither the urgent emit nor the drain posts anything.
  monitor_->emit("E", "critical", {});
  monitor_->drain(ctx_);
  EXPECT_EQ(fleet_.count(std::string(kEventsPath)), 1) << "only the first, posted while enrolled";
  EXPECT_EQ(rows().size(), 2u);
}

// ---- Capacity --------------------------------------------------------------------

TEST_F(MonitorTest, ATrimIsReportedByAnOverflowEventThatCountsEveryDrop) {
  // Two events above the capacity already (an earlier run, or events of
  // rank 2 and above that are never trimmed).
  testing::prefillOutbox(outboxPath_, "old", static_cast<int>(kOutboxCapacity) + 1, "low", kClockStart - 10'000);
  // Trace: capacity + 1 rows plus one emit is capacity + 2; the two oldest go, then the overflow
  // event brings the count to capacity + 1.
  ASSERT_NE(start(), nullptr);
  monitor_->emit("E", "info", {});
  auto stored = rows();
  // The emit dropped the two oldest low events and reported both.
  ASSERT_EQ(stored.back().kind, "OUTBOX_OVERFLOW");
  EXPECT_EQ(stored.back().severity, "medium");
  EXPECT_EQ(stored.back().payload, R"({"dropped":2})");
  EXPECT_EQ(stored.front().id, "old-2");
  EXPECT_EQ(static_cast<std::int64_t>(stored.size()), kOutboxCapacity + 1);

  // Each later emit drops what it needs, including the room the previous
  // overflow event took, and says so.
  monitor_->emit("E", "low", {});
  stored = rows();
  EXPECT_EQ(stored.back().payload, R"({"dropped":2})");
  EXPECT_EQ(stored.front().id, "old-4");
  EXPECT_EQ(static_cast<std::int64_t>(stored.size()), kOutboxCapacity + 1);
}

TEST_F(MonitorTest, ABurstKeepsTheCapDropsOnlyLowRanksAndReportsEveryLoss) {
  // 5,000 low events stored, then a burst of 1,000 more through emit (6,000
  // in all) with a few urgent ones in between.
  testing::prefillOutbox(outboxPath_, "old", static_cast<int>(kOutboxCapacity), "low", kClockStart - 10'000);
  ASSERT_NE(start(), nullptr);
  // Urgent posts fail, so the critical events stay queued alongside the rest.
  fleet_.reply("POST", std::string(kEventsPath), {.status = 500});
  for (int i = 0; i < 1000; ++i) {
    // i = 0, 250, 500 and 750 are critical: 4 urgent and 996 low emits.
    monitor_->emit("BURST", i % 250 == 0 ? "critical" : "low", {{"n", std::int64_t{i}}});
  }
  const auto stored = rows();
  std::int64_t reported = 0;
  std::int64_t overflows = 0;
  std::int64_t urgent = 0;
  std::int64_t lows = 0;
  for (const auto& row : stored) {
    if (row.kind == "OUTBOX_OVERFLOW") {
      ++overflows;
      reported += nlohmann::json::parse(row.payload)["dropped"].get<std::int64_t>();
    } else if (row.severity == "critical") {
      ++urgent;
    } else {
      ++lows;
    }
  }
  EXPECT_EQ(urgent, 4) << "events of rank 2 and above are never trimmed";
  // Everything not of rank 2 or above beyond the capacity went, and every
  // loss is in an overflow event.
  EXPECT_EQ(static_cast<std::int64_t>(stored.size()), kOutboxCapacity + 1);
  EXPECT_EQ(lows + urgent + overflows, kOutboxCapacity + 1);
  EXPECT_EQ(reported, kOutboxCapacity + 996 - lows) << "5,000 stored and 996 emitted events of rank 0 or 1";

  // The overflow events go out first among the due ones of rank 2.
  fleet_.respond("POST", std::string(kEventsPath), testing::acceptEverything);
  // 10 s passes the 4-second back-off left by each failed urgent post, so they are due again.
  clock_.advance(10s);
  monitor_->drain(ctx_);
  const auto body = fleet_.requests(std::string(kEventsPath)).back().json();
  EXPECT_EQ(body["events"][0]["severity"], "critical");
  // The four critical events take positions 0 to 3, so the first overflow event is fifth.
  EXPECT_EQ(body["events"][4]["type"], "OUTBOX_OVERFLOW");
}

// ---- Closing ---------------------------------------------------------------------

TEST_F(MonitorTest, EventsAfterTheRunEndedAreNeitherStoredNorSent) {
  ASSERT_NE(start(), nullptr);
  // Once closeWhenDone returns, the outbox is closed.
  std::thread watcher([&] { monitor_->closeWhenDone(ctx_); });
  ctx_.cancel();
  watcher.join();
  // Even a critical event neither posts nor stores after the close.
  monitor_->emit("LATE", "critical", {});
  monitor_->emit("LATE", "info", {});
  monitor_->drain(ctx_);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(fleet_.count(std::string(kEventsPath)), 0);
}

TEST_F(MonitorTest, EmittingWhileTheOutboxClosesIsSafe) {
  fleet_.respond("POST", std::string(kEventsPath), testing::acceptEverything);
  ASSERT_NE(start(), nullptr);
  // The callback is taken before the close and used without the monitor object.
  auto emit = monitor_->emitter();
  std::atomic<bool> go{true};
  std::atomic<int> emitted{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      while (go.load()) {
        // Producer 0 emits high, so urgent posts run alongside stores while the close happens.
        emit("RACE", t == 0 ? "high" : "low", {{"t", std::int64_t{t}}});
        ++emitted;
      }
    });
  }
  EXPECT_TRUE(eventually([&] { return emitted.load() > 20; }));
  ctx_.cancel();
  monitor_->close();
  // Counted after the close; later emits must leave this number as it is.
  const auto storedAtClose = rows().size();
  EXPECT_TRUE(eventually([&] { return emitted.load() > 200; })) << "producers keep going";
  go = false;
  for (auto& producer : producers) {
    producer.join();
  }
  EXPECT_EQ(rows().size(), storedAtClose) << "nothing stored after the close";
  // The callback outlives the monitor harmlessly.
  monitor_.reset();
  emit("AFTER", "critical", {});
}

// ---- Auto-update -----------------------------------------------------------------

updater::Result release(std::string version, bool mandatory) {
  updater::Result result;
  result.Available = true;
  result.Mandatory = mandatory;
  result.Current = "0.6.0";
  result.Latest = std::move(version);
  return result;
}

TEST_F(MonitorTest, AMandatoryReleaseIsAnnouncedThenInstalledTwoSecondsLater) {
  check_ = release("0.7.0", true);
  ASSERT_NE(start(), nullptr);
  std::thread loop;
  std::string out = logged([&] {
    // Started inside logged so the announcement is captured.
    loop = std::thread([&] { monitor_->autoUpdateLoop(ctx_); });
    // The first check comes 30 s after the loop starts: 29 s gives none.
    testing::advanceWhenWaiting(clock_, 29s);
    EXPECT_EQ(checks_, 0);
    clock_.advance(1s);
    // The announcement event is stored before the install step.
    EXPECT_TRUE(eventually([&] { return rows().size() == 1; }));
  });
  EXPECT_NE(out.find("INFO  monitor: MANDATORY update 0.7.0 \u2014 installing now\n"), std::string::npos) << out;
  const auto stored = rows();
  EXPECT_EQ(stored[0].kind, "AGENT_UPDATE_APPLYING");
  EXPECT_EQ(stored[0].severity, "info");
  EXPECT_EQ(stored[0].payload, R"({"from":"0.6.0","mandatory":true,"to":"0.7.0"})");
  EXPECT_TRUE(applied_.empty()) << "not before the pause";
  // The install waits two seconds on the fake clock after the announcement.
  testing::advanceWhenWaiting(clock_, 2s);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return applied_.size() == 1;
  }));
  // The next check is 6 h later.
  testing::advanceWhenWaiting(clock_, 6h);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return checks_ == 2;
  }));
  ctx_.cancel();
  loop.join();
}

TEST_F(MonitorTest, OptionalOrNoReleaseOnlyLogs) {
  ASSERT_NE(start(), nullptr);
  struct Case {
    Result<updater::Result> check;
    std::string log;
  };
  updater::Result current = release("0.6.0", true);
  current.Available = false;
  const std::vector<Case> cases = {
      {release("0.6.1", false), "INFO  monitor: update 0.6.1 available (optional; not auto-installing)\n"},
      {current, ""},
      {fail("manifest HTTP 404"), ""},
  };
  for (const auto& c : cases) {
    check_ = c.check;
    const std::string out = logged([&] { monitor_->checkForUpdate(ctx_); });
    // The log must end with the expected line, and with no expected line must be empty.
    EXPECT_TRUE(out.ends_with(c.log) && (c.log.empty() ? out.empty() : true)) << out;
  }
  // Neither an optional release nor a failed check stores an event or installs anything.
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(applied_.empty());
}

TEST_F(MonitorTest, AFailedInstallIsLogged) {
  check_ = release("0.7.0", true);
  // The fixture's dependencies with only the install replaced by a failure.
  auto failing = deps();
  failing.applyUpdate = [](const Context&, const updater::Result&) -> Result<void> {
    return fail("download: binary HTTP 404");
  };
  monitor_ = StartMonitoring(ctx_, config_, failing);
  ASSERT_NE(monitor_, nullptr);
  std::thread step;
  const std::string out = logged([&] {
    // On a thread because a mandatory release waits two seconds on the fake clock before
    // installing.
    step = std::thread([&] { monitor_->checkForUpdate(ctx_); });
    testing::advanceWhenWaiting(clock_, 2s);
    // Joined inside logged so the failure line is captured.
    step.join();
  });
  EXPECT_NE(out.find("ERROR monitor: self-update failed: download: binary HTTP 404\n"), std::string::npos) << out;
}

TEST_F(MonitorTest, AStopDuringThePauseInstallsNothing) {
  check_ = release("0.7.0", true);
  ASSERT_NE(start(), nullptr);
  std::thread step([&] { monitor_->checkForUpdate(ctx_); });
  // One waiter means the step is in its two-second pause.
  EXPECT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
  ctx_.cancel();
  step.join();
  EXPECT_TRUE(applied_.empty());
}

// ---- Stop event ------------------------------------------------------------------

TEST_F(MonitorTest, TheStopEventGoesStraightToTheFleet) {
  // Sent with the given client, straight to the events endpoint.
  PostTamperStop(config_, "signal", quick_);
  const auto requests = fleet_.requests(std::string(kEventsPath));
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].json();
  EXPECT_EQ(body["agentGuid"], "agent-1");
  EXPECT_EQ(body["agentSecret"], "s3cret");
  ASSERT_EQ(body["events"].size(), 1u);
  const auto event = body["events"][0];
  EXPECT_EQ(event["type"], "TAMPER_STOP");
  EXPECT_EQ(event["severity"], "high");
  EXPECT_EQ(event["payload"], nlohmann::json::parse(R"({"reason":"signal"})"));
  // Only the shape of the time is checked.
  EXPECT_TRUE(std::regex_match(event["occurredAt"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  // Sending never creates the outbox file.
  EXPECT_FALSE(std::filesystem::exists(outboxPath_)) << "never through the outbox";
}

TEST_F(MonitorTest, TheStopEventNeedsAnEnrolmentAndGivesUpAfterItsLimit) {
  // Default settings carry no enrolment, so nothing is sent.
  config::Config local(config::Defaults(), dir_ / "local.json");
  PostTamperStop(local, "signal");
  EXPECT_EQ(fleet_.count(std::string(kEventsPath)), 0);

  fleet_.reply("POST", std::string(kEventsPath), {.hang = true});
  const auto started = std::chrono::steady_clock::now();
  // Without a client argument the call uses the shared one, so a hanging fleet bounds the call at
  // about its limit.
  PostTamperStop(config_, "signal");  // the shared 1.5 s client
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(fleet_.count(std::string(kEventsPath)), 1) << "sent once, never retried";
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
}

// ---- Run control -----------------------------------------------------------------

TEST(RunControlTest, TrayModeStopsTheRunOnceTheExecutableIsReplaced) {
  testing::TempDir dir;
  const auto exe = dir / "agent";
  testing::writeText(exe, "old");
  int stops = 0;
  // Tray mode stops the run itself through this callback.
  RunControl run("tray", [&] { ++stops; });
  EXPECT_TRUE(run.agent());
  // Records the executable to watch; nothing has changed yet.
  run.expectSwap(exe);
  EXPECT_FALSE(run.swapped());
  EXPECT_FALSE(run.stoppingForUpdate());
  testing::writeText(dir / "agent.new", "new");
  std::filesystem::rename(dir / "agent.new", exe);  // how the applier replaces it
  EXPECT_TRUE(run.swapped());
  // Once the file is replaced, a stop counts as part of the update even before handOver.
  EXPECT_TRUE(run.stoppingForUpdate()) << "a stop that comes before the hand-over is no tampering either";
  // In tray mode the hand-over calls the stop callback exactly once.
  run.handOver();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(run.stoppingForUpdate());
}

TEST(RunControlTest, ServiceModeWaitsForItsUnitWithinAGracePeriod) {
  testing::TempDir dir;
  const auto exe = dir / "agent";
  testing::writeText(exe, "old");
  FakeClock clock;
  int stops = 0;
  // The fake clock measures the grace period.
  RunControl run("service", [&] { ++stops; }, clock);
  run.expectSwap(exe);
  testing::writeText(dir / "agent.new", "new");
  std::filesystem::rename(dir / "agent.new", exe);
  // In service mode the hand-over does not stop the run.
  run.handOver();
  EXPECT_EQ(stops, 0) << "the unit restarts the agent";
  EXPECT_TRUE(run.stoppingForUpdate());
  // After kServiceRestartGrace the stop no longer counts as part of the update.
  clock.advance(kServiceRestartGrace);
  EXPECT_FALSE(run.stoppingForUpdate()) << "a much later stop is reported again";
}

TEST(RunControlTest, NothingExpectedNothingSwapped) {
  testing::TempDir dir;
  const auto exe = dir / "agent";
  testing::writeText(exe, "old");
  // A default RunControl is no agent, reports tray mode, and its hand-over does nothing.
  RunControl none;
  EXPECT_FALSE(none.agent());
  EXPECT_EQ(none.mode(), "tray");
  none.handOver();  // nothing to stop
  RunControl run("tray", [] {});
  run.expectSwap(exe);
  // Abandoning the swap means the later replacement is not noticed.
  run.abandonSwap();
  testing::writeText(dir / "agent.new", "new");
  std::filesystem::rename(dir / "agent.new", exe);
  EXPECT_FALSE(run.swapped());
  EXPECT_FALSE(run.stoppingForUpdate());
}

}  // namespace
}  // namespace bw::subscriber
