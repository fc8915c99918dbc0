// Host isolation with nftables, inside a pair of network namespaces this test
// makes and removes: "agent" and "peer", joined by a veth pair. The peer holds
// the fleet address 192.0.2.1 and another host's 198.51.100.1. Nothing touches
// the host's own firewall: every nftables call runs on a thread that entered
// the agent's namespace. Needs root; skipped, saying why, where the kernel or
// the tools refuse.
#include "enforce/isolate_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace bw::enforce {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFleet = testing::kFleetAddress;
constexpr const char* kOther = testing::kOtherAddress;
constexpr int kFleetPort = 8443;
constexpr int kOtherPort = 9000;

// ---- The pure parts ------------------------------------------------------------------

TEST(IsolationRuleset, KeepsOnlyTheLinkAndTheAgentsFleetTraffic) {
  const std::string text = isolationCommands(
      IsolationRules{.addresses = {"192.0.2.1", "2001:db8::1", "not-an-address"}, .port = 8443, .uid = 998});
  EXPECT_TRUE(text.starts_with("add table inet brackenwatch_isolation\ndelete table inet brackenwatch_isolation\n"))
      << "one transaction that first removes any earlier table";
  for (const char* part : {"elements = { 192.0.2.1 }", "elements = { 2001:db8::1 }",
                           "meta skuid 998 ip daddr @fleet4 tcp dport 8443 accept",
                           "meta skuid 998 ip6 daddr @fleet6 tcp dport 8443 accept",
                           "ip saddr @fleet4 tcp sport 8443 ct state established accept", "policy drop;",
                           "oif \"lo\" accept", "iif \"lo\" accept", "nd-router-advert", "udp sport 68 udp dport 67",
                           "udp sport 546 udp dport 547", "hook forward"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(text.find("not-an-address"), std::string::npos);
  // The agent's sockets: by user; by group for root in a group of its own
  // (other root processes stay cut off); root in root's group by user.
  EXPECT_EQ(ownerMatch(998, 998), "meta skuid 998");
  EXPECT_EQ(ownerMatch(0, 998), "meta skgid 998");
  EXPECT_EQ(ownerMatch(0, 0), "meta skuid 0");
  EXPECT_NE(isolationCommands(IsolationRules{.addresses = {"192.0.2.1"}, .port = 443, .uid = 0, .gid = 998})
                .find("meta skgid 998 ip daddr @fleet4 tcp dport 443 accept"),
            std::string::npos);
  EXPECT_EQ(removalCommands(),
            "add table inet brackenwatch_isolation\ndelete table inet brackenwatch_isolation\n");
}

TEST(IsolationRuleset, PortOfTheFleetURL) {
  const struct {
    const char* url;
    int port;
  } cases[] = {{"https://fleet.example:8443/api", 8443}, {"https://fleet.example/api", 443},
               {"http://fleet.example", 80},              {"https://[2001:db8::1]:9443/x", 9443},
               {"https://[2001:db8::1]/x", 443},          {"https://u:p@h:70000/", 443},
               {"", 443}};
  for (const auto& c : cases) {
    EXPECT_EQ(portOf(c.url), c.port) << c.url;
  }
}

TEST(IsolationRuleset, SetElementsFromTheJSONListing) {
  EXPECT_EQ(parseSetElements(R"({"nftables": [{"metainfo": {}}, {"set": {"name": "fleet4", "elem": ["192.0.2.1"]}},
                                {"set": {"name": "fleet6"}}, {"set": {"elem": ["2001:db8::1", {"range": []}]}}]})"),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_TRUE(parseSetElements("not json").empty());
  EXPECT_TRUE(parseSetElements(R"({"nftables": 3})").empty());
}

TEST(IsolationLibrary, AMissingLibraryIsAnError) {
  auto opened = Nftables::open("libnftables-missing.so.0");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().message().find("libnftables-missing.so.0"), std::string::npos);
}

// ---- In namespaces ---------------------------------------------------------------------

using testing::connectWithin;
using testing::echoes;
using testing::inNamespace;
using testing::reachable;

class IsolationNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net.ready()) {
      GTEST_SKIP() << net.why();
    }
    if (!Nftables::open()) {
      GTEST_SKIP() << "libnftables.so.1 is not installed";
    }
    agent_ = net.agent();
    peer = std::make_unique<testing::EchoPeer>(net.peer(), std::vector<int>{kFleetPort, kOtherPort});
    ASSERT_TRUE(peer->listening());
    // The veth may take a moment; wait until a connection goes through.
    for (int i = 0; i < 100 && !inNamespace(agent_, [] { return reachable(kOther, kOtherPort); }); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  void TearDown() override { peer.reset(); }

  // What the agent's namespace reaches: fleet on its port, fleet on another
  // port, the other host.
  std::string reach() {
    return inNamespace(agent_, [] {
      return std::string(reachable(kFleet, kFleetPort) ? "fleet " : "") +
             (reachable(kFleet, kOtherPort) ? "fleet-other-port " : "") + (reachable(kOther, kFleetPort) ? "other" : "");
    });
  }
  bool tablePresent() {
    return inNamespace(agent_, [] {
      auto nft = Nftables::open();
      return nft && (*nft)->run("list table inet brackenwatch_isolation").has_value();
    });
  }
  IsolatorHooks hooks() {
    return linuxIsolatorHooks(LinuxIsolationOptions{.apiBaseURL = "https://192.0.2.1:8443/api", .uid = ::geteuid(), .library = "libnftables.so.1", .pins = {}});
  }

  testing::NetnsPair net;
  std::string agent_;
  std::unique_ptr<testing::EchoPeer> peer;
};

TEST_F(IsolationNetns, IsolateKeepsTheFleetAndCutsTheRestThenUnIsolateRestores) {
  ASSERT_EQ(reach(), "fleet fleet-other-port other");
  const IsolatorHooks h = hooks();
  const int open = inNamespace(agent_, [] { return connectWithin(kOther, kOtherPort); });
  ASSERT_GE(open, 0);
  EXPECT_TRUE(echoes(open));

  EXPECT_EQ(h.priorPolicy(), "nftables: table inet brackenwatch_isolation absent");
  const Result isolated = inNamespace(agent_, [&] { return h.isolate("/usr/bin/agent", {kFleet}); });
  ASSERT_TRUE(isolated.OK) << isolated.Message;
  EXPECT_EQ(reach(), "fleet ");
  EXPECT_FALSE(echoes(open)) << "a connection open before isolation stops";
  EXPECT_TRUE(inNamespace(agent_, [&] { return h.probe("fleet.invalid", 443); }))
      << "the probe uses the pinned address and the fleet port, not the name";

  // Isolating again replaces the table in one step.
  ASSERT_TRUE(inNamespace(agent_, [&] { return h.isolate("", {kFleet}); }).OK);
  EXPECT_EQ(reach(), "fleet ");

  const Result lifted = inNamespace(agent_, [&] { return h.unIsolate("nftables: table inet brackenwatch_isolation absent"); });
  ASSERT_TRUE(lifted.OK) << lifted.Message;
  EXPECT_EQ(reach(), "fleet fleet-other-port other");
  EXPECT_FALSE(tablePresent());
  // Lifting again, with the table gone, still succeeds.
  EXPECT_TRUE(inNamespace(agent_, [&] { return h.unIsolate(""); }).OK);
  ::close(open);
}

TEST_F(IsolationNetns, AfterARestartTheProbeReadsThePinnedAddressesFromTheTable) {
  ASSERT_TRUE(inNamespace(agent_, [&] { return hooks().isolate("", {kFleet}); }).OK);
  const IsolatorHooks restarted = hooks();
  EXPECT_TRUE(inNamespace(agent_, [&] { return restarted.probe("fleet.invalid", 443); }));
  ASSERT_TRUE(inNamespace(agent_, [&] { return restarted.unIsolate(""); }).OK);
}

TEST_F(IsolationNetns, AtStartALeftoverTableIsRemovedUnlessIsolationIsInForce) {
  ASSERT_TRUE(inNamespace(agent_, [&] { return hooks().isolate("", {kFleet}); }).OK);
  inNamespace(agent_, [&] {
    hooks().settle(true);
    return 0;
  });
  EXPECT_TRUE(tablePresent());
  inNamespace(agent_, [&] {
    hooks().settle(false);
    return 0;
  });
  EXPECT_FALSE(tablePresent());
  EXPECT_EQ(reach(), "fleet fleet-other-port other");
}

// With the switch off the same removal runs without libnftables.
TEST_F(IsolationNetns, TheSwitchedOffRunRemovesALeftoverTableOverNetlink) {
  EXPECT_EQ(inNamespace(agent_, [] { return removeLeftoverIsolationTable().value_or(true); }), false)
      << "no table: nothing removed";
  ASSERT_TRUE(inNamespace(agent_, [&] { return hooks().isolate("", {kFleet}); }).OK);
  ASSERT_TRUE(tablePresent());
  const auto removed = inNamespace(agent_, [] { return removeLeftoverIsolationTable(); });
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(tablePresent());
  EXPECT_EQ(reach(), "fleet fleet-other-port other");
}

// A reboot clears nftables: a start with an isolation in force by the state
// loads the table again, from the pinned addresses (no name lookup), else
// from the fleet host's addresses.
TEST_F(IsolationNetns, AStartWithIsolationInForceLoadsTheTableAgainAfterAReboot) {
  testing::TempDir dir;
  FakeClock clock;
  const auto pins = dir / "isolation-addresses";
  const auto isolator = [&] {
    return std::make_unique<Isolator>(IsolatorSettings{
        .statePath = dir / "isolation.json",
        .clock = &clock,
        .absoluteMax = kAbsoluteMax,
        .lostGrace = kLostGrace,
        .hooks = linuxIsolatorHooks(LinuxIsolationOptions{
            .apiBaseURL = "https://192.0.2.1:8443/api", .uid = ::geteuid(), .library = "libnftables.so.1", .pins = pins})});
  };
  const auto reboot = [&] {
    inNamespace(agent_, [] { return removeLeftoverIsolationTable().value_or(false); });
    EXPECT_FALSE(tablePresent());
    EXPECT_EQ(reach(), "fleet fleet-other-port other");
  };
  const auto start = [&] {
    auto next = isolator();
    inNamespace(agent_, [&] {
      next->recover();
      return 0;
    });
    return next;
  };

  auto first = isolator();
  ASSERT_TRUE(inNamespace(agent_, [&] { return first->Isolate("https://192.0.2.1:8443/api"); }).OK);
  EXPECT_EQ(testing::readText(pins), "192.0.2.1\n");
  first.reset();
  clock.advance(30min);
  reboot();
  auto second = start();
  EXPECT_TRUE(second->IsIsolated());
  EXPECT_TRUE(tablePresent());
  EXPECT_EQ(reach(), "fleet ");
  EXPECT_EQ(second->state().FleetHost, "192.0.2.1");

  // A start without a reboot finds the table in place and keeps it.
  auto third = start();
  EXPECT_TRUE(third->IsIsolated());
  EXPECT_EQ(reach(), "fleet ");

  // Without the pinned addresses the fleet host's are looked up; nftables
  // syntax in the file is not taken.
  second.reset();
  third.reset();
  reboot();
  testing::writeText(pins, "} accept; table inet x {\n");
  auto fourth = start();
  EXPECT_TRUE(fourth->IsIsolated());
  EXPECT_EQ(reach(), "fleet ");

  // Un-isolating removes the pinned addresses with the table.
  ASSERT_TRUE(inNamespace(agent_, [&] { return fourth->UnIsolate(); }).OK);
  EXPECT_FALSE(std::filesystem::exists(pins));
  EXPECT_EQ(reach(), "fleet fleet-other-port other");
}

// The dead-man switch releases the real table: on the fake clock's absolute
// deadline, and at a start past the deadline after the agent was killed.
TEST_F(IsolationNetns, TheDeadManSwitchReleasesTheTable) {
  testing::TempDir dir;
  FakeClock clock;
  const auto isolator = [&] {
    return std::make_unique<Isolator>(IsolatorSettings{.statePath = dir / "isolation.json",
                                                       .clock = &clock,
                                                       .absoluteMax = kAbsoluteMax,
                                                       .lostGrace = kLostGrace,
                                                       .hooks = hooks()});
  };
  auto first = isolator();
  ASSERT_TRUE(inNamespace(agent_, [&] { return first->Isolate("https://192.0.2.1:8443/api"); }).OK);
  EXPECT_EQ(reach(), "fleet ");
  clock.advance(kAbsoluteMax);
  inNamespace(agent_, [&] {
    first->tick();
    return 0;
  });
  EXPECT_FALSE(first->IsIsolated());
  EXPECT_EQ(reach(), "fleet fleet-other-port other");

  // Killed while isolated (nothing lifted), started again past the deadline.
  ASSERT_TRUE(inNamespace(agent_, [&] { return first->Isolate("https://192.0.2.1:8443/api"); }).OK);
  first.reset();
  EXPECT_EQ(reach(), "fleet ");
  clock.advance(kAbsoluteMax + 1min);
  auto second = isolator();
  inNamespace(agent_, [&] {
    second->recover();
    return 0;
  });
  EXPECT_FALSE(second->IsIsolated());
  EXPECT_FALSE(tablePresent());
  EXPECT_EQ(reach(), "fleet fleet-other-port other");
}

}  // namespace
}  // namespace bw::enforce
