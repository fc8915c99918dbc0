// Native response of the real agent binary (the test build, whose command
// anchor is the RFC 8032 test-1 key) against the stand-in fleet: signed
// process actions on children of this test, and host isolation with the
// agent inside a network namespace of its own ("ip netns exec"), the fleet
// in a peer namespace at 192.0.2.1. Needs root for the namespaces; each case
// says why when it skips.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "../command/signer.h"
#include "collect/reader.h"
#include "command/target.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "enforce/block_linux.h"
#include "enforce/isolate_linux.h"
#include "support/agent.h"
#include "support/fleet_server.h"
#include "support/https_client.h"
#include "support/netns.h"
#include "support/scope_manager.h"
#include "support/dbus_daemon.h"
#include "support/temp_dir.h"
#include "support/test_build.h"

namespace bw::testing {
namespace {

using namespace std::chrono_literals;
using command::testing::anchorPair;
using command::testing::signedBy;

constexpr const char* kPending = "/api/bwk/agents/connections/pending";
constexpr const char* kResult = "/api/bwk/agents/process-action-result";
constexpr int kFleetPort = 8443;
constexpr int kOtherPort = 9000;

std::string config(const std::string& base) {
  json::Map subscriber = {{"enrolled", true}, {"apiBaseUrl", base}, {"agentGuid", "agent-e2e"},
                          {"heartbeatSeconds", 3600}};
  return json::compact(
      json::Map{{"subscriber", subscriber}, {"platform", json::Map{{"nativeResponse", true}}}});
}

// A directive signed by the anchor, aimed at `pid` with the creation time
// `startMs`.
nlohmann::json signedJson(std::string id, std::uint64_t counter, std::string action, std::int64_t pid = 0,
                          std::int64_t startMs = 0) {
  const auto expiry = std::chrono::system_clock::now() + 1h;
  auto d = signedBy(anchorPair(), command::SignedDirective{.DirectiveID = std::move(id),
                                                           .TargetAgentGUID = "agent-e2e",
                                                           .EnrollEpoch = 1,
                                                           .Counter = counter,
                                                           .Nonce = "n",
                                                           .IssuedAt = "2026-01-01T00:00:00Z",
                                                           .Expiry = formatRFC3339(expiry),
                                                           .Action = std::move(action),
                                                           .Args = {},
                                                           .Target = {.PID = pid,
                                                                      .StartTimeUnixMs = startMs,
                                                                      .ImageSha256 = {},
                                                                      .Name = "worker"},
                                                           .Sig = {}});
  return {{"directiveId", d.DirectiveID}, {"targetAgentGuid", d.TargetAgentGUID},
          {"enrollEpoch", d.EnrollEpoch}, {"counter", d.Counter},
          {"nonce", d.Nonce},             {"issuedAt", d.IssuedAt},
          {"expiry", d.Expiry},           {"action", d.Action},
          {"targetIdentity", {{"pid", pid}, {"startTimeUnixMs", startMs}, {"imageSha256", ""}, {"name", "worker"}}},
          {"sig", d.Sig}};
}

std::vector<std::string> reports(const FleetServer& fleet) {
  std::vector<std::string> out;
  for (const auto& request : fleet.requests(kResult)) {
    const auto body = request.json();
    const std::string id = body.contains("id") ? body["id"].get<std::string>() : body["directiveId"].get<std::string>();
    out.push_back(id + " " + (body["ok"].get<bool>() ? "true" : "false") + " " + body["message"].get<std::string>());
  }
  return out;
}

bool reported(const FleetServer& fleet, const std::string& line, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : reports(fleet)) {
      if (r == line) {
        return true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::int64_t createdMs(pid_t pid) { return command::ResolveTarget(collect::Reader{}, pid).CreatedMs; }

TEST(NativeResponseE2E, ProcessWordsMustBeSignedAndSignedOnesAct) {
  TempDir dir;
  FleetServer fleet(dir.path());
  Child victim("/bin/sleep", {"60"});
  Child other("/bin/sleep", {"60"});
  const nlohmann::json document = {
      {"checkIntervalSec", 1},
      {"processActions",
       {{{"id", "u-suspend"}, {"pid", victim.pid()}, {"action", "suspend"}, {"name", "sleep"}},
        {{"id", "u-kill"}, {"pid", victim.pid()}, {"action", "kill"}, {"name", "sleep"}}}},
      {"signedActions",
       {signedJson("s-moved", 1, "kill", other.pid(), createdMs(other.pid()) + 1),
        signedJson("s-init", 2, "suspend", 1, createdMs(1)),
        signedJson("s-kill", 3, "kill", victim.pid(), createdMs(victim.pid()))}},
  };
  fleet.script("GET", kPending, {{.body = document.dump()}, {.body = R"({"checkIntervalSec": 1})"}});
  ProcessOptions options;
  options.env["SSL_CERT_FILE"] = fleet.caFile();
  options.env["HTTPS_PROXY"] = std::nullopt;
  options.env["https_proxy"] = std::nullopt;
  RunningAgent agent(config(fleet.base()), options);
  ASSERT_TRUE(reported(fleet, "s-kill true process killed")) << ::testing::PrintToString(reports(fleet));
  EXPECT_EQ(reports(fleet), (std::vector<std::string>{
                                "u-suspend false COMMAND_UNSIGNED",
                                "u-kill false COMMAND_UNSIGNED",
                                "s-moved false COMMAND_TARGET_MISMATCH",
                                "s-init false COMMAND_FLOOR_PROTECTED",
                                "s-kill true process killed",
                            }));
  EXPECT_EQ(victim.wait(5s).signal, SIGKILL);
  EXPECT_EQ(::kill(other.pid(), 0), 0) << "the moved target is left alone";
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

class NativeIsolationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net.ready()) {
      GTEST_SKIP() << net.why();
    }
    if (!enforce::Nftables::open()) {
      GTEST_SKIP() << "libnftables.so.1 is not installed";
    }
    echo = std::make_unique<EchoPeer>(net.peer(), std::vector<int>{kOtherPort});
    ASSERT_TRUE(echo->listening());
    const int listening = inNamespace(net.peer(), [] { return listenOn(kFleetAddress, kFleetPort); });
    ASSERT_GE(listening, 0);
    fleet = std::make_unique<FleetServer>(dir.path(), FleetServer::Options{.socket = listening,
                                                                           .altNames = "IP:192.0.2.1"});
    for (int i = 0; i < 100 && !reach(kOtherAddress, kOtherPort); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  bool reach(const char* ip, int port) {
    return inNamespace(net.agent(), [&] { return reachable(ip, port); });
  }
  ProcessOptions agentOptions() {
    ProcessOptions options;
    options.env["SSL_CERT_FILE"] = fleet->caFile();
    options.env["HTTPS_PROXY"] = std::nullopt;
    options.env["https_proxy"] = std::nullopt;
    // In the agent's own mount namespace, /run is a fresh one: the host's
    // systemd and its bus stay out of reach (a timer made there would
    // outlive the test), unless a case gives the agent a manager of its own.
    options.launcher = {"/usr/sbin/ip", "netns", "exec", net.agent(), "/bin/sh", "-c",
                        agentMounts + " && exec \"$@\"", "sh"};
    for (const auto& [name, value] : agentEnv) {
      options.env[name] = value;
    }
    return options;
  }
  // The same for a start of the agent again on `agent`'s folder.
  ProcessOptions restartOptions(const RunningAgent& agent) {
    ProcessOptions options = agentOptions();
    options.env["BW_DATA_DIR"] = agent.dir().path().string();
    options.env["BW_TEST_ANY_PORT"] = "1";
    return options;
  }
  // An agent that the fleet has isolated once, then killed (as a crash or a
  // power cut would), its isolation still in force.
  void isolateAndKill(std::unique_ptr<RunningAgent>& agent) {
    fleet->respond("GET", kPending, [this](const FleetRequest&) {
      nlohmann::json doc = {{"checkIntervalSec", 1}};
      if (phase.load() == 1) {
        doc["signedActions"] = {signedJson("iso", 1, "host-isolate")};
      }
      return FleetReply{.body = doc.dump()};
    });
    agent = std::make_unique<RunningAgent>(config("https://192.0.2.1:8443"), agentOptions());
    ASSERT_TRUE(fleet->waitFor(kPending, 1));
    phase = 1;
    ASSERT_TRUE(reported(*fleet, "iso true host isolated (fleet control channel preserved; auto-release armed)"))
        << ::testing::PrintToString(reports(*fleet)) << agent->child().out();
    phase = 2;
    afterIsolation();
    agent->child().signal(SIGKILL);
    agent->child().wait(5s);
  }

  NetnsPair net;
  TempDir dir;
  std::unique_ptr<EchoPeer> echo;
  std::unique_ptr<FleetServer> fleet;
  std::atomic<int> phase{0};
  // Checks made while the first agent runs isolated.
  std::function<void()> afterIsolation = [] {};
  // Run in the agent's mount namespace before it starts, and its
  // environment.
  std::string agentMounts = "mount -t tmpfs none /run";
  std::map<std::string, std::string> agentEnv;
};

TEST_F(NativeIsolationE2E, SignedIsolateKeepsTheFleetUnIsolateAndARestartPastTheDeadlineRelease) {
  // What the fleet sends: nothing, an isolation, nothing, a release,
  // nothing, an isolation again.
  fleet->respond("GET", kPending, [&](const FleetRequest&) {
    nlohmann::json doc = {{"checkIntervalSec", 1}};
    switch (phase.load()) {
      case 1: doc["signedActions"] = {signedJson("iso", 1, "host-isolate")}; break;
      case 3: doc["signedActions"] = {signedJson("un", 2, "un-isolate")}; break;
      case 5: doc["signedActions"] = {signedJson("iso2", 3, "host-isolate")}; break;
      default: break;
    }
    return FleetReply{.body = doc.dump()};
  });
  auto agent = std::make_unique<RunningAgent>(config("https://192.0.2.1:8443"), agentOptions());
  ASSERT_TRUE(fleet->waitFor(kPending, 1));
  const int open = inNamespace(net.agent(), [] { return connectWithin(kOtherAddress, kOtherPort); });
  ASSERT_GE(open, 0);
  ASSERT_TRUE(echoes(open));

  phase = 1;
  ASSERT_TRUE(reported(*fleet, "iso true host isolated (fleet control channel preserved; auto-release armed)"))
      << ::testing::PrintToString(reports(*fleet)) << agent->child().out();
  phase = 2;
  EXPECT_TRUE(reach(kFleetAddress, kFleetPort));
  EXPECT_FALSE(reach(kOtherAddress, kOtherPort));
  EXPECT_FALSE(echoes(open)) << "a connection open before isolation stops";
  const int polls = fleet->count(kPending);
  EXPECT_TRUE(fleet->waitFor(kPending, polls + 2)) << "the agent keeps reaching the fleet";

  phase = 3;
  ASSERT_TRUE(reported(*fleet, "un true host un-isolated (network restored)"));
  phase = 4;
  EXPECT_TRUE(reach(kOtherAddress, kOtherPort));

  // Isolated again, then killed: the table stays until a start past the
  // deadline lifts it.
  phase = 5;
  ASSERT_TRUE(reported(*fleet, "iso2 true host isolated (fleet control channel preserved; auto-release armed)"));
  phase = 6;
  agent->child().signal(SIGKILL);
  agent->child().wait(5s);
  EXPECT_FALSE(reach(kOtherAddress, kOtherPort));
  const auto statePath = agent->dir() / "isolation.json";
  auto state = json::parse(readText(statePath)).value();
  ASSERT_EQ(state["isolated"], true);
  state["autoReleaseAt"] = "2000-01-01T00:00:00Z";
  writeText(statePath, json::file(state));

  Child restarted(testAgentBinary(), {"run"}, restartOptions(*agent));
  EXPECT_TRUE(restarted.waitForOutput("INFO  host un-isolated (network restored)", 20s)) << restarted.out();
  EXPECT_TRUE(reach(kOtherAddress, kOtherPort));
  restarted.signal(SIGTERM);
  EXPECT_EQ(restarted.wait(20s).exitStatus, 0);
  ::close(open);
}

// A reboot clears nftables: the agent killed while isolated, the table
// removed by hand, and a start before the deadline isolates the host again.
TEST_F(NativeIsolationE2E, AStartAfterARebootWithIsolationInForceIsolatesAgain) {
  std::unique_ptr<RunningAgent> agent;
  ASSERT_NO_FATAL_FAILURE(isolateAndKill(agent));
  inNamespace(net.agent(), [] { return enforce::removeLeftoverIsolationTable().value_or(false); });
  ASSERT_TRUE(reach(kOtherAddress, kOtherPort)) << "the table is gone, as after a reboot";

  Child restarted(testAgentBinary(), {"run"}, restartOptions(*agent));
  EXPECT_TRUE(restarted.waitForOutput(
      "INFO  host-isolate: isolation applied again at start (control host 192.0.2.1 kept reachable)", 20s))
      << restarted.out();
  EXPECT_FALSE(reach(kOtherAddress, kOtherPort));
  EXPECT_TRUE(reach(kFleetAddress, kFleetPort));
  const int polls = fleet->count(kPending);
  EXPECT_TRUE(fleet->waitFor(kPending, polls + 2)) << "the restarted agent reaches the fleet";
  auto state = json::parse(readText(agent->dir() / "isolation.json")).value();
  EXPECT_EQ(state["isolated"], true);
  restarted.signal(SIGTERM);
  EXPECT_EQ(restarted.wait(20s).exitStatus, 0);
  inNamespace(net.agent(), [] { return enforce::removeLeftoverIsolationTable().value_or(false); });
}

// The system service with the native-response drop-in runs as root in its
// own group: the table lets that group through, and no other root process.
// An isolation made before the switch of account is loaded again for the
// new one at the next start.
TEST_F(NativeIsolationE2E, AsRootInAGroupOfItsOwnOnlyTheAgentReachesTheFleet) {
  afterIsolation = [this] {
    EXPECT_TRUE(reach(kFleetAddress, kFleetPort)) << "root's processes pass while the agent runs as root";
  };
  std::unique_ptr<RunningAgent> agent;
  ASSERT_NO_FATAL_FAILURE(isolateAndKill(agent));

  ProcessOptions options = restartOptions(*agent);
  options.launcher.insert(options.launcher.end(), {"/usr/bin/setpriv", "--regid=65534", "--clear-groups"});
  Child restarted(testAgentBinary(), {"run"}, options);
  EXPECT_TRUE(restarted.waitForOutput(
      "INFO  host-isolate: isolation applied again at start (control host 192.0.2.1 kept reachable)", 20s))
      << restarted.out();
  const int polls = fleet->count(kPending);
  EXPECT_TRUE(fleet->waitFor(kPending, polls + 2)) << "the agent in its group reaches the fleet";
  EXPECT_FALSE(reach(kFleetAddress, kFleetPort)) << "another root process does not";
  EXPECT_FALSE(reach(kOtherAddress, kOtherPort));
  restarted.signal(SIGTERM);
  EXPECT_EQ(restarted.wait(20s).exitStatus, 0);
  inNamespace(net.agent(), [] { return enforce::removeLeftoverIsolationTable().value_or(false); });
}

// Where systemd runs, the deadline is also armed outside the agent: a
// transient timer (with its service) asked of the manager over the system
// bus, which removes the table at the absolute deadline even while the agent
// is stopped or cannot start; un-isolating clears it.
TEST_F(NativeIsolationE2E, TheDeadlineIsArmedWithSystemdAndClearedOnUnIsolate) {
  if (!std::filesystem::exists("/usr/sbin/nft")) {
    GTEST_SKIP() << "nft is not installed (the timer's service runs it)";
  }
  PrivateBus bus(PrivateBus::Kind::System);
  if (!bus.running()) {
    GTEST_SKIP() << bus.why();
  }
  ScopeManager manager(bus.address(), "/nonexistent", "unused");
  ASSERT_TRUE(manager.ready());
  agentMounts += " && mkdir -p /run/systemd/system";
  agentEnv["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  fleet->respond("GET", kPending, [&](const FleetRequest&) {
    nlohmann::json doc = {{"checkIntervalSec", 1}};
    switch (phase.load()) {
      case 1: doc["signedActions"] = {signedJson("iso", 1, "host-isolate")}; break;
      case 3: doc["signedActions"] = {signedJson("un", 2, "un-isolate")}; break;
      default: break;
    }
    return FleetReply{.body = doc.dump()};
  });
  RunningAgent agent(config("https://192.0.2.1:8443"), agentOptions());
  ASSERT_TRUE(fleet->waitFor(kPending, 1));
  EXPECT_TRUE(manager.timers().empty());

  phase = 1;
  ASSERT_TRUE(reported(*fleet, "iso true host isolated (fleet control channel preserved; auto-release armed)"))
      << ::testing::PrintToString(reports(*fleet)) << agent.child().out();
  phase = 2;
  const auto state = json::parse(readText(agent.dir() / "isolation.json")).value();
  const SysTime deadline = parseRFC3339(state["autoReleaseAt"].get<std::string>()).value();
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline).time_since_epoch().count();
  const std::string unit = "bw-isolation-release-" + std::to_string(seconds);
  std::string calendar = formatRFC3339(std::chrono::ceil<std::chrono::seconds>(deadline));
  calendar[10] = ' ';
  calendar.back() = ' ';
  calendar += "UTC";
  EXPECT_EQ(manager.timers(), (std::map<std::string, std::string>{{unit + ".timer", calendar}}));
  EXPECT_EQ(manager.calls(),
            std::vector<std::string>{"StartTransientUnit " + unit + ".timer fail Description=Release of the host "
                                     "isolation at " + calendar + " TimersCalendar=OnCalendar:" + calendar +
                                     " AccuracyUSec=1000000 RemainAfterElapse=false + " + unit +
                                     ".service Description=Release of the host isolation at " + calendar +
                                     " Type=oneshot CollectMode=inactive-or-failed ExecStart=/usr/sbin/nft [nft] "
                                     "[add table inet brackenwatch_isolation; delete table inet "
                                     "brackenwatch_isolation]"});
  EXPECT_FALSE(reach(kOtherAddress, kOtherPort));

  phase = 3;
  ASSERT_TRUE(reported(*fleet, "un true host un-isolated (network restored)"));
  phase = 4;
  EXPECT_TRUE(manager.timers().empty()) << ::testing::PrintToString(manager.calls());
  const auto calls = manager.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "StopUnit " + unit + ".timer replace");
  EXPECT_TRUE(reach(kOtherAddress, kOtherPort));
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

// ---- Network blocks ------------------------------------------------------------------

// Where the host mounts cgroup v2 (the whole hierarchy), or "".
std::string hostCgroupMount() {
  const std::string mounts = readText("/proc/self/mounts");
  std::size_t at = 0;
  while (at < mounts.size()) {
    const std::size_t end = mounts.find('\n', at);
    const std::string line = mounts.substr(at, end - at);
    at = end == std::string::npos ? mounts.size() : end + 1;
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    if (first != std::string::npos && second != std::string::npos &&
        line.compare(second + 1, 8, "cgroup2 ") == 0) {
      return line.substr(first + 1, second - first - 1);
    }
  }
  return {};
}

std::size_t count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

// The agent and the clients in the agent's network namespace; the agent sees
// cgroup v2 at /sys/fs/cgroup (its own mount namespace) and, like every
// process of the test, lives in a cgroup subtree this test made and removes.
class NativeBlockE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net.ready()) {
      GTEST_SKIP() << net.why();
    }
    if (!enforce::Nftables::open()) {
      GTEST_SKIP() << "libnftables.so.1 is not installed";
    }
    const std::string mount = hostCgroupMount();
    if (mount.empty()) {
      GTEST_SKIP() << "no cgroup v2 hierarchy is mounted";
    }
    name = "bwblock-" + std::to_string(::getpid());
    cgroup = std::filesystem::path(mount) / name;
    std::error_code error;
    if (!std::filesystem::create_directory(cgroup, error)) {
      GTEST_SKIP() << "the kernel refused a cgroup of the test's own: " << error.message();
    }
    echo = std::make_unique<EchoPeer>(net.peer(), std::vector<int>{kOtherPort});
    ASSERT_TRUE(echo->listening());
    for (int i = 0; i < 100 && !inNamespace(net.agent(), [] { return reachable(kOtherAddress, kOtherPort); }); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    program = dir / "netclient";
    std::filesystem::copy_file(BW_NET_CLIENT, program);
    // An interpreter is a packaged file, known by its identity: in the
    // agent's mount namespace this copy takes perl's place.
    interpreter = dir / "python3";
    std::filesystem::copy_file(BW_NET_CLIENT, interpreter);
    agentMounts += " && mount --bind " + interpreter.string() + " /usr/bin/perl";
  }
  void TearDown() override {
    clients.clear();
    agent.reset();
    if (!cgroup.empty()) {
      // The deepest folders first; each is empty once its processes have
      // ended.
      for (int i = 0; i < 50; ++i) {
        std::vector<std::filesystem::path> folders;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(cgroup, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
          if (it->is_directory()) {
            folders.push_back(it->path());
          }
        }
        std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.string() > b.string(); });
        for (const auto& folder : folders) {
          ::rmdir(folder.c_str());
        }
        if (::rmdir(cgroup.c_str()) == 0 || errno == ENOENT) {
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  // Runs through a shell that first joins the test's cgroup (or `into`).
  std::vector<std::string> launcher(const std::string& inside, std::filesystem::path into = {}) {
    if (into.empty()) {
      into = cgroup;
    }
    return {"/bin/sh", "-c",
            "echo $$ > " + (into / "cgroup.procs").string() + " && exec /usr/sbin/ip netns exec " + net.agent() +
                " " + inside + " \"$@\"",
            "sh"};
  }
  void startAgent() {
    ProcessOptions options;
    options.launcher = launcher("/bin/sh -c '" + agentMounts + " && exec " + agentAs + "\"$@\"' sh", agentInto);
    testing::writeText(agentDir / "config.json", R"({"token": "s3cret", "platform": {"nativeResponse": true}})");
    options.env["BW_DATA_DIR"] = agentDir.path().string();
    options.env["BW_TEST_ANY_PORT"] = "1";
    for (const auto& [name, value] : agentEnv) {
      options.env[name] = value;
    }
    agent = std::make_unique<Child>(testAgentBinary(), std::vector<std::string>{"run"}, options);
    ASSERT_TRUE(agent->waitForOutput("INFO  listening on https://127.0.0.1:", 20s)) << agent->out();
    const std::string out = agent->out();
    const std::string marker = "INFO  listening on https://127.0.0.1:";
    port = std::atoi(out.c_str() + out.rfind(marker) + marker.size());
  }
  void stopAgent() {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(20s).exitStatus, 0);
  }
  Child& client(const std::filesystem::path& exe, const std::filesystem::path& into = {}) {
    ProcessOptions options;
    options.launcher = launcher("", into);
    clients.push_back(std::make_unique<Child>(exe.string(), std::vector<std::string>{kOtherAddress, "9000"}, options));
    Child& c = *clients.back();
    EXPECT_TRUE(c.waitForOutput("connected", 5s)) << c.out();
    return c;
  }
  // A process action through the local API, from inside the namespace.
  nlohmann::json act(const std::string& action, pid_t pid) {
    HttpsRequest request;
    request.method = "POST";
    request.url = "https://localhost:" + std::to_string(port) + "/v1/processes/action";
    request.headers = {"Content-Type: application/json", "Authorization: Bearer s3cret"};
    request.body = R"({"pid": )" + std::to_string(pid) + R"(, "action": ")" + action + R"("})";
    request.sendBody = true;
    request.caFile = (agentDir / "certs/bw-local-ca.pem").string();
    const HttpsAnswer answer = inNamespace(net.agent(), [&] { return fetch(request); });
    auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json{{"body", answer.body}, {"status", answer.status}} : parsed;
  }
  std::string cgroupOfPid(pid_t pid) {
    return enforce::parseCgroupV2(readText("/proc/" + std::to_string(pid) + "/cgroup")).value_or("?");
  }
  // Gives a cgroup to a user, as systemd delegates one (the folder and the
  // files that move processes and threads).
  static void delegate(const std::filesystem::path& folder, uid_t user) {
    for (const char* file : {"", "cgroup.procs", "cgroup.threads", "cgroup.subtree_control"}) {
      ASSERT_EQ(::chown((folder / file).c_str(), user, user), 0) << folder / file;
    }
  }
  // A client run with more words (net_client's "fork", "sockets").
  Child& clientWith(const std::filesystem::path& exe, const std::string& more, const std::filesystem::path& into = {},
                    const std::string& as = "") {
    ProcessOptions options;
    options.launcher = launcher(as, into);
    clients.push_back(
        std::make_unique<Child>(exe.string(), std::vector<std::string>{kOtherAddress, "9000", more}, options));
    Child& c = *clients.back();
    EXPECT_TRUE(c.waitForOutput("connected", 5s)) << c.out();
    return c;
  }
  bool tablePresent() {
    return inNamespace(net.agent(), [] {
      auto nft = enforce::Nftables::open();
      return nft && (*nft)->run("list table inet brackenwatch_block").has_value();
    });
  }

  NetnsPair net;
  TempDir dir;
  TempDir agentDir;
  std::string name;
  std::filesystem::path cgroup;
  std::filesystem::path program;
  std::filesystem::path interpreter;
  std::unique_ptr<EchoPeer> echo;
  std::unique_ptr<Child> agent;
  std::vector<std::unique_ptr<Child>> clients;
  int port = 0;
  // Run in the agent's mount namespace before it starts.
  std::string agentMounts = "mount -t cgroup2 none /sys/fs/cgroup";
  // Words the agent is run through there (its account and capabilities).
  std::string agentAs;
  // The cgroup the agent runs in (the test's own when empty).
  std::filesystem::path agentInto;
  std::map<std::string, std::string> agentEnv;
};

TEST_F(NativeBlockE2E, AProgramIsCutNowAndLaterUntilUnblockedAndARestartAppliesItAgain) {
  startAgent();
  Child& first = client(program);
  const auto blocked = act("block-network", first.pid());
  ASSERT_EQ(blocked["ok"], true) << blocked.dump();
  EXPECT_NE(blocked["message"].get<std::string>().find("processes started from it later"), std::string::npos);
  EXPECT_EQ(blocked["exePath"], program.string());
  EXPECT_TRUE(first.waitForOutput("cut", 5s)) << "its open connection is closed: " << first.out();
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("refused\n"); })) << first.out();

  // Started later from the same program: cut from the start.
  ProcessOptions options;
  options.launcher = launcher("");
  clients.push_back(std::make_unique<Child>(program.string(), std::vector<std::string>{kOtherAddress, "9000"}, options));
  Child& later = *clients.back();
  EXPECT_TRUE(eventually([&] { return later.out().ends_with("refused\n"); })) << later.out();

  // The hook's own record, 0600.
  const auto record = agentDir / "data" / "network-blocks.json";
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::readText(record).find(program.string()), std::string::npos);

  const auto lifted = act("unblock-network", first.pid());
  ASSERT_EQ(lifted["ok"], true) << lifted.dump();
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("connected\n") && later.out().ends_with("connected\n"); }))
      << first.out() << later.out();
  EXPECT_FALSE(tablePresent());

  // Blocked again; the agent stops and the block table goes (as at a
  // reboot), and history.db is damaged meanwhile; the next start sets the
  // database aside and applies the recorded block again all the same.
  ASSERT_EQ(act("block-network", first.pid())["ok"], true);
  ASSERT_TRUE(eventually([&] { return first.out().ends_with("refused\n"); }));
  stopAgent();
  inNamespace(net.agent(), [] { return enforce::removeLeftoverTable(enforce::kBlockTable).value_or(false); });
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("connected\n"); })) << first.out();
  testing::writeText(agentDir / "data" / "history.db", std::string(8192, 'x'));
  startAgent();
  EXPECT_TRUE(agent->waitForOutput("history.db is damaged", 5s)) << agent->out();
  EXPECT_TRUE(agent->waitForOutput("INFO  network-block: 1 recorded block(s) applied again", 5s)) << agent->out();
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("refused\n"); })) << first.out();
  stopAgent();
  inNamespace(net.agent(), [] { return enforce::removeLeftoverTable(enforce::kBlockTable).value_or(false); });
}

// A later process is caught while it execs the program, when its old image
// may still be that of its starter: here one with a protected name (as a
// service manager's child is). The program it becomes is what counts.
TEST_F(NativeBlockE2E, ALaterProcessStartedByAProtectedProgramIsCaught) {
  const auto starter = dir / "sshd";
  std::filesystem::copy_file("/usr/bin/env", starter);
  startAgent();
  Child& first = client(program);
  ASSERT_EQ(act("block-network", first.pid())["ok"], true);
  for (int i = 0; i < 5; ++i) {
    ProcessOptions options;
    options.launcher = launcher("");
    clients.push_back(std::make_unique<Child>(
        starter.string(), std::vector<std::string>{program.string(), kOtherAddress, "9000"}, options));
    Child& later = *clients.back();
    // (It may connect in the moment before it is placed; that connection is
    // cut when it is.)
    EXPECT_TRUE(eventually([&] { return later.out().ends_with("refused\n"); })) << later.out();
  }
  stopAgent();
  inNamespace(net.agent(), [] { return enforce::removeLeftoverTable(enforce::kBlockTable).value_or(false); });
}

TEST_F(NativeBlockE2E, AnInterpreterIsBlockedOnlyForTheTargetsTree) {
  startAgent();
  Child& target = client(interpreter);
  Child& other = client(interpreter);
  const auto blocked = act("block-network", target.pid());
  ASSERT_EQ(blocked["ok"], true) << blocked.dump();
  EXPECT_EQ(blocked["message"], "network blocked for this process and its descendants only (" + interpreter.string() +
                                    " is a shell or interpreter)");
  EXPECT_TRUE(target.waitForOutput("cut", 5s)) << target.out();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(other.out(), "cut"), 0u) << "another process of the same interpreter keeps its network";
  Child& later = client(interpreter);
  EXPECT_EQ(count(later.out(), "refused"), 0u);
  // The agent's own executable is never blocked.
  EXPECT_EQ(act("block-network", agent->pid())["message"], "refused: protected/critical process");
  ASSERT_EQ(act("unblock-network", target.pid())["ok"], true);
  EXPECT_TRUE(eventually([&] { return target.out().ends_with("connected\n"); })) << target.out();
  stopAgent();
}

// A user's program named like an interpreter is an ordinary program: all
// its processes are blocked, later ones too.
TEST_F(NativeBlockE2E, AProgramNamedLikeAnInterpreterIsBlockedWithItsLaterProcesses) {
  const auto named = dir / "bin" / "python3";
  std::filesystem::create_directories(named.parent_path());
  std::filesystem::copy_file(BW_NET_CLIENT, named);
  startAgent();
  Child& first = client(named);
  const auto blocked = act("block-network", first.pid());
  ASSERT_EQ(blocked["ok"], true) << blocked.dump();
  EXPECT_EQ(blocked["message"], "network blocked for " + named.string() +
                                    " (1 running process(es), and processes started from it later)");
  ProcessOptions options;
  options.launcher = launcher("");
  clients.push_back(std::make_unique<Child>(named.string(), std::vector<std::string>{kOtherAddress, "9000"}, options));
  Child& later = *clients.back();
  EXPECT_TRUE(eventually([&] { return later.out().ends_with("refused\n"); })) << later.out();
  stopAgent();
  inNamespace(net.agent(), [] { return enforce::removeLeftoverTable(enforce::kBlockTable).value_or(false); });
}

// Later processes are caught by the blocked file itself, whatever its name:
// one whose real name ends in " (deleted)", one renamed after the block, and
// one deleted while a process still runs it (started again through that
// process). Each is still caught after another block (the marks are made
// again) and after a restart.
TEST_F(NativeBlockE2E, LaterProcessesAreCaughtByTheFileWhateverItsName) {
  enum class After { Kept, Renamed, Deleted };
  const struct {
    const char* what;
    const char* name;
    After after;
  } cases[] = {
      {"a name ending in \" (deleted)\"", "netclient (deleted)", After::Kept},
      {"renamed after the block", "netclient", After::Renamed},
      {"deleted while it runs", "netclient", After::Deleted},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dir / ("case-" + std::to_string(++round));
    std::filesystem::create_directories(folder);
    const auto file = folder / c.name;
    const auto other = folder / "other";
    std::filesystem::copy_file(BW_NET_CLIENT, file);
    std::filesystem::copy_file(BW_NET_CLIENT, other);
    startAgent();
    Child& first = client(file);
    const auto blocked = act("block-network", first.pid());
    ASSERT_EQ(blocked["ok"], true) << blocked.dump();
    EXPECT_EQ(blocked["exePath"], file.string());
    std::string runs = file.string();
    if (c.after == After::Renamed) {
      runs = (folder / "moved").string();
      std::filesystem::rename(file, runs);
    } else if (c.after == After::Deleted) {
      std::filesystem::remove(file);
      runs = "/proc/" + std::to_string(first.pid()) + "/exe";
    }
    const auto later = [&] {
      ProcessOptions options;
      options.launcher = launcher("");
      clients.push_back(std::make_unique<Child>(runs, std::vector<std::string>{kOtherAddress, "9000"}, options));
      Child& process = *clients.back();
      return eventually([&] { return process.out().ends_with("refused\n"); });
    };
    EXPECT_TRUE(later()) << "after the block";
    Child& second = client(other);
    ASSERT_EQ(act("block-network", second.pid())["ok"], true);
    EXPECT_TRUE(later()) << "after another block";
    stopAgent();
    inNamespace(net.agent(), [] { return enforce::removeLeftoverTable(enforce::kBlockTable).value_or(false); });
    startAgent();
    EXPECT_TRUE(agent->waitForOutput("INFO  network-block: 2 recorded block(s) applied again", 5s)) << agent->out();
    EXPECT_TRUE(later()) << "after a restart";
    EXPECT_EQ(act("unblock-network", first.pid())["ok"], true);
    EXPECT_EQ(act("unblock-network", second.pid())["ok"], true);
    stopAgent();
    inNamespace(net.agent(), [] { return enforce::removeLeftoverTable(enforce::kBlockTable).value_or(false); });
    clients.clear();
  }
}

// An agent run as root from a user's session (sudo in a terminal) sits in
// a cgroup delegated to that user, who may move processes anywhere below
// it, out of a block's cgroup too: such a block would not hold, so it is
// refused, and nothing changes.
TEST_F(NativeBlockE2E, ABlockInACgroupAUserCouldMoveProcessesOutOfIsRefused) {
  agentInto = cgroup / "session";
  std::filesystem::create_directory(agentInto);
  delegate(agentInto, 65534);
  startAgent();
  Child& first = client(program);
  const auto blocked = act("block-network", first.pid());
  EXPECT_EQ(blocked["ok"], false) << blocked.dump();
  EXPECT_EQ(blocked["message"], "network blocking failed: cgroup /" + name +
                                    "/session belongs to uid 65534, who could move the processes out of it");
  EXPECT_EQ(cgroupOfPid(first.pid()), name);
  EXPECT_FALSE(tablePresent());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(first.out(), "cut"), 0U) << first.out();
  stopAgent();
}

// Raw and ping sockets opened before the block keep the cgroup they were
// made in, as every socket does, and the kernel cannot close them (no
// sock_diag handler reaches a ping socket; a raw one's only gets an error):
// the answer names them.
TEST_F(NativeBlockE2E, RawAndPingSocketsOpenedBeforeTheBlockAreNamedAsNotCut) {
  ASSERT_TRUE(inNamespace(net.agent(), [] {
    writeText("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
    return readText("/proc/sys/net/ipv4/ping_group_range").starts_with("0");
  }));
  startAgent();
  Child& first = clientWith(program, "sockets");
  ASSERT_TRUE(first.out().starts_with("sockets ")) << first.out();
  const auto blocked = act("block-network", first.pid());
  ASSERT_EQ(blocked["ok"], true) << blocked.dump();
  EXPECT_EQ(blocked["message"], "network blocked for " + program.string() +
                                    " (1 running process(es), and processes started from it later); not cut: 1 raw "
                                    "and 1 ping socket(s) opened before the block stay open (the kernel cannot close "
                                    "them)");
  EXPECT_TRUE(first.waitForOutput("cut", 5s)) << "its TCP connection is closed all the same: " << first.out();
  ASSERT_EQ(act("unblock-network", first.pid())["ok"], true);
  stopAgent();
}

// Where systemd manages the cgroups (the agent sees /run/systemd/system, in
// its own mount namespace), the processes are placed by the stand-in
// manager on a private system bus, in a transient scope below the test's
// cgroup, and handed back to their unit on unblock.
class NativeScopeE2E : public NativeBlockE2E {
 protected:
  void SetUp() override {
    NativeBlockE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    bus = std::make_unique<PrivateBus>(PrivateBus::Kind::System);
    if (!bus->running()) {
      GTEST_SKIP() << bus->why();
    }
    manager = std::make_unique<ScopeManager>(bus->address(), hostCgroupMount(), name);
    ASSERT_TRUE(manager->ready());
    // Delegated, as a user manager or a container manager is: systemd moves
    // processes back into it.
    service = manager->addUnit("client.service", "system.slice", true);
    agentMounts += " && mount -t tmpfs none /run && mkdir -p /run/systemd/system";
    agentEnv["DBUS_SYSTEM_BUS_ADDRESS"] = bus->address();
  }
  void TearDown() override {
    clients.clear();
    agent.reset();
    manager.reset();
    NativeBlockE2E::TearDown();
  }
  std::vector<std::string> callsNamed(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& c : manager->calls()) {
      if (c.starts_with(method + " ")) {
        out.push_back(c);
      }
    }
    return out;
  }

  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<ScopeManager> manager;
  std::filesystem::path service;
};

TEST_F(NativeScopeE2E, SystemdPlacesTheProcessesInAScopeAndHandsThemBackOnUnblock) {
  startAgent();
  Child& first = client(program, service);
  const std::string home = manager->cgroupOf("client.service");
  ASSERT_EQ(cgroupOfPid(first.pid()), home);
  const auto blocked = act("block-network", first.pid());
  ASSERT_EQ(blocked["ok"], true) << blocked.dump() << agent->out();
  EXPECT_EQ(blocked["message"], "network blocked for " + program.string() +
                                    " (1 running process(es), and processes started from it later)");

  // One transient scope, made by the manager for the process, in its unit's
  // slice; the process is in it and cut.
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  const std::string scope = "bw-block-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-" +
                            std::to_string(first.pid()) + ".scope";
  const auto started = callsNamed("StartTransientUnit");
  ASSERT_EQ(started.size(), 1U) << ::testing::PrintToString(manager->calls());
  EXPECT_EQ(started[0], "StartTransientUnit " + scope + " fail PIDs=" + std::to_string(first.pid()) +
                            " Slice=system.slice Description=Network block of a program (device " +
                            std::to_string(st.st_dev) + ", inode " + std::to_string(st.st_ino) +
                            ") CollectMode=inactive-or-failed Delegate=true PartOf=client.service");
  EXPECT_EQ(cgroupOfPid(first.pid()), name + "/system.slice/" + scope);
  EXPECT_TRUE(first.waitForOutput("cut", 5s)) << first.out();
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("refused\n"); })) << first.out();

  // Started later from the same program, in the same unit: added to the
  // scope by the manager.
  ProcessOptions options;
  options.launcher = launcher("", service);
  clients.push_back(std::make_unique<Child>(program.string(), std::vector<std::string>{kOtherAddress, "9000"}, options));
  Child& later = *clients.back();
  EXPECT_TRUE(eventually([&] { return later.out().ends_with("refused\n"); })) << later.out();
  EXPECT_EQ(cgroupOfPid(later.pid()), name + "/system.slice/" + scope);
  EXPECT_EQ(callsNamed("AttachProcessesToUnit"),
            std::vector<std::string>{"AttachProcessesToUnit " + scope + "  " + std::to_string(later.pid())});
  EXPECT_NE(readText(agentDir / "data" / "network-blocks.json").find("\"scope\":\"" + scope + "\""),
            std::string::npos);

  // A restart (the scope lives on with its processes) applies the block
  // again without a new scope.
  stopAgent();
  inNamespace(net.agent(), [] { return enforce::removeLeftoverTable(enforce::kBlockTable).value_or(false); });
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("connected\n"); })) << first.out();
  startAgent();
  EXPECT_TRUE(agent->waitForOutput("INFO  network-block: 1 recorded block(s) applied again", 5s)) << agent->out();
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("refused\n"); })) << first.out();
  EXPECT_EQ(callsNamed("StartTransientUnit").size(), 1U);

  // Unblocked: both go back to their unit through the manager, and the
  // emptied scope goes.
  const auto lifted = act("unblock-network", first.pid());
  ASSERT_EQ(lifted["ok"], true) << lifted.dump();
  EXPECT_EQ(cgroupOfPid(first.pid()), home);
  EXPECT_EQ(cgroupOfPid(later.pid()), home);
  const auto back = callsNamed("AttachProcessesToUnit");
  ASSERT_FALSE(back.empty());
  EXPECT_TRUE(back.back().starts_with("AttachProcessesToUnit client.service  ")) << back.back();
  EXPECT_EQ(manager->cgroupOf(scope), "");
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("connected\n") && later.out().ends_with("connected\n"); }))
      << first.out() << later.out();
  EXPECT_FALSE(tablePresent());
  stopAgent();
}

// A unit that is not delegated (most services): systemd takes no process
// back into it, so after an unblock its processes stay in the block's
// scope, which no rule matches any more and which is part of their unit.
TEST_F(NativeScopeE2E, ProcessesOfAUnitThatTakesNoneBackStayInTheScopeWithTheirNetwork) {
  const auto plain = manager->addUnit("plain.service", "system.slice");
  startAgent();
  Child& first = client(program, plain);
  ASSERT_EQ(act("block-network", first.pid())["ok"], true) << agent->out();
  const std::string placed = cgroupOfPid(first.pid());
  ASSERT_TRUE(placed.ends_with(".scope")) << placed;
  const auto started = callsNamed("StartTransientUnit");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_TRUE(started[0].ends_with(" Delegate=true PartOf=plain.service")) << started[0];
  ProcessOptions options;
  options.launcher = launcher("", plain);
  clients.push_back(std::make_unique<Child>(program.string(), std::vector<std::string>{kOtherAddress, "9000"}, options));
  Child& later = *clients.back();
  EXPECT_TRUE(eventually([&] { return later.out().ends_with("refused\n"); })) << later.out();
  EXPECT_EQ(cgroupOfPid(later.pid()), placed) << "a later process joins the (delegated) scope";

  const auto lifted = act("unblock-network", first.pid());
  ASSERT_EQ(lifted["ok"], true) << lifted.dump();
  EXPECT_EQ(cgroupOfPid(first.pid()), placed);
  EXPECT_EQ(cgroupOfPid(later.pid()), placed);
  EXPECT_TRUE(agent->waitForOutput("INFO  network-block: 2 process(es) stay in ", 5s)) << agent->out();
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("connected\n") && later.out().ends_with("connected\n"); }))
      << first.out() << later.out();
  EXPECT_FALSE(tablePresent());
  stopAgent();
}

// A reboot ends the scope; the next start makes a new one for the program's
// running processes.
TEST_F(NativeScopeE2E, AStartAfterARebootPlacesTheProgramInANewScope) {
  startAgent();
  Child& first = client(program, service);
  ASSERT_EQ(act("block-network", first.pid())["ok"], true) << agent->out();
  ASSERT_TRUE(eventually([&] { return first.out().ends_with("refused\n"); })) << first.out();
  const std::string scope = cgroupOfPid(first.pid()).substr(cgroupOfPid(first.pid()).rfind('/') + 1);
  stopAgent();
  inNamespace(net.agent(), [] { return enforce::removeLeftoverTable(enforce::kBlockTable).value_or(false); });
  writeText(service / "cgroup.procs", std::to_string(first.pid()));
  manager->drop(scope);
  ASSERT_EQ(cgroupOfPid(first.pid()), manager->cgroupOf("client.service"));
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("connected\n"); })) << first.out();

  startAgent();
  EXPECT_TRUE(agent->waitForOutput("INFO  network-block: 1 recorded block(s) applied again", 5s)) << agent->out();
  EXPECT_EQ(callsNamed("StartTransientUnit").size(), 2U) << ::testing::PrintToString(manager->calls());
  EXPECT_TRUE(cgroupOfPid(first.pid()).ends_with(".scope")) << cgroupOfPid(first.pid());
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("refused\n"); })) << first.out();
  ASSERT_EQ(act("unblock-network", first.pid())["ok"], true);
  EXPECT_EQ(cgroupOfPid(first.pid()), manager->cgroupOf("client.service"));
  EXPECT_TRUE(eventually([&] { return first.out().ends_with("connected\n"); })) << first.out();
  stopAgent();
}

// Where systemd runs, a daemon is known by the unit systemd reports for it.
// A cgroup named like the daemon's unit, made below a unit that lets its
// processes make cgroups (a delegated one), protects nothing.
TEST_F(NativeScopeE2E, ADaemonIsProtectedByTheUnitSystemdReportsNotByACgroupName) {
  const auto ssh = manager->addUnit("ssh.service", "system.slice");
  const auto lookalike = service / "ssh.service";
  ASSERT_TRUE(std::filesystem::create_directory(lookalike));
  startAgent();
  Child& daemon = client(program, ssh);
  Child& other = client(program, lookalike);
  for (const char* action : {"kill", "suspend", "block-network"}) {
    EXPECT_EQ(act(action, daemon.pid())["message"], "refused: protected/critical process") << action;
  }
  EXPECT_FALSE(callsNamed("GetUnitByPID").empty());
  const auto killed = act("kill", other.pid());
  EXPECT_EQ(killed["ok"], true) << killed.dump();
  EXPECT_EQ(act("kill", daemon.pid())["ok"], false);
  stopAgent();
}

// systemd refusing the scope (here: a unit of that name exists) is answered
// with its reason, and nothing changes.
TEST_F(NativeScopeE2E, ARefusalBySystemdIsAnsweredAndChangesNothing) {
  startAgent();
  Child& first = client(program, service);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  const std::string scope = "bw-block-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-" +
                            std::to_string(first.pid()) + ".scope";
  manager->addUnit(scope, "system.slice");
  const auto blocked = act("block-network", first.pid());
  EXPECT_EQ(blocked["ok"], false);
  EXPECT_EQ(blocked["message"], "network blocking failed: cannot move the process: start " + scope +
                                    ": org.freedesktop.systemd1.UnitExists: Unit " + scope + " already exists.")
      << blocked.dump();
  EXPECT_EQ(cgroupOfPid(first.pid()), manager->cgroupOf("client.service"));
  EXPECT_FALSE(tablePresent());
  EXPECT_EQ(readText(agentDir / "data" / "network-blocks.json"), "");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(first.out(), "refused"), 0U) << first.out();
  stopAgent();
}

TEST_F(NativeScopeE2E, AnInterpretersTreeGetsAScopeOfItsOwn) {
  startAgent();
  Child& target = client(interpreter, service);
  Child& other = client(interpreter, service);
  const auto blocked = act("block-network", target.pid());
  ASSERT_EQ(blocked["ok"], true) << blocked.dump() << agent->out();
  struct stat st {};
  ASSERT_EQ(::stat(interpreter.c_str(), &st), 0);
  const std::string scope = "bw-block-" + std::to_string(st.st_ino) + "-" + std::to_string(target.pid()) + ".scope";
  EXPECT_EQ(cgroupOfPid(target.pid()), name + "/system.slice/" + scope);
  EXPECT_EQ(cgroupOfPid(other.pid()), manager->cgroupOf("client.service"));
  EXPECT_TRUE(target.waitForOutput("cut", 5s)) << target.out();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(other.out(), "cut"), 0u);
  ASSERT_EQ(act("unblock-network", target.pid())["ok"], true);
  EXPECT_EQ(cgroupOfPid(target.pid()), manager->cgroupOf("client.service"));
  EXPECT_TRUE(eventually([&] { return target.out().ends_with("connected\n"); })) << target.out();
  stopAgent();
}

// A user knows a block's scope name (the program's device and inode and
// the target's pid), may make a folder of that name in a subtree delegated
// to it and move the target there first. Only the cgroup systemd reports
// for the scope, once its job has placed the processes, is the block's: the
// rule names it and the process stays cut.
TEST_F(NativeScopeE2E, AFolderNamedLikeTheScopeInADelegatedSubtreeIsNotTakenForIt) {
  manager->delayJobs(300ms);
  startAgent();
  Child& first = client(program, service);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  const std::string scope = "bw-block-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-" +
                            std::to_string(first.pid()) + ".scope";
  const auto decoy = service / scope;
  ASSERT_TRUE(std::filesystem::create_directory(decoy));
  delegate(decoy, 65534);
  writeText(decoy / "cgroup.procs", std::to_string(first.pid()));
  ASSERT_EQ(cgroupOfPid(first.pid()), manager->cgroupOf("client.service") + "/" + scope);

  const auto blocked = act("block-network", first.pid());
  ASSERT_EQ(blocked["ok"], true) << blocked.dump() << agent->out();
  const std::string real = name + "/system.slice/" + scope;
  EXPECT_EQ(cgroupOfPid(first.pid()), real) << "placed when the answer comes";
  const std::string table = inNamespace(net.agent(), [] {
    auto nft = enforce::Nftables::open();
    return nft ? (*nft)->run("list table inet brackenwatch_block").value_or("") : std::string();
  });
  // (nftables shows the path below where this process sees cgroup v2.)
  EXPECT_NE(table.find(real + "\""), std::string::npos) << table;
  EXPECT_EQ(table.find(manager->cgroupOf("client.service") + "/" + scope), std::string::npos) << table;
  ASSERT_TRUE(eventually([&] { return first.out().ends_with("refused\n"); })) << first.out();
  const std::size_t seen = first.out().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(first.out().find("connected", seen), std::string::npos) << "it stays cut: " << first.out();
  stopAgent();
}

// One program's processes in two units, here another user's delegated unit
// and a root service: each unit's get a scope of their own, part of that
// unit only (the user's logout ends none of the others). A process born
// inside a scope goes back with its parent, never into the other user's
// cgroup (that user could freeze or kill it there).
TEST_F(NativeScopeE2E, EachUnitsProcessesGetAScopeOfTheirOwnAndAChildGoesBackWithItsParent) {
  const auto other = manager->addUnit("other.service", "system.slice", true);
  delegate(other, 65534);
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  startAgent();
  // Started first, so that its pid is the lower.
  ProcessOptions asNobody;
  asNobody.launcher = launcher("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups", other);
  clients.push_back(std::make_unique<Child>(program.string(), std::vector<std::string>{kOtherAddress, "9000"}, asNobody));
  Child& theirs = *clients.back();
  ASSERT_TRUE(theirs.waitForOutput("connected", 5s)) << theirs.out();
  Child& ours = clientWith(program, "fork", service);
  ASSERT_LT(theirs.pid(), ours.pid());

  const auto blocked = act("block-network", ours.pid());
  ASSERT_EQ(blocked["ok"], true) << blocked.dump() << agent->out();
  EXPECT_NE(blocked["message"].get<std::string>().find("(2 running process(es)"), std::string::npos) << blocked.dump();
  const auto started = callsNamed("StartTransientUnit");
  EXPECT_EQ(started.size(), 2U) << ::testing::PrintToString(manager->calls());
  if (started.size() == 2) {
    EXPECT_NE(started[0].find(" PIDs=" + std::to_string(ours.pid()) + " "), std::string::npos) << started[0];
    EXPECT_TRUE(started[0].ends_with(" PartOf=client.service")) << started[0];
    EXPECT_NE(started[1].find(" PIDs=" + std::to_string(theirs.pid()) + " "), std::string::npos) << started[1];
    EXPECT_TRUE(started[1].ends_with(" PartOf=other.service")) << started[1];
  }
  EXPECT_NE(cgroupOfPid(ours.pid()), cgroupOfPid(theirs.pid()));

  // Cut, it forks: the child is born inside the scope.
  ASSERT_TRUE(ours.waitForOutput("child ", 5s)) << ours.out();
  const std::string out = ours.out();
  const pid_t child = std::atoi(out.c_str() + out.find("child ") + 6);
  ASSERT_GT(child, 0);
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> reaped(&child, [](const pid_t* p) { ::kill(*p, SIGKILL); });
  EXPECT_EQ(cgroupOfPid(child), cgroupOfPid(ours.pid()));

  ASSERT_EQ(act("unblock-network", ours.pid())["ok"], true);
  EXPECT_EQ(cgroupOfPid(ours.pid()), manager->cgroupOf("client.service"));
  EXPECT_EQ(cgroupOfPid(child), manager->cgroupOf("client.service")) << "back with its parent";
  EXPECT_EQ(cgroupOfPid(theirs.pid()), manager->cgroupOf("other.service"));
  stopAgent();
}

// The capabilities a unit file grants (CapabilityBoundingSet= lines), in
// setpriv's spelling: "+kill,+net_admin,...".
std::string boundingSet(const std::vector<std::filesystem::path>& units) {
  std::string out;
  for (const auto& unit : units) {
    std::istringstream lines(readText(unit));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("CapabilityBoundingSet=")) {
        continue;
      }
      std::istringstream words(line.substr(line.find('=') + 1));
      for (std::string word; words >> word;) {
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        out += (out.empty() ? "+" : ",+") + word.substr(word.starts_with("cap_") ? 4 : 0);
      }
    }
  }
  return out;
}

// The system service with the shipped drop-in: root in the service's group
// (nobody's here), with no capability beyond the unit's and the drop-in's.
// That is enough for systemd to place another user's processes, to catch
// the program's later processes, and to end one of them.
TEST_F(NativeScopeE2E, TheServiceWithTheDropInActsOnAnotherUsersProcesses) {
  const std::filesystem::path deploy = BW_DEPLOY_DIR;
  const std::string dropIn = readText(deploy / "systemd" / "native-response.conf");
  ASSERT_NE(dropIn.find("\nUser=root\n"), std::string::npos) << "the drop-in runs the service as root";
  const std::string caps =
      boundingSet({deploy / "systemd" / "brackenwatch-agent.service", deploy / "systemd" / "native-response.conf"});
  ASSERT_NE(caps.find("+sys_admin"), std::string::npos) << caps;
  agentAs = "/usr/bin/setpriv --regid=65534 --clear-groups --bounding-set=-all," + caps + " ";
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  startAgent();
  const auto asNobody = [&](const std::filesystem::path& exe) -> Child& {
    ProcessOptions options;
    options.launcher = launcher("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups", service);
    clients.push_back(std::make_unique<Child>(exe.string(), std::vector<std::string>{kOtherAddress, "9000"}, options));
    return *clients.back();
  };
  Child& first = asNobody(program);
  ASSERT_TRUE(first.waitForOutput("connected", 5s)) << first.out();
  const auto blocked = act("block-network", first.pid());
  ASSERT_EQ(blocked["ok"], true) << blocked.dump() << agent->out();
  EXPECT_TRUE(cgroupOfPid(first.pid()).ends_with(".scope")) << cgroupOfPid(first.pid());
  EXPECT_TRUE(first.waitForOutput("cut", 5s)) << first.out();
  Child& later = asNobody(program);
  EXPECT_TRUE(eventually([&] { return later.out().ends_with("refused\n"); })) << later.out() << agent->out();
  EXPECT_EQ(agent->out().find("no exec notifications"), std::string::npos) << agent->out();
  ASSERT_EQ(act("unblock-network", first.pid())["ok"], true);
  EXPECT_EQ(cgroupOfPid(first.pid()), manager->cgroupOf("client.service"));
  EXPECT_EQ(act("kill", later.pid())["ok"], true);
  stopAgent();
}

// Without the drop-in's account the service's user is refused by systemd,
// and nothing changes.
TEST_F(NativeScopeE2E, TheServicesOwnUserIsRefusedBySystemd) {
  const std::filesystem::path deploy = BW_DEPLOY_DIR;
  const std::string caps =
      boundingSet({deploy / "systemd" / "brackenwatch-agent.service", deploy / "systemd" / "native-response.conf"});
  agentAs = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=" + caps + " --ambient-caps=" +
            caps + " ";
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(agentDir.path(), std::filesystem::perms(0777));
  startAgent();
  ProcessOptions options;
  options.launcher = launcher("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups", service);
  clients.push_back(std::make_unique<Child>(program.string(), std::vector<std::string>{kOtherAddress, "9000"}, options));
  Child& first = *clients.back();
  ASSERT_TRUE(first.waitForOutput("connected", 5s)) << first.out();
  const auto blocked = act("block-network", first.pid());
  EXPECT_EQ(blocked["ok"], false);
  // (Here the private bus's own policy already refuses the call; systemd
  // would ask for authentication.)
  EXPECT_TRUE(blocked["message"].get<std::string>().starts_with(
      "network blocking failed: cannot move the process: start bw-block-"))
      << blocked.dump();
  EXPECT_EQ(cgroupOfPid(first.pid()), manager->cgroupOf("client.service"));
  EXPECT_FALSE(tablePresent());
  stopAgent();
}

}  // namespace
}  // namespace bw::testing
