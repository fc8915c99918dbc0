// Host isolation with nftables, inside a pair of network namespaces this test
// makes and removes: "agent" and "peer", joined by a veth pair. The peer holds
// the fleet address 192.0.2.1 and another host's 198.51.100.1. Nothing touches
// the host's own firewall: every nftables call runs on a thread that entered
// the agent's namespace. Needs root; skipped, saying why, where the kernel or
// the tools refuse.
#include "enforce/isolate_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "core/timefmt.h"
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
                           "udp sport 546 udp dport 547", "hook forward",
                           "ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept",
                           "ip6 daddr { ff02::1:2, fe80::/10 } udp sport 546 udp dport 547 accept",
                           "ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } accept"}) {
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

// One timer per deadline, named and set by the deadline rounded up to the
// second, so it never fires before the isolation's own end.
TEST(ReleaseTimerUnits, NamedAndSetByTheDeadlineRoundedUp) {
  const SysTime deadline = parseRFC3339("2026-12-17T17:40:00.25Z").value();
  EXPECT_EQ(releaseUnit(deadline), "bw-isolation-release-1797529201");
  EXPECT_EQ(releaseCalendar(deadline), "2026-12-17 17:40:01 UTC");
  EXPECT_EQ(releaseCalendar(parseRFC3339("2026-12-17T19:40:00+02:00").value()), "2026-12-17 17:40:00 UTC");
  EXPECT_EQ(releaseCommand("/usr/sbin/nft"),
            (std::vector<std::string>{"/usr/sbin/nft", "add table inet brackenwatch_isolation; delete table inet "
                                                       "brackenwatch_isolation"}));
  // Without nft there is nothing the timer could run: not armed, and no
  // bus is asked.
  ReleaseTimer missing("/nonexistent/nft", "libsystemd-missing.so.0");
  const auto armed = missing.arm(deadline);
  ASSERT_FALSE(armed.has_value());
  EXPECT_EQ(armed.error().message(), "release timer: /nonexistent/nft is not there (apt-get install nftables)");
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
    return linuxIsolatorHooks(LinuxIsolationOptions{.apiBaseURL = "https://192.0.2.1:8443/api", .uid = ::geteuid(), .library = "libnftables.so.1", .pins = {}, .releaseTimer = nullptr});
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

// ---- The link's own traffic ------------------------------------------------------------

// A datagram or raw socket in the calling thread's namespace, or -1.
int socketOf(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

bool addressOf(const std::string& text, int port, sockaddr_storage& out, socklen_t& length) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return true;
}

// A UDP socket bound to `port` on every address of `family`; for IPv6, a
// member of `group` on `link` when given.
int udpOn(int family, int port, const std::string& group = {}, const std::string& link = {}) {
  const int fd = socketOf(family, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage any{};
  socklen_t length = 0;
  if (!addressOf(family == AF_INET ? "0.0.0.0" : "::", port, any, length) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), length) != 0) {
    ::close(fd);
    return -1;
  }
  if (!group.empty()) {
    ipv6_mreq join{};
    ::inet_pton(AF_INET6, group.c_str(), &join.ipv6mr_multiaddr);
    join.ipv6mr_interface = ::if_nametoindex(link.c_str());
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join);
  }
  return fd;
}

// Sends `payload` from local port `from` to to:port out of `link`; whether
// the kernel took it (the table's drop in the output hook refuses it).
bool sendUdp(int family, int from, const std::string& to, int port, const std::string& payload, const std::string& link) {
  const int fd = udpOn(family, from);
  if (fd < 0) {
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.c_str(), static_cast<socklen_t>(link.size()));
  if (family == AF_INET6) {
    const unsigned index = ::if_nametoindex(link.c_str());
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  }
  sockaddr_storage target{};
  socklen_t length = 0;
  const bool sent = addressOf(to, port, target, length) &&
                    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), length) ==
                        static_cast<ssize_t>(payload.size());
  ::close(fd);
  return sent;
}

// Sends a neighbour solicitation (135) or advertisement (136) for `target`
// to `to` with the given hop limit.
bool sendDiscovery(int type, const std::string& to, int hops, const std::string& target) {
  const int fd = socketOf(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (fd < 0) {
    return false;
  }
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  unsigned char message[24] = {static_cast<unsigned char>(type)};
  ::inet_pton(AF_INET6, target.c_str(), message + 8);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (const auto percent = to.find('%'); percent != std::string::npos) {
    const unsigned index = ::if_nametoindex(to.substr(percent + 1).c_str());
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  }
  const bool sent = addressOf(to, 0, address, length) &&
                    ::sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&address), length) ==
                        static_cast<ssize_t>(sizeof message);
  ::close(fd);
  return sent;
}

// Whether a datagram holding `marker` arrives on `fd` within half a second;
// for the raw ICMPv6 socket, a message whose target is `marker`'s address.
bool arrives(int fd, const std::string& marker, bool discovery) {
  in6_addr target{};
  ::inet_pton(AF_INET6, marker.c_str(), &target);
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) {
      continue;
    }
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      continue;
    }
    const std::string got(buffer, static_cast<std::size_t>(n));
    if (discovery ? n >= 24 && std::memcmp(buffer + 8, &target, sizeof target) == 0 : got == marker) {
      return true;
    }
  }
  return false;
}

// The link's traffic that an isolated host still needs (DHCP broadcasts,
// DHCPv6 to its servers' group, neighbour discovery on the link) passes;
// what could carry data further (DHCP to any address, neighbour messages
// routed off the link or not from it) does not.
TEST_F(IsolationNetns, TheLinksOwnTrafficGoesNoFurtherThanTheLink) {
  const std::string agentLink = net.agentLink();
  const std::string peerLink = net.peerLink();
  const auto ip = [](const std::string& ns, const std::string& args) {
    return std::system(("ip -n " + ns + " " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  if (!ip(agent_, "-6 addr add fe80::2/64 dev " + agentLink + " nodad") ||
      !ip(agent_, "-6 addr add 2001:db8::2/64 dev " + agentLink + " nodad") ||
      !ip(net.peer(), "-6 addr add fe80::1/64 dev " + peerLink + " nodad") ||
      !ip(net.peer(), "-6 addr add 2001:db8::1/64 dev " + peerLink + " nodad")) {
    GTEST_SKIP() << "the kernel refused IPv6 addresses in the namespaces";
  }

  enum class Way { Out, In };
  struct Case {
    const char* what;
    Way way;
    std::function<int()> receiver;  // in the receiving namespace
    std::function<bool()> send;     // in the sending namespace
    std::string marker;
    bool discovery;
    bool passesIsolated;
  };
  const std::string group = "ff02::1:2";
  const std::vector<Case> cases = {
      {"DHCP broadcast", Way::Out, [] { return udpOn(AF_INET, 67); },
       [&] { return sendUdp(AF_INET, 68, "255.255.255.255", 67, "dhcp-broadcast", agentLink); }, "dhcp-broadcast",
       false, true},
      {"DHCP to another host's port 67", Way::Out, [] { return udpOn(AF_INET, 67); },
       [&] { return sendUdp(AF_INET, 68, kOther, 67, "dhcp-other", agentLink); }, "dhcp-other", false, false},
      {"DHCP to the fleet's port 67", Way::Out, [] { return udpOn(AF_INET, 67); },
       [&] { return sendUdp(AF_INET, 68, kFleet, 67, "dhcp-fleet", agentLink); }, "dhcp-fleet", false, false},
      {"DHCP reply broadcast", Way::In, [] { return udpOn(AF_INET, 68); },
       [&] { return sendUdp(AF_INET, 67, "255.255.255.255", 68, "reply-broadcast", peerLink); }, "reply-broadcast",
       false, true},
      {"DHCP 'reply' from another host", Way::In, [] { return udpOn(AF_INET, 68); },
       [&] { return sendUdp(AF_INET, 67, "198.51.100.2", 68, "reply-other", peerLink); }, "reply-other", false, false},
      {"DHCPv6 to the servers' group", Way::Out, [&] { return udpOn(AF_INET6, 547, group, peerLink); },
       [&] { return sendUdp(AF_INET6, 546, group + "%" + agentLink, 547, "dhcp6-group", agentLink); },
       "dhcp6-group", false, true},
      {"DHCPv6 to a global address", Way::Out, [] { return udpOn(AF_INET6, 547); },
       [&] { return sendUdp(AF_INET6, 546, "2001:db8::1", 547, "dhcp6-global", agentLink); }, "dhcp6-global", false,
       false},
      {"neighbour solicitation to the solicited-node group", Way::Out,
       [] { return socketOf(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6); },
       [&] { return sendDiscovery(ND_NEIGHBOR_SOLICIT, "ff02::1:ff00:1%" + agentLink, 255, "2001:db8::c1"); },
       "2001:db8::c1", true, true},
      {"neighbour advertisement to a link-local address", Way::Out,
       [] { return socketOf(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6); },
       [&] { return sendDiscovery(ND_NEIGHBOR_ADVERT, "fe80::1%" + agentLink, 255, "2001:db8::c2"); },
       "2001:db8::c2", true, true},
      {"neighbour advertisement to a global address", Way::Out,
       [] { return socketOf(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6); },
       [&] { return sendDiscovery(ND_NEIGHBOR_ADVERT, "2001:db8::1", 255, "2001:db8::c3"); }, "2001:db8::c3", true,
       false},
      {"neighbour solicitation with hop limit 64", Way::Out,
       [] { return socketOf(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6); },
       [&] { return sendDiscovery(ND_NEIGHBOR_SOLICIT, "fe80::1%" + agentLink, 64, "2001:db8::c4"); },
       "2001:db8::c4", true, false},
      {"neighbour advertisement from a link-local address", Way::In,
       [] { return socketOf(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6); },
       [&] { return sendDiscovery(ND_NEIGHBOR_ADVERT, "fe80::2%" + peerLink, 255, "2001:db8::c5"); },
       "2001:db8::c5", true, true},
      {"neighbour advertisement with hop limit 64", Way::In,
       [] { return socketOf(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6); },
       [&] { return sendDiscovery(ND_NEIGHBOR_ADVERT, "fe80::2%" + peerLink, 64, "2001:db8::c6"); },
       "2001:db8::c6", true, false},
  };
  const auto delivered = [&](const Case& c) {
    const std::string& to = c.way == Way::Out ? net.peer() : agent_;
    const std::string& from = c.way == Way::Out ? agent_ : net.peer();
    const int fd = inNamespace(to, c.receiver);
    if (fd < 0) {
      return false;
    }
    const bool sent = inNamespace(from, c.send);
    const bool got = sent && arrives(fd, c.marker, c.discovery);
    ::close(fd);
    return got;
  };
  // Everything passes an open host (once the addresses are up; bounded).
  for (int i = 0; i < 10 && !std::all_of(cases.begin(), cases.end(), delivered); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(delivered(c)) << c.what << " does not pass an open host";
  }

  const IsolatorHooks h = hooks();
  ASSERT_TRUE(inNamespace(agent_, [&] { return h.isolate("", {kFleet}); }).OK);
  for (const auto& c : cases) {
    EXPECT_EQ(delivered(c), c.passesIsolated) << c.what;
  }
  EXPECT_EQ(reach(), "fleet ") << "the fleet stays reachable";
  ASSERT_TRUE(inNamespace(agent_, [&] { return h.unIsolate(""); }).OK);
}

// A user who binds every local port of the agent's namespace makes the
// probe fail here, on this host, before any packet leaves: contact is
// unknown, not lost, and the isolation outlasts the grace.
TEST_F(IsolationNetns, ALocalFailureOfTheProbeIsNoLostContact) {
  testing::TempDir dir;
  FakeClock clock;
  Isolator isolator(IsolatorSettings{.statePath = dir / "isolation.json",
                                     .clock = &clock,
                                     .absoluteMax = kAbsoluteMax,
                                     .lostGrace = kLostGrace,
                                     .hooks = hooks()});
  ASSERT_TRUE(inNamespace(agent_, [&] { return isolator.Isolate("https://192.0.2.1:8443/api"); }).OK);
  // Two local ports in this namespace, both bound.
  const bool narrowed = inNamespace(agent_, [] {
    const int fd = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, "40000 40001", 11) == 11;
    if (fd >= 0) {
      ::close(fd);
    }
    return written;
  });
  ASSERT_TRUE(narrowed);
  std::vector<int> taken;
  inNamespace(agent_, [&] {
    for (const int port : {40000, 40001}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
        taken.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    return 0;
  });
  ASSERT_EQ(taken.size(), 2U);
  ASSERT_FALSE(inNamespace(agent_, [] { return reachable(kFleet, kFleetPort); })) << "no local port is left";

  const auto tick = [&] {
    inNamespace(agent_, [&] {
      isolator.tick();
      return 0;
    });
  };
  for (int minute = 0; minute < 25; ++minute) {
    clock.advance(1min);
    tick();
  }
  EXPECT_TRUE(isolator.IsIsolated()) << "released after the grace on a failure of this host";
  EXPECT_TRUE(tablePresent());
  EXPECT_EQ(inNamespace(agent_, [] { return dialContact(kFleet, kFleetPort, 500ms); }), Contact::Unknown);

  for (const int fd : taken) {
    ::close(fd);
  }
  EXPECT_EQ(inNamespace(agent_, [] { return dialContact(kFleet, kFleetPort, 500ms); }), Contact::Reachable);
  EXPECT_EQ(inNamespace(agent_, [] { return dialContact(kOther, kFleetPort, 500ms); }), Contact::Lost)
      << "dropped by the table: lost";
  ASSERT_TRUE(inNamespace(agent_, [&] { return isolator.UnIsolate(); }).OK);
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
            .apiBaseURL = "https://192.0.2.1:8443/api", .uid = ::geteuid(), .library = "libnftables.so.1", .pins = pins, .releaseTimer = nullptr})});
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
