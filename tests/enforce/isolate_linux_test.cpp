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
#include "support/temp_dir.h"

namespace bw::enforce {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFleet = "192.0.2.1";
constexpr const char* kOther = "198.51.100.1";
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

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs `fn` on a thread that entered the network namespace `name`.
template <class F>
auto inNamespace(const std::string& name, F fn) {
  decltype(fn()) out{};
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << name;
      return;
    }
    ::close(fd);
    out = fn();
  }).join();
  return out;
}

sockaddr_in addressOf(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A connected socket to ip:port within `limit`, or -1.
int connectWithin(const char* ip, int port, std::chrono::milliseconds limit = 700ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in a = addressOf(ip, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
      error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool reachable(const char* ip, int port) {
  const int fd = connectWithin(ip, port);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// Whether a byte sent on `fd` comes back within `limit`.
bool echoes(int fd, std::chrono::milliseconds limit = 700ms) {
  char c = 'x';
  if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd, &c, 1, 0) == 1;
}

// An echo service in the peer namespace on both addresses and both ports.
class Peer {
 public:
  explicit Peer(const std::string& ns) {
    listeners_ = inNamespace(ns, [] {
      std::vector<int> fds;
      for (const char* ip : {kFleet, kOther}) {
        for (const int port : {kFleetPort, kOtherPort}) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const int one = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          const sockaddr_in a = addressOf(ip, port);
          if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) {
            fds.push_back(fd);
          }
        }
      }
      return fds;
    });
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    for (const int fd : listeners_) {
      ::close(fd);
    }
  }
  [[nodiscard]] bool listening() const { return listeners_.size() == 4; }

 private:
  void serve() {
    std::vector<int> open;
    while (!stop_) {
      std::vector<pollfd> fds;
      for (const int fd : listeners_) {
        fds.push_back({fd, POLLIN, 0});
      }
      for (const int fd : open) {
        fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) {
        continue;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) {
          continue;
        }
        if (i < listeners_.size()) {
          open.push_back(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
          continue;
        }
        char buffer[64];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          ::send(fds[i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
      }
    }
    for (const int fd : open) {
      ::close(fd);
    }
  }

  std::vector<int> listeners_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class IsolationNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to make network namespaces";
    }
    if (!Nftables::open()) {
      GTEST_SKIP() << "libnftables.so.1 is not installed";
    }
    const std::string id = std::to_string(::getpid());
    agent_ = "bwiso-a-" + id;
    peer_ = "bwiso-p-" + id;
    const std::string a = "ip netns exec " + agent_ + " ";
    const std::string p = "ip netns exec " + peer_ + " ";
    made_ = sh("ip netns add " + agent_) && sh("ip netns add " + peer_);
    const bool linked =
        made_ && sh("ip link add bwiso" + id + " netns " + agent_ + " type veth peer name bwisop" + id + " netns " + peer_) &&
        sh(a + "ip addr add 192.0.2.2/24 dev bwiso" + id) && sh(a + "ip addr add 198.51.100.2/24 dev bwiso" + id) &&
        sh(p + "ip addr add 192.0.2.1/24 dev bwisop" + id) && sh(p + "ip addr add 198.51.100.1/24 dev bwisop" + id) &&
        sh(a + "ip link set lo up") && sh(p + "ip link set lo up") && sh(a + "ip link set bwiso" + id + " up") &&
        sh(p + "ip link set bwisop" + id + " up");
    if (!linked) {
      GTEST_SKIP() << "the kernel refused the namespaces or the veth pair";
    }
    peer = std::make_unique<Peer>(peer_);
    ASSERT_TRUE(peer->listening());
    // The veth comes up with duplicate address detection; wait until a
    // connection goes through.
    for (int i = 0; i < 100 && !inNamespace(agent_, [] { return reachable(kOther, kOtherPort); }); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  void TearDown() override {
    peer.reset();
    if (made_) {
      sh("ip netns del " + agent_);
      sh("ip netns del " + peer_);
    }
  }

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
    return linuxIsolatorHooks(LinuxIsolationOptions{.apiBaseURL = "https://192.0.2.1:8443/api", .uid = ::geteuid()});
  }

  std::string agent_;
  std::string peer_;
  bool made_ = false;
  std::unique_ptr<Peer> peer;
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
