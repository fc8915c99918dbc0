/*
 * Tests connection collection at three levels. The first is the per-socket rules: direction,
 * protocol word, address normalising and loopback detection. The second is buildSnapshot's summary
 * counts and its size cap. The third is the full Connections pass over a fixture host, with a fake
 * enricher that records which peers it is asked about. A missing or garbled host must give an
 * empty snapshot rather than an error. kNow is fixed, so generatedAt is the same on every run.
 */
#include "collect/connections.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace bw::collect {
namespace {

// A fixed instant, so the encoded generatedAt can be compared as a literal.
const SysTime kNow = parseRFC3339("2026-03-01T08:15:00Z").value();

TEST(ConnectionRules, Direction) {
  struct Case {
    const char* local;
    std::int64_t localPort;
    const char* remote;
    std::int64_t remotePort;
    const char* state;
    const char* want;
  };
  const Case cases[] = {
      {"0.0.0.0", 22, "0.0.0.0", 0, "LISTEN", "listen"},
      {"0.0.0.0", 53, "0.0.0.0", 0, "", "listen"},                  // unconnected UDP
      {"10.0.0.5", 22, "10.0.0.9", 51544, "listen", "listen"},      // the state wins, any case
      {"10.0.0.5", 22, "10.0.0.9", 0, "ESTABLISHED", "listen"},     // remote port 0: no peer
      {"::", 22, "::", 40000, "", "listen"},
      {"10.0.0.5", 22, "*", 40000, "", "listen"},
      {"10.0.0.5", 22, " [::] ", 40000, "", "listen"},
      {"10.0.0.5", 22, "10.0.0.9", 51544, "ESTABLISHED", "inbound"},
      {"10.0.0.5", 51544, "10.0.0.9", 443, "ESTABLISHED", "outbound"},
      {"10.0.0.5", 40000, "10.0.0.9", 50000, "ESTABLISHED", "outbound"},
      {"10.0.0.5", 8080, "10.0.0.9", 3000, "ESTABLISHED", "outbound"},
      {"10.0.0.5", 32767, "10.0.0.9", 32768, "SYN_RECV", "inbound"},
      {"127.0.0.1", 5432, "127.0.0.1", 40000, "ESTABLISHED", "loopback"},
      {"::1", 5432, "::1", 40000, "ESTABLISHED", "loopback"},
      {"127.0.0.1", 5432, "10.0.0.9", 40000, "ESTABLISHED", "inbound"},  // only one side loopback
      {"::ffff:127.0.0.1", 5432, "::ffff:127.0.0.1", 40000, "ESTABLISHED", "inbound"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyDirection(c.local, c.localPort, c.remote, c.remotePort, c.state), c.want)
        << c.local << ":" << c.localPort << " -> " << c.remote << ":" << c.remotePort << " " << c.state;
  }
}

TEST(ConnectionRules, ProtocolAndAddresses) {
  // The protocol word gains a "6" when either address contains a colon, even a socket path such as
  // "/run/a:b" or an IPv4 local paired with an IPv6 remote.
  EXPECT_EQ(protocolOf(1, "0.0.0.0", ""), "tcp");
  EXPECT_EQ(protocolOf(1, "::", "::"), "tcp6");
  EXPECT_EQ(protocolOf(2, "0.0.0.0", "0.0.0.0"), "udp");
  EXPECT_EQ(protocolOf(2, "10.0.0.1", "fe80::1"), "udp6");
  EXPECT_EQ(protocolOf(5, "/run/seq.sock", ""), "tcp");
  EXPECT_EQ(protocolOf(2, "/run/a:b", ""), "udp6");

  struct Case {
    const char* in;
    const char* normal;
    bool loopback;
  };
  // Normalising trims spaces, strips brackets, drops a "%zone" suffix and lowercases; a lone "["
  // becomes empty. Loopback covers ::1, "localhost" in any case and any 127.x.y.z. "1127.0.0.1"
  // does not count, so the 127 must start the address.
  const Case cases[] = {
      {" [fe80::1%eth0] ", "fe80::1", false}, {"FE80::ABCD", "fe80::abcd", false}, {"[::1]", "::1", true},
      {"LOCALHOST", "localhost", true},      {"127.8.9.10", "127.8.9.10", true},  {"1127.0.0.1", "1127.0.0.1", false},
      {"", "", false},                        {"[", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeAddr(c.in), c.normal) << c.in;
    EXPECT_EQ(isLoopbackAddr(c.in), c.loopback) << c.in;
  }
}

TEST(ConnectionRules, SnapshotSummary) {
  std::vector<NetworkConnection> list;
  const auto add = [&](std::int64_t pid, const char* name, const char* remote, const char* state, const char* direction) {
    NetworkConnection c;
    c.PID = pid;
    c.ProcessName = name;
    c.RemoteAddr = remote;
    c.State = state;
    c.Direction = direction;
    list.push_back(c);
  };
  // Traced summary. Total is 5. Established counts the state in any case, so rows 1 and 3 give 2,
  // and TIME_WAIT is not counted. Listening counts the "listen" direction even with an empty
  // state, giving 2. Processes counts distinct names, with a nameless row counted as pid:812 and
  // pid 0 with no name ignored, so nginx and pid:812 give 2. Remote hosts counts distinct
  // non-empty remotes, giving 2.
  add(10, "nginx", "10.0.0.9", "ESTABLISHED", "inbound");
  add(10, "nginx", "", "LISTEN", "listen");
  add(11, "nginx", "10.0.0.9", "established", "outbound");  // same name, another process: counted once
  add(812, "", "10.0.0.7", "TIME_WAIT", "outbound");         // counted as pid:812
  add(0, "", "", "", "listen");                               // adds no process
  auto snapshot = buildSnapshot(list, kNow);
  EXPECT_EQ(json::compact(Encode(snapshot)["summary"]),
            R"({"total":5,"established":2,"listening":2,"processes":2,"remoteHosts":2})");

  list.clear();
  // 1500 rows go in; only the first 1000 are kept in input order (last PID 1000), and the summary
  // counts the kept rows only.
  for (int i = 0; i < 1500; ++i) {
    add(i + 1, "", "", "", "listen");
  }
  snapshot = buildSnapshot(list, kNow);
  EXPECT_EQ(snapshot.Connections.size(), 1000U);
  EXPECT_EQ(snapshot.Connections.back().PID, 1000);
  EXPECT_EQ(snapshot.Summary.Total, 1000);
  EXPECT_EQ(snapshot.Summary.Processes, 1000);

  // With no input, connections encodes as an empty array, not null, and every count is 0.
  const auto empty = Encode(buildSnapshot({}, kNow));
  EXPECT_EQ(json::compact(empty["connections"]), "[]");
  EXPECT_EQ(json::compact(empty["summary"]),
            R"({"total":0,"established":0,"listening":0,"processes":0,"remoteHosts":0})");
}

// Answers for one peer and remembers whom it was asked about.
class FakeEnricher : public Enricher {
 public:
  // Mutable because the overrides are const; every Country call appends its address in call order.
  mutable std::vector<std::string> asked;
  // Counts System calls, so the test can check one AS lookup per peer.
  mutable int systemLookups = 0;
  std::string Country(const std::string& address) const override {
    asked.push_back(address);
    return address == "10.0.0.9" ? "NL" : "";
  }
  AutonomousSystem System(const std::string& address) const override {
    ++systemLookups;
    return address == "10.0.0.9" ? AutonomousSystem{"Example Cloud", 64500} : AutonomousSystem{};
  }
  // "cloud" comes back only for the exact org and ASN that System returned for 10.0.0.9. The
  // autoTags in the snapshot therefore show that Connections passes System's answer into Match.
  std::vector<std::string> Match(const std::string& host, const std::string& org, std::uint32_t asn) const override {
    if (host == "10.0.0.9" && org == "Example Cloud" && asn == 64500) {
      return {"cloud"};
    }
    return {};
  }
};

TEST(Connections, FixtureSnapshot) {
  const Reader reader(HostPaths::under(fixture("host-basic")), 2);
  const FakeEnricher enricher;
  const TagMap tags = {{"10.0.0.9", {"backup", "vendor"}}, {"127.0.0.1", {}}};
  const auto snapshot = Connections(reader, tags, enricher, kNow);
  std::vector<std::string> lines;
  for (const auto& c : snapshot.Connections) {
    lines.push_back(json::compact(Encode(c)));
  }
  const std::vector<std::string> want = {
      R"({"protocol":"tcp","localAddr":"0.0.0.0","localPort":22,"state":"LISTEN","pid":100,"processName":"nginx","direction":"listen"})",
      R"({"protocol":"tcp","localAddr":"127.0.0.1","localPort":5432,"remoteAddr":"127.0.0.1","remotePort":40000,"state":"ESTABLISHED","pid":100,"processName":"nginx","direction":"loopback"})",
      R"({"protocol":"tcp","localAddr":"10.0.0.5","localPort":51544,"remoteAddr":"10.0.0.9","remotePort":443,"state":"ESTABLISHED","pid":200,"processName":"indexer-worker-pool","direction":"outbound","userTags":["backup","vendor"],"country":"NL","org":"Example Cloud","asn":64500,"autoTags":["cloud"]})",
      R"({"protocol":"udp","localAddr":"0.0.0.0","localPort":53,"pid":500,"processName":"my (odd) app","direction":"listen"})",
      R"({"protocol":"tcp6","localAddr":"::","localPort":80,"state":"LISTEN","pid":100,"processName":"nginx","direction":"listen"})",
      R"({"protocol":"tcp6","localAddr":"::1","localPort":8080,"remoteAddr":"::1","remotePort":54321,"state":"ESTABLISHED","direction":"loopback"})",
      R"({"protocol":"tcp","localAddr":"/run/dbus/system_bus_socket","localPort":0,"direction":"listen"})",
      R"({"protocol":"udp","localAddr":"/run/systemd/notify","localPort":0,"direction":"listen"})",
      R"({"protocol":"tcp6","localAddr":"@/tmp/seq:packet path","localPort":0,"direction":"listen"})",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(json::compact(Encode(snapshot)["summary"]),
            R"({"total":9,"established":3,"listening":6,"processes":3,"remoteHosts":3})");
  EXPECT_EQ(Encode(snapshot)["generatedAt"], "2026-03-01T08:15:00Z");
  // Only sockets with a remote peer are looked up, each with one AS lookup.
  EXPECT_EQ(enricher.asked, (std::vector<std::string>{"127.0.0.1", "10.0.0.9", "::1"}));
  // Three System calls, matching the three Country calls above.
  EXPECT_EQ(enricher.systemLookups, 3);
}

TEST(Connections, FailedListingIsEmpty) {
  // A missing root and a garbled fixture both give an empty list with a zero total, not a failure.
  const Reader missing(HostPaths::under(fixture("does-not-exist")), 2);
  const auto doc = Encode(Connections(missing, {}, Enricher{}, kNow));
  EXPECT_EQ(json::compact(doc["connections"]), "[]");
  EXPECT_EQ(doc["summary"]["total"], 0);
  const Reader garbage(HostPaths::under(fixture("host-garbage")), 2);
  EXPECT_TRUE(Connections(garbage, {}, Enricher{}, kNow).Connections.empty());
}

}  // namespace
}  // namespace bw::collect
