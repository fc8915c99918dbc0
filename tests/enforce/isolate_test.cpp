#include "enforce/isolate.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bw::enforce {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotHere = "host isolation is only supported on Windows";
constexpr const char* kIsolated = "host isolated (fleet control channel preserved; auto-release armed)";
constexpr const char* kBase = "https://fleet.example.com:8443/api/v1";

// The firewall as the hooks see it: isolating replaces its policy.
struct FakeNetwork {
  bool isolateOK = true;
  bool unIsolateOK = true;
  bool reachable = true;
  std::string policy = "policy-before";
  std::map<std::string, std::vector<std::string>> dns = {{"fleet.example.com", {"192.0.2.10", "2001:db8::10"}}};
  std::vector<std::vector<std::string>> isolations;
  std::vector<std::string> exePaths;
  std::vector<std::string> restores;
  std::vector<std::pair<std::string, int>> probes;
  std::vector<std::string> lookups;
  // The platform's re-application at start: none, or its answer.
  std::optional<bool> reapplyOK;
  std::vector<IsolationState> reapplied;
  // A probe that tells this host's failures apart: none, or what it finds.
  std::optional<Contact> contact;
  // A release outside the agent: none, or whether arming succeeds. Every
  // step is recorded in order with the isolations and restores
  // ("arm <deadline>", "isolate", "restore", "disarm <deadline>").
  std::optional<bool> armOK;
  std::vector<std::string> steps;

  IsolatorHooks hooks() {
    IsolatorHooks h = IsolatorHooks{
        .isolate =
            [this](const std::string& exe, const std::vector<std::string>& addresses) {
              isolations.push_back(addresses);
              exePaths.push_back(exe);
              steps.emplace_back("isolate");
              if (!isolateOK) {
                return Result{.OK = false, .Action = "host-isolate", .PID = 0, .ExePath = {}, .Message = "wfp: denied"};
              }
              policy = "policy-isolating";
              return Result{.OK = true, .Action = "host-isolate", .PID = 0, .ExePath = {}, .Message = "applied"};
            },
        .unIsolate =
            [this](const std::string& prior) {
              restores.push_back(prior);
              steps.emplace_back("restore");
              if (!unIsolateOK) {
                return Result{.OK = false, .Action = "un-isolate", .PID = 0, .ExePath = {}, .Message = "wfp: busy"};
              }
              policy = prior;
              return Result{.OK = true, .Action = "un-isolate", .PID = 0, .ExePath = {}, .Message = "restored"};
            },
        .resolve = [this](const std::string& host) -> bw::Result<std::vector<std::string>> {
          lookups.push_back(host);
          const auto found = dns.find(host);
          if (found == dns.end()) {
            return bw::fail("lookup " + host + ": no such host");
          }
          return found->second;
        },
        .probe =
            [this](const std::string& host, int port) {
              probes.emplace_back(host, port);
              return reachable;
            },
        .priorPolicy = [this] { return policy; },
        .executable = [] { return std::string("/opt/brackenwatch/brackenwatch-agent"); },
        .settle = {},
        .reapply = {},
        .contact = {},
        .armRelease = {},
        .disarmRelease = {},
    };
    if (contact) {
      h.contact = [this](const std::string& host, int port) {
        probes.emplace_back(host, port);
        return *contact;
      };
    }
    if (armOK) {
      h.armRelease = [this](SysTime deadline) {
        steps.push_back("arm " + formatRFC3339(deadline));
        return Result{.OK = *armOK, .Action = "host-isolate", .PID = 0, .ExePath = {},
                      .Message = *armOK ? "armed" : "host isolation failed: release timer: no bus"};
      };
      h.disarmRelease = [this](SysTime deadline) -> bw::Result<void> {
        steps.push_back("disarm " + formatRFC3339(deadline));
        return {};
      };
    }
    if (reapplyOK) {
      h.reapply = [this](const IsolationState& state) {
        reapplied.push_back(state);
        return Result{.OK = *reapplyOK, .Action = "host-isolate", .PID = 0, .ExePath = {},
                      .Message = *reapplyOK ? "applied" : "nftables: no such file"};
      };
    }
    return h;
  }
};

class IsolatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  Isolator make(std::filesystem::path path = {}) {
    return Isolator(IsolatorSettings{.statePath = path.empty() ? statePath : path,
                                     .clock = &clock,
                                     .absoluteMax = kAbsoluteMax,
                                     .lostGrace = kLostGrace,
                                     .hooks = net.hooks()});
  }

  IsolationState stored() {
    auto decoded = decodeIsolationState(testing::readText(statePath));
    EXPECT_TRUE(decoded.has_value()) << testing::readText(statePath);
    return decoded.value_or(IsolationState{});
  }

  // Runs `step` and returns what it logged.
  template <class Step>
  std::string logged(Step step) {
    ::testing::internal::CaptureStdout();
    step();
    return ::testing::internal::GetCapturedStdout();
  }

  testing::TempDir dir;
  std::filesystem::path statePath = dir / "isolation.json";
  FakeClock clock;  // 2026-01-01T00:00:00Z
  const SysTime t0 = clock.now();
  FakeNetwork net;
  // An isolation an hour old with an hour to run.
  const IsolationState inForce{.Isolated = true,
                               .Since = t0 - 1h,
                               .AutoReleaseAt = t0 + 1h,
                               .FleetHost = "fleet.example.com",
                               .PriorPolicy = "policy-before"};
};

TEST_F(IsolatorTest, IsolateWritesTheStateThenAppliesIt) {
  Isolator isolator = make();
  Result result;
  const std::string log = logged([&] { result = isolator.Isolate(kBase); });
  EXPECT_EQ(result, (Result{.OK = true, .Action = "host-isolate", .PID = 0, .ExePath = {}, .Message = kIsolated}));
  const IsolationState expected{.Isolated = true,
                                .Since = t0,
                                .AutoReleaseAt = t0 + 2h,
                                .FleetHost = "fleet.example.com",
                                .PriorPolicy = "policy-before"};
  EXPECT_EQ(isolator.state(), expected);
  EXPECT_EQ(stored(), expected);
  EXPECT_TRUE(isolator.IsIsolated());
  struct stat st {};
  ASSERT_EQ(::stat(statePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_FALSE(std::filesystem::exists(dir / "isolation.json.tmp"));
  EXPECT_EQ(net.isolations, (std::vector<std::vector<std::string>>{{"192.0.2.10", "2001:db8::10"}}));
  EXPECT_EQ(net.exePaths, std::vector<std::string>{"/opt/brackenwatch/brackenwatch-agent"});
  EXPECT_NE(log.find(" INFO  host-isolate applied (control host fleet.example.com kept reachable; auto-release at "
                     "2026-01-01T02:00:00Z)\n"),
            std::string::npos)
      << log;
}

TEST_F(IsolatorTest, RefusalsBeforeAnyNetworkChange) {
  net.dns["unresolvable.example"] = {};
  const struct {
    std::string base;
    std::string message;
  } cases[] = {
      {"", "refused: no fleet control URL to preserve (would risk stranding the node)"},
      {"fleet.example.com", "refused: no fleet control URL to preserve (would risk stranding the node)"},
      {"https:///api", "refused: no fleet control URL to preserve (would risk stranding the node)"},
      {"https://fleet.example.com:https/", "refused: no fleet control URL to preserve (would risk stranding the node)"},
      {"https://nowhere.example/api",
       "refused: cannot resolve fleet control host nowhere.example right now (would risk stranding the node)"},
      {"https://unresolvable.example",
       "refused: cannot resolve fleet control host unresolvable.example right now (would risk stranding the node)"},
  };
  Isolator isolator = make();
  for (const auto& c : cases) {
    const Result result = isolator.Isolate(c.base);
    EXPECT_EQ(result, (Result{.OK = false, .Action = "host-isolate", .PID = 0, .ExePath = {}, .Message = c.message}))
        << c.base;
  }
  EXPECT_FALSE(std::filesystem::exists(statePath));
  EXPECT_TRUE(net.isolations.empty());
  EXPECT_EQ(net.lookups, (std::vector<std::string>{"nowhere.example", "unresolvable.example"}));
}

TEST_F(IsolatorTest, HookGetsTheFirstSixteenAddresses) {
  std::vector<std::string> many;
  for (int i = 1; i <= 20; ++i) {
    many.push_back("192.0.2." + std::to_string(i));
  }
  net.dns["fleet.example.com"] = many;
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate(kBase).OK);
  ASSERT_EQ(net.isolations.size(), 1U);
  EXPECT_EQ(net.isolations[0], std::vector<std::string>(many.begin(), many.begin() + 16));
}

TEST_F(IsolatorTest, UnwritableStateRefusesWithoutTouchingTheNetwork) {
  testing::writeText(dir / "config", "a file where the configuration folder should be");
  Isolator isolator = make(dir / "config" / "isolation.json");
  const Result result = isolator.Isolate(kBase);
  EXPECT_FALSE(result.OK);
  EXPECT_EQ(result.Message, "refused: cannot persist dead-man state (open " +
                                (dir / "config" / "isolation.json.tmp").string() + ": not a directory)");
  EXPECT_TRUE(net.isolations.empty());
  EXPECT_EQ(isolator.state(), IsolationState{});
}

TEST_F(IsolatorTest, FailedHookLeavesNothingArmed) {
  net.isolateOK = false;
  Isolator isolator = make();
  EXPECT_EQ(isolator.Isolate(kBase).Message, "wfp: denied");
  EXPECT_EQ(isolator.state(), IsolationState{});
  EXPECT_EQ(stored(), IsolationState{});
}

TEST_F(IsolatorTest, ReIsolationKeepsThePriorPolicyAndTheDeadline) {
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate(kBase).OK);
  const IsolationState first = isolator.state();
  clock.advance(30min);
  net.dns["fleet2.example.com"] = {"192.0.2.20"};
  ASSERT_TRUE(isolator.Isolate("https://fleet2.example.com").OK);
  IsolationState expected = first;
  expected.FleetHost = "fleet2.example.com";
  EXPECT_EQ(isolator.state(), expected);
  EXPECT_EQ(stored(), expected);
  // The release restores the network as it was before the first isolation.
  ASSERT_TRUE(isolator.UnIsolate().OK);
  EXPECT_EQ(net.restores, std::vector<std::string>{"policy-before"});
  EXPECT_EQ(net.policy, "policy-before");
  EXPECT_EQ(stored(), IsolationState{});
}

TEST_F(IsolatorTest, FailedReIsolationKeepsTheRunningIsolation) {
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate(kBase).OK);
  const IsolationState armed = isolator.state();
  clock.advance(10min);
  net.isolateOK = false;
  EXPECT_EQ(isolator.Isolate(kBase).Message, "wfp: denied");
  EXPECT_EQ(isolator.state(), armed);
  EXPECT_EQ(stored(), armed);

  // A state that can no longer be written: refused, the isolation still armed.
  net.isolateOK = true;
  std::filesystem::remove(statePath);
  std::filesystem::create_directory(statePath);
  const Result refused = isolator.Isolate(kBase);
  EXPECT_TRUE(refused.Message.starts_with("refused: cannot persist dead-man state (")) << refused.Message;
  EXPECT_EQ(isolator.state(), armed);
  EXPECT_EQ(net.isolations.size(), 2U);
}

TEST_F(IsolatorTest, UnIsolate) {
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate(kBase).OK);
  net.unIsolateOK = false;
  Result result;
  std::string log = logged([&] { result = isolator.UnIsolate(); });
  EXPECT_EQ(result.Message, "wfp: busy");
  EXPECT_NE(log.find(" ERROR host un-isolate failed (wfp: busy) — keeping dead-man armed to retry\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(isolator.IsIsolated());
  EXPECT_TRUE(stored().Isolated);

  net.unIsolateOK = true;
  log = logged([&] { result = isolator.UnIsolate(); });
  EXPECT_EQ(result, (Result{.OK = true,
                            .Action = "un-isolate",
                            .PID = 0,
                            .ExePath = {},
                            .Message = "host un-isolated (network restored)"}));
  EXPECT_NE(log.find(" INFO  host un-isolated (network restored)\n"), std::string::npos) << log;
  EXPECT_EQ(stored(), IsolationState{});
  EXPECT_EQ(net.restores, (std::vector<std::string>{"policy-before", "policy-before"}));
}

TEST_F(IsolatorTest, RecoverAtStart) {
  IsolationState passed = inForce;
  passed.AutoReleaseAt = t0 - 1ns;
  IsolationState noDeadline = inForce;
  noDeadline.AutoReleaseAt.reset();
  const std::string unreadable = "ERROR host-isolate: unreadable isolation state on boot — un-isolating to be safe\n";
  const std::string downtime = "INFO  host-isolate: auto-release deadline passed during downtime — un-isolating\n";
  const struct {
    std::string name;
    std::function<void(const std::filesystem::path&)> prepare;
    bool released;
    std::string line;
    IsolationState after;
  } cases[] = {
      {"missing", [](const auto&) {}, false, "", {}},
      {"empty", [](const auto& p) { testing::writeText(p, ""); }, true, unreadable, {}},
      {"not JSON", [](const auto& p) { testing::writeText(p, "{\"isolated\": tru"); }, true, unreadable, {}},
      {"not an object", [](const auto& p) { testing::writeText(p, "[true]"); }, true, unreadable, {}},
      {"null", [](const auto& p) { testing::writeText(p, "null"); }, true, unreadable, {}},
      {"wrong type", [](const auto& p) { testing::writeText(p, R"({"isolated": "yes"})"); }, true, unreadable, {}},
      {"bad time", [](const auto& p) { testing::writeText(p, R"({"isolated": true, "since": "yesterday"})"); }, true,
       unreadable, {}},
      {"time out of range",
       [](const auto& p) { testing::writeText(p, R"({"isolated": true, "autoReleaseAt": "3000-01-01T00:00:00Z"})"); },
       true, unreadable, {}},
      {"too large", [](const auto& p) { testing::writeText(p, std::string(kMaxStateBytes + 1, ' ')); }, true,
       unreadable, {}},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, true, unreadable, {}},
      {"a link loop", [](const auto& p) { std::filesystem::create_symlink(p, p); }, true, unreadable, {}},
      {"not isolated", [](const auto& p) { testing::writeText(p, encodeIsolationState({})); }, false, "", {}},
      {"deadline ahead", [&](const auto& p) { testing::writeText(p, encodeIsolationState(inForce)); }, false, "",
       inForce},
      {"no deadline", [&](const auto& p) { testing::writeText(p, encodeIsolationState(noDeadline)); }, false, "",
       noDeadline},
      {"deadline passed", [&](const auto& p) { testing::writeText(p, encodeIsolationState(passed)); }, true, downtime,
       {}},
  };
  for (const auto& c : cases) {
    testing::TempDir folder;
    const auto path = folder / "isolation.json";
    c.prepare(path);
    net.restores.clear();
    Isolator isolator = make(path);
    const std::string log = logged([&] { isolator.recover(); });
    EXPECT_EQ(!net.restores.empty(), c.released) << c.name;
    if (c.released) {
      EXPECT_EQ(net.restores.size(), 1U) << c.name;
    }
    if (c.line.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
    }
    EXPECT_EQ(isolator.state(), c.after) << c.name;
  }
}

// Where the platform's isolation does not survive a reboot, recovery puts
// back one the state still holds; when that fails the state is not left
// claiming an isolation the host does not have.
TEST_F(IsolatorTest, RecoverAppliesAnIsolationInForceAgain) {
  IsolationState passed = inForce;
  passed.AutoReleaseAt = t0;
  const struct {
    std::string name;
    IsolationState stored;
    bool reapplyOK;
    std::size_t reapplied;
    bool released;
    std::string line;
  } cases[] = {
      {"applied again", inForce, true, 1, false, ""},
      {"cannot be applied again", inForce, false, 1, true,
       "ERROR host-isolate: isolation could not be applied again at start (nftables: no such file) — un-isolating\n"},
      {"deadline passed", passed, true, 0, true, "auto-release deadline passed during downtime"},
      {"not isolated", IsolationState{}, true, 0, false, ""},
  };
  for (const auto& c : cases) {
    testing::TempDir folder;
    const auto path = folder / "isolation.json";
    testing::writeText(path, encodeIsolationState(c.stored));
    net.restores.clear();
    net.reapplied.clear();
    net.reapplyOK = c.reapplyOK;
    Isolator isolator = make(path);
    const std::string log = logged([&] { isolator.recover(); });
    ASSERT_EQ(net.reapplied.size(), c.reapplied) << c.name;
    if (c.reapplied > 0) {
      EXPECT_EQ(net.reapplied.front(), c.stored) << c.name;
    }
    EXPECT_EQ(net.restores.size(), c.released ? 1U : 0U) << c.name;
    EXPECT_EQ(isolator.IsIsolated(), c.stored.Isolated && !c.released) << c.name;
    if (c.line.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
    }
    if (c.released) {
      EXPECT_EQ(decodeIsolationState(testing::readText(path)).value_or(inForce), IsolationState{}) << c.name;
    }
  }
}

TEST_F(IsolatorTest, AbsoluteDeadline) {
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate(kBase).OK);
  clock.advance(2h - 1ns);
  isolator.tick();
  EXPECT_TRUE(net.restores.empty());
  EXPECT_EQ(net.probes, (std::vector<std::pair<std::string, int>>{{"fleet.example.com", 443}}));
  clock.advance(1ns);
  const std::string log = logged([&] { isolator.tick(); });
  EXPECT_EQ(net.restores, std::vector<std::string>{"policy-before"});
  EXPECT_NE(log.find(" INFO  host-isolate: absolute auto-release reached — un-isolating\n"), std::string::npos);
  EXPECT_FALSE(isolator.IsIsolated());
  isolator.tick();  // nothing left to supervise
  EXPECT_EQ(net.restores.size(), 1U);
  EXPECT_EQ(net.probes.size(), 1U);
}

TEST_F(IsolatorTest, LostContactGraceStartsOverAfterASuccess) {
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate(kBase).OK);
  const auto minute = [&](bool reachable) {
    net.reachable = reachable;
    clock.advance(60s);
    return logged([&] { isolator.tick(); });
  };
  // Failing for 19 minutes, one success, then failing again.
  for (int i = 0; i < 20; ++i) {
    minute(false);  // first failure at minute 1, the twentieth at minute 20 (19 minutes on)
  }
  minute(true);
  for (int i = 0; i < 20; ++i) {
    minute(false);
  }
  EXPECT_TRUE(net.restores.empty());
  EXPECT_TRUE(isolator.IsIsolated());
  // Twenty minutes after the first failure of the new outage.
  const std::string log = minute(false);
  EXPECT_EQ(net.restores, std::vector<std::string>{"policy-before"});
  EXPECT_NE(log.find(" ERROR host-isolate: fleet control channel unreachable for 20m0s while isolated — self-healing "
                     "(un-isolate)\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(isolator.IsIsolated());
}

// A probe that could not try (this host out of descriptors or local ports)
// neither starts nor ends an outage: a user who exhausts them cannot have
// the host released.
TEST_F(IsolatorTest, AnUnknownContactNeitherStartsNorEndsAnOutage) {
  net.contact = Contact::Unknown;
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate(kBase).OK);
  const auto minutes = [&](int count, Contact found) {
    net.contact = found;
    std::string log;
    for (int i = 0; i < count; ++i) {
      clock.advance(60s);
      log += logged([&] { isolator.tick(); });
    }
    return log;
  };
  EXPECT_EQ(minutes(30, Contact::Unknown), "");
  EXPECT_TRUE(isolator.IsIsolated()) << "unknown for 30 minutes is no outage";
  // An outage that began stays begun through unknown ticks, and ends only
  // by a reached probe.
  EXPECT_EQ(minutes(1, Contact::Lost), "");
  EXPECT_EQ(minutes(25, Contact::Unknown), "");
  EXPECT_TRUE(isolator.IsIsolated());
  EXPECT_EQ(minutes(1, Contact::Reachable), "");
  EXPECT_EQ(minutes(20, Contact::Lost), "");
  EXPECT_TRUE(isolator.IsIsolated());
  EXPECT_NE(minutes(1, Contact::Lost).find("fleet control channel unreachable for 20m0s"), std::string::npos);
  EXPECT_FALSE(isolator.IsIsolated());
  EXPECT_EQ(net.probes.size(), 78U) << "the richer probe is asked instead of the boolean one";
}

// The release outside the agent is armed with the deadline before the
// network is touched, cleared after the network is restored, and armed
// again at start for an isolation in force; when it cannot be armed,
// nothing is isolated.
TEST_F(IsolatorTest, TheReleaseOutsideTheAgentIsArmedBeforeAndClearedAfter) {
  net.armOK = true;
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate(kBase).OK);
  ASSERT_TRUE(isolator.Isolate(kBase).OK) << "isolated again: the same deadline";
  ASSERT_TRUE(isolator.UnIsolate().OK);
  EXPECT_EQ(net.steps, (std::vector<std::string>{"arm 2026-01-01T02:00:00Z", "isolate", "arm 2026-01-01T02:00:00Z",
                                                 "isolate", "restore", "disarm 2026-01-01T02:00:00Z"}));

  net.steps.clear();
  net.isolateOK = false;
  EXPECT_FALSE(isolator.Isolate(kBase).OK);
  EXPECT_EQ(net.steps, (std::vector<std::string>{"arm 2026-01-01T02:00:00Z", "isolate", "disarm 2026-01-01T02:00:00Z"}))
      << "a failed isolation leaves nothing armed";

  net.steps.clear();
  net.isolateOK = true;
  net.armOK = false;
  const Result refused = isolator.Isolate(kBase);
  EXPECT_EQ(refused.Message, "host isolation failed: release timer: no bus");
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(net.steps, std::vector<std::string>{"arm 2026-01-01T02:00:00Z"}) << "the network is not touched";
  EXPECT_FALSE(isolator.IsIsolated());
  EXPECT_EQ(stored(), IsolationState{});

  // At start: armed again for an isolation in force; one that cannot be
  // armed is lifted.
  for (const bool armed : {true, false}) {
    net.steps.clear();
    net.armOK = armed;
    testing::writeText(statePath, encodeIsolationState(inForce));
    Isolator started = make();
    const std::string log = logged([&] { started.recover(); });
    EXPECT_EQ(started.IsIsolated(), armed);
    EXPECT_EQ(net.steps.front(), "arm 2026-01-01T01:00:00Z");
    if (!armed) {
      EXPECT_NE(log.find("ERROR host-isolate: isolation could not be applied again at start (host isolation failed: "
                         "release timer: no bus) — un-isolating\n"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(IsolatorTest, WallClockStepsDoNotStretchTheGrace) {
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate(kBase).OK);
  net.reachable = false;
  clock.advance(60s);
  isolator.tick();
  clock.setWall(clock.now() - 1h);  // the outage is measured on the monotonic clock
  clock.advance(20min);
  isolator.tick();
  EXPECT_EQ(net.restores.size(), 1U);
}

// A wall clock set back a day, during the isolation or before a restart
// that recovers it, cannot keep the host isolated past two hours of real
// time; set forward, it releases at once.
TEST_F(IsolatorTest, WallClockStepsDoNotStretchTheIsolation) {
  struct Case {
    const char* name;
    bool restart;                     // a new isolator recovers the stored state after the step
    std::chrono::nanoseconds step;    // of the wall clock, right after isolating
    std::chrono::nanoseconds holds;   // real time the isolation still holds after the step
  };
  const std::vector<Case> cases = {
      {"set back a day", false, -24h, 2h},
      {"set back a day, then a restart", true, -24h, 2h},
      {"set forward a day", false, 24h, 0ns},
      {"set back an hour, then a restart", true, -1h, 2h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    const auto path = folder / "isolation.json";
    net.restores.clear();
    std::unique_ptr<Isolator> isolator(new Isolator(make(path)));
    ASSERT_TRUE(isolator->Isolate(kBase).OK);
    clock.setWall(clock.now() + c.step);
    if (c.restart) {
      isolator.reset(new Isolator(make(path)));
      isolator->recover();
    }
    if (c.holds > 0ns) {
      clock.advance(c.holds - 1s);
      isolator->tick();
      EXPECT_TRUE(net.restores.empty()) << "released early";
      clock.advance(1s);
    }
    logged([&] { isolator->tick(); });
    EXPECT_EQ(net.restores.size(), 1U) << "not released after two hours of real time";
    EXPECT_FALSE(isolator->IsIsolated());
  }
}

TEST_F(IsolatorTest, FailingReleaseIsRetriedEveryTick) {
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate(kBase).OK);
  net.unIsolateOK = false;
  clock.advance(2h);
  for (int i = 0; i < 3; ++i) {
    logged([&] { isolator.tick(); });
    clock.advance(60s);
  }
  EXPECT_EQ(net.restores.size(), 3U);
  EXPECT_TRUE(isolator.IsIsolated());
  net.unIsolateOK = true;
  logged([&] { isolator.tick(); });
  EXPECT_FALSE(isolator.IsIsolated());
}

TEST_F(IsolatorTest, Ipv6ControlHostIsProbedOnPort443) {
  net.dns["2001:db8::1"] = {"2001:db8::1"};
  Isolator isolator = make();
  ASSERT_TRUE(isolator.Isolate("https://[2001:db8::1]:8443/api").OK);
  clock.advance(60s);
  isolator.tick();
  EXPECT_EQ(net.probes, (std::vector<std::pair<std::string, int>>{{"2001:db8::1", 443}}));
}

TEST_F(IsolatorTest, RunRecoversThenTicksEveryMinute) {
  const IsolationState armed{.Isolated = true,
                             .Since = t0 - 119min,
                             .AutoReleaseAt = t0 + 1min + 30s,
                             .FleetHost = "fleet.example.com",
                             .PriorPolicy = "policy-before"};
  testing::writeText(statePath, encodeIsolationState(armed));
  Isolator isolator = make();
  Context ctx;
  ::testing::internal::CaptureStdout();
  std::thread loop([&] { isolator.Run(ctx); });
  const auto nextWait = [&](int ticks) {
    for (int i = 0; i < 5000 && (clock.waiters() == 0 || static_cast<int>(net.probes.size() + net.restores.size()) < ticks); ++i) {
      std::this_thread::sleep_for(1ms);
    }
  };
  nextWait(0);
  EXPECT_TRUE(net.probes.empty()) << "the first tick comes a minute after start";
  clock.advance(60s);
  nextWait(1);
  EXPECT_EQ(net.probes.size(), 1U);
  EXPECT_TRUE(net.restores.empty());
  clock.advance(60s);
  nextWait(2);
  EXPECT_EQ(net.restores.size(), 1U);
  ctx.cancel();
  loop.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(isolator.IsIsolated());
}

TEST_F(IsolatorTest, ThisPlatformRefusesBothWays) {
  IsolatorHooks hooks = platformIsolatorHooks();
  hooks.resolve = net.hooks().resolve;  // no name service in tests
  Isolator isolator(IsolatorSettings{.statePath = statePath, .clock = &clock, .hooks = hooks});
  EXPECT_EQ(isolator.Isolate(kBase),
            (Result{.OK = false, .Action = "host-isolate", .PID = 0, .ExePath = {}, .Message = kNotHere}));
  EXPECT_EQ(stored(), IsolationState{});
  Result result;
  const std::string log = logged([&] { result = isolator.UnIsolate(); });
  EXPECT_EQ(result, (Result{.OK = false, .Action = "un-isolate", .PID = 0, .ExePath = {}, .Message = kNotHere}));
  EXPECT_NE(log.find("host un-isolate failed (host isolation is only supported on Windows) — keeping dead-man armed"),
            std::string::npos);
  EXPECT_EQ(platformIsolatorHooks().priorPolicy(), "");
  EXPECT_FALSE(platformIsolatorHooks().executable().empty());
}

TEST(IsolationStateFile, EncodingAndDecoding) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const IsolationState state{.Isolated = true,
                             .Since = SysTime(std::chrono::seconds(1'767'225'600)) + 500ms,
                             .AutoReleaseAt = SysTime(std::chrono::seconds(1'767'232'800)) + 500ms,
                             .FleetHost = "fleet.example.com",
                             .PriorPolicy = "<rules & more>"};
  const std::string text = encodeIsolationState(state);
  EXPECT_EQ(text, R"({
  "isolated": true,
  "since": "2026-01-01T00:00:00.5Z",
  "autoReleaseAt": "2026-01-01T02:00:00.5Z",
  "fleetHost": "fleet.example.com",
  "priorPolicy": "\u003crules \u0026 more\u003e"
})");
  EXPECT_EQ(decodeIsolationState(text).value(), state);
  EXPECT_EQ(encodeIsolationState({}), R"({
  "isolated": false,
  "since": "0001-01-01T00:00:00Z",
  "autoReleaseAt": "0001-01-01T00:00:00Z",
  "fleetHost": "",
  "priorPolicy": ""
})");
  EXPECT_EQ(decodeIsolationState(encodeIsolationState({})).value(), IsolationState{});
  EXPECT_EQ(decodeIsolationState(R"({"isolated": true, "since": "2026-01-01T01:00:00+01:00", "extra": 1})")->Since,
            SysTime(std::chrono::seconds(1'767'225'600)));
  EXPECT_EQ(decodeIsolationState("{}").value(), IsolationState{});
}

TEST(HostOf, UrlsToHosts) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://fleet.example.com/api", "fleet.example.com"},
      {"https://fleet.example.com:8443/api", "fleet.example.com"},
      {"https://fleet.example.com:", "fleet.example.com"},
      {"https://user:secret@fleet.example.com:8443", "fleet.example.com"},
      {"https://[2001:db8::1]:443/api", "2001:db8::1"},
      {"https://[2001:db8::1]/", "2001:db8::1"},
      {"https://192.0.2.7?x=1", "192.0.2.7"},
      {"https://fleet.example.com#part", "fleet.example.com"},
      {"//fleet.example.com/api", "fleet.example.com"},
      {"", ""},
      {"fleet.example.com", ""},
      {"fleet.example.com:443", ""},
      {"https:///api", ""},
      {"https://fleet.example.com:https", ""},
      {"https://[2001:db8::1", ""},
      {"https://[2001:db8::1]x/", ""},
      {"https://fleet example.com/", ""},
      {"mailto:ops@example.com", ""},
  };
  for (const auto& [url, host] : cases) {
    EXPECT_EQ(hostOf(url), host) << url;
  }
}

// A listener on a free loopback port, or -1 when the family is unavailable.
int listenOn(int family, int& port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return fd;
}

TEST(DialProbe, LoopbackOnly) {
  int port = 0;
  const int fd = listenOn(AF_INET, port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(dialProbe("127.0.0.1", port));
  EXPECT_TRUE(dialProbe("localhost", port) || !resolveHost("localhost").has_value());
  ::close(fd);
  EXPECT_FALSE(dialProbe("127.0.0.1", port, 500ms));  // closed again
  EXPECT_FALSE(dialProbe("", port));
  int port6 = 0;
  if (const int fd6 = listenOn(AF_INET6, port6); fd6 >= 0) {
    EXPECT_TRUE(dialProbe("::1", port6));
    ::close(fd6);
  }
}

// What the probe found, from a child with `limit` descriptors.
Contact contactWithin(const std::string& host, int port, rlim_t limit) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit low{.rlim_cur = limit, .rlim_max = limit};
    ::setrlimit(RLIMIT_NOFILE, &low);
    ::_exit(static_cast<int>(dialContact(host, port, 500ms)));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<Contact>(WEXITSTATUS(status));
}

// A refused or silent fleet is lost; a host out of descriptors knows
// nothing of the fleet.
TEST(DialContact, ThisHostsOwnFailuresAreUnknown) {
  int port = 0;
  const int fd = listenOn(AF_INET, port);
  ASSERT_GE(fd, 0);
  const rlim_t plenty = 1024;
  EXPECT_EQ(contactWithin("127.0.0.1", port, plenty), Contact::Reachable);
  EXPECT_EQ(contactWithin("127.0.0.1", port, 0), Contact::Unknown) << "EMFILE";
  EXPECT_FALSE(dialProbe("", port));
  EXPECT_EQ(dialContact("", port), Contact::Lost);
  ::close(fd);
  EXPECT_EQ(contactWithin("127.0.0.1", port, plenty), Contact::Lost) << "refused";
}

TEST(ResolveHost, AddressLiterals) {
  EXPECT_EQ(resolveHost("127.0.0.1").value(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(resolveHost("::1").value(), std::vector<std::string>{"::1"});
}

}  // namespace
}  // namespace bw::enforce
