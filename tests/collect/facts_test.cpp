/*
 * Tests the host facts the agent reports: the health document, the diagnostics document, the disk
 * and interface helpers behind them, the isTailscale address range, the choice of internal
 * addresses and MAC, and HostFacts. fixtureReader points a Reader at a fixture directory for
 * file-based facts. It then swaps its listInterfaces and usageOf callables for canned lambdas, so
 * interface and disk results are fixed per test. Failure tests replace those callables with
 * failing ones to check each fallback value.
 */
#include "collect/facts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/temp_dir.h"

namespace bw::collect {
namespace {

IPAddress address(const std::string& text) {
  const auto slash = text.find('/');
  const std::string ip = text.substr(0, slash);
  IPAddress out;
  out.prefix = slash == std::string::npos ? 0 : std::stoi(text.substr(slash + 1));
  out.family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
  EXPECT_EQ(::inet_pton(out.family, ip.c_str(), out.bytes.data()), 1) << text;
  return out;
}

// Builds an interface whose flag words follow the booleans, "up" before "loopback".
Interface iface(const std::string& name, bool up, bool loopback, std::vector<unsigned char> mac,
                const std::vector<std::string>& addrs) {
  Interface out;
  out.name = name;
  out.up = up;
  out.loopback = loopback;
  if (up) {
    out.flags.emplace_back("up");
  }
  if (loopback) {
    out.flags.emplace_back("loopback");
  }
  out.hardwareAddr = std::move(mac);
  for (const auto& a : addrs) {
    out.addrs.push_back(address(a));
  }
  return out;
}

Reader fixtureReader(const std::string& name) {
  Reader reader(HostPaths::under(fixture(name)), 4);
  // Three interfaces: loopback with an IPv4 and an IPv6 address, eth0 with a MAC plus IPv4 and
  // link-local IPv6, and wg0 down with no addresses.
  reader.listInterfaces = [] {
    return Result<std::vector<Interface>>(std::vector<Interface>{
        iface("lo", true, true, {}, {"127.0.0.1/8", "::1/128"}),
        iface("eth0", true, false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, {"192.168.1.20/24", "fe80::1/64"}),
        iface("wg0", false, false, {}, {})});
  };
  // "/" reports real figures and "/boot/efi" reports a zero-size disk. Every other path fails, so
  // only these two can ever yield usage.
  reader.usageOf = [](const std::string& path) -> Result<DiskUsage> {
    if (path == "/") {
      return DiskUsage{"/", 1000, 250, 700, 73.68};
    }
    if (path == "/boot/efi") {
      return DiskUsage{"/boot/efi", 0, 0, 0, 0};
    }
    return fail("statvfs " + path + ": no such file or directory");
  };
  return reader;
}

TEST(Health, DocumentShape) {
  const SysTime now = parseRFC3339("2026-03-01T08:15:00Z").value();
  // Started 90.5 s before now; the reported uptime is truncated to whole seconds, 90.
  const auto started = now - std::chrono::milliseconds(90500);
  const auto health = BuildHealth(fixtureReader("host-basic"), started, "on-demand", now);
  EXPECT_EQ(health.UptimeSeconds, 90);
  const auto doc = Encode(health);
  std::vector<std::string> keys;
  // The expected key list is not alphabetical, so this pins the order in which the document's keys
  // are written.
  for (const auto& [key, value] : doc.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "protocol", "status", "startedAt", "uptimeSeconds",
                                            "host", "capabilities", "mode"}));
  EXPECT_EQ(doc["name"], "Brackenwatcher Agent");
  EXPECT_EQ(doc["version"], "0.6.0");
  EXPECT_EQ(doc["protocol"], 2);
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["startedAt"], formatRFC3339(started));
  EXPECT_EQ(json::compact(doc["host"]), R"({"hostname":"fixture-host","platform":"linux","arch":"amd64"})");
  EXPECT_EQ(json::compact(doc["capabilities"]),
            R"(["diagnostics","activity","history","connections","connection-tags","processes","baseline","update"])");
  EXPECT_EQ(doc["mode"], "on-demand");

  // A garbled fixture leaves no readable host name, and "unknown" is used instead.
  EXPECT_EQ(BuildHealth(fixtureReader("host-garbage"), started, "background", now).Host.Hostname, "unknown");
}

// The document's host name is read on every call and needs nothing else of
// the host facts.
TEST(Health, HostNameReadOnEveryCall) {
  const SysTime now = parseRFC3339("2026-03-01T08:15:00Z").value();
  const testing::TempDir root;
  // An empty temporary root, so no host file exists until the test writes one.
  const Reader reader(HostPaths::under(root.path()), 1);
  EXPECT_EQ(BuildHealth(reader, now, "on-demand", now).Host.Hostname, "unknown");
  // Each call rereads the file: a trailing newline is trimmed, a rename shows on the next call,
  // and a file holding only a newline falls back to "unknown".
  testing::writeText(root / "proc/sys/kernel/hostname", "first\n");
  EXPECT_EQ(BuildHealth(reader, now, "on-demand", now).Host.Hostname, "first");
  testing::writeText(root / "proc/sys/kernel/hostname", "renamed\n");
  EXPECT_EQ(BuildHealth(reader, now, "on-demand", now).Host.Hostname, "renamed");
  testing::writeText(root / "proc/sys/kernel/hostname", "\n");
  EXPECT_EQ(BuildHealth(reader, now, "on-demand", now).Host.Hostname, "unknown");
}

TEST(Diagnostics, FixtureHost) {
  // The instant has 0.75 s beyond the whole second; generatedAt is written without the fraction.
  const auto diag = Diag(fixtureReader("host-basic"), parseRFC3339("2026-03-01T08:15:00.75Z").value());
  const auto doc = Encode(diag);
  // Only "/" is listed among disks: "/boot/efi" reports zero size and other mounts fail.
  // usedPercent 25 is 2048000000 of 8192000000. Only lo is internal, and the down wg0 is still
  // listed, with an empty family list.
  EXPECT_EQ(json::compact(doc),
            R"({"generatedAt":"2026-03-01T08:15:00Z","os":{"platform":"linux","release":"12","type":"Linux","arch":"amd64",)"
            R"("hostname":"fixture-host"},"uptimeSeconds":3600,"cpu":{"model":"Intel(R) Xeon(R) CPU @ 2.20GHz",)"
            R"("cores":4,"speedMHz":2200.146,"loadAvg":[0.52,0.41,0.3]},"memory":{"totalBytes":8192000000,)"
            R"("freeBytes":6144000000,"usedBytes":2048000000,"usedPercent":25},"disks":[{"mount":"/",)"
            R"("totalBytes":1000,"freeBytes":250,"usedBytes":700,"usedPercent":73.68}],"network":[)"
            R"({"name":"lo","addressCount":2,"internal":true,"families":["IPv4","IPv6"]},)"
            R"({"name":"eth0","addressCount":2,"internal":false,"families":["IPv4","IPv6"]},)"
            R"({"name":"wg0","addressCount":0,"internal":false,"families":[]}]})");
}

TEST(Diagnostics, UnreadableHostFallsBack) {
  auto reader = fixtureReader("host-garbage");
  // Both injected callables now fail, so disks and network must come out empty.
  reader.listInterfaces = [] { return Result<std::vector<Interface>>(fail("getifaddrs: denied")); };
  reader.usageOf = [](const std::string&) -> Result<DiskUsage> { return fail("statvfs: denied"); };
  const auto doc = Encode(Diag(reader, parseRFC3339("2026-03-01T08:15:00Z").value()));
  EXPECT_EQ(doc["os"]["hostname"], "unknown");
  EXPECT_EQ(doc["os"]["release"], "");
  EXPECT_EQ(doc["uptimeSeconds"], 0);
  // Cores is still 4, the count the Reader was built with, while model, speed and load fall back
  // to "unknown" and zeros.
  EXPECT_EQ(json::compact(doc["cpu"]), R"({"model":"unknown","cores":4,"speedMHz":0,"loadAvg":[0,0,0]})");
  EXPECT_EQ(json::compact(doc["memory"]), R"({"totalBytes":0,"freeBytes":0,"usedBytes":0,"usedPercent":0})");
  EXPECT_EQ(json::compact(doc["disks"]), "[]");
  EXPECT_EQ(json::compact(doc["network"]), "[]");
}

TEST(Diagnostics, DiskRules) {
  const auto usage = [](const std::string& path) -> Result<DiskUsage> {
    if (path == "/empty") {
      return DiskUsage{path, 0, 0, 0, 0};
    }
    if (path == "/gone") {
      return fail("statvfs /gone: no such file");
    }
    return DiskUsage{path, 100, 10, 90, 140};  // a reader's percent above 100 is clamped
  };
  // Six mounts reduce to two. "/dev/b" has no mount point, "/empty" reports zero size, the second
  // "/" is a duplicate and "/gone" fails, which leaves "/" and "/data" in input order.
  const std::vector<Mount> mounts = {
      {"/dev/a", "/", "ext4"}, {"/dev/b", "", "ext4"}, {"/dev/c", "/empty", "ext4"},
      {"/dev/a", "/", "ext4"}, {"/dev/d", "/gone", "ext4"}, {"/dev/e", "/data", "xfs"}};
  const auto disks = collectDisks(mounts, usage);
  ASSERT_EQ(disks.size(), 2U);
  EXPECT_EQ(disks[0].Mount, "/");
  EXPECT_EQ(disks[0].UsedPercent, 100);
  EXPECT_EQ(disks[1].Mount, "/data");

  // If the mount list cannot be read, only "/" is probed; when that fails too, the result is
  // empty.
  const Result<std::vector<Mount>> unreadable = fail("mounts: denied");
  const auto fallback = collectDisks(unreadable, usage);
  ASSERT_EQ(fallback.size(), 1U);
  EXPECT_EQ(fallback[0].Mount, "/");
  EXPECT_TRUE(collectDisks(unreadable, [](const std::string&) -> Result<DiskUsage> { return fail("no"); }).empty());
}

TEST(Diagnostics, InterfaceFamilies) {
  // Families are deduplicated and listed IPv4 before IPv6 whatever the address order, while
  // AddressCount counts every address, including repeats.
  const auto net = collectNetwork(std::vector<Interface>{iface("v6", true, false, {}, {"fe80::1/64", "2001:db8::1/64"}),
                                                         iface("both", true, false, {}, {"fe80::1/64", "10.0.0.1/8", "10.0.0.1/8"})});
  EXPECT_EQ(net[0].Families, (std::vector<std::string>{"IPv6"}));
  EXPECT_EQ(net[1].Families, (std::vector<std::string>{"IPv4", "IPv6"}));
  EXPECT_EQ(net[1].AddressCount, 3);  // duplicates counted
}

TEST(HostFactsRules, TailscaleRange) {
  struct Case {
    const char* address;
    bool want;
  };
  const Case cases[] = {{"100.64.0.1", true},        {"100.127.255.254", true}, {"100.101.2.3", true},
                        {"::ffff:100.64.0.1", true}, {"100.63.255.255", false}, {"100.128.0.1", false},
                        {"10.64.0.1", false},        {"fd7a:115c::1", false},   {"", false},
                        {"not an ip", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isTailscale(c.address), c.want) << c.address;
  }
}

TEST(HostFactsRules, InternalAddresses) {
  const std::vector<Interface> withTailscale = {
      iface("lo", true, true, {}, {"127.0.0.1/8"}),
      iface("eth0", true, false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, {"169.254.3.3/16", "192.168.1.20/24"}),
      iface("docker0", false, false, {0x02, 0x42, 0, 0, 0, 1}, {"172.17.0.1/16"}),
      iface("eth1", true, false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f}, {"10.1.1.1/8", "::ffff:10.9.9.9/104"}),
      iface("tailscale0", true, false, {}, {"100.101.2.3/32", "fd7a:115c:a1e0::1/128"}),
  };
  EXPECT_EQ(nonLoopbackIPv4(withTailscale), (std::vector<std::string>{"192.168.1.20", "10.1.1.1", "10.9.9.9", "100.101.2.3"}));
  // Primary is the routed address; secondary prefers the isTailscale candidate over the next one
  // in order.
  EXPECT_EQ(internalIPs(withTailscale, "192.168.1.20"), std::make_pair(std::string("192.168.1.20"), std::string("100.101.2.3")));
  // The routed address is the Tailscale one: the next candidate follows.
  EXPECT_EQ(internalIPs(withTailscale, "100.101.2.3"), std::make_pair(std::string("100.101.2.3"), std::string("192.168.1.20")));

  auto without = withTailscale;
  without.pop_back();
  // With tailscale0 removed, the secondary is simply the next candidate after the primary.
  EXPECT_EQ(internalIPs(without, "192.168.1.20").second, "10.1.1.1");
  // Route lookup failed: the first candidate is the primary.
  EXPECT_EQ(internalIPs(without, ""), std::make_pair(std::string("192.168.1.20"), std::string("10.1.1.1")));
  // The MAC is written as lowercase two-digit hex joined by colons. Down interfaces are searched
  // too, and an empty or unknown address gives "".
  EXPECT_EQ(macForIP(without, "192.168.1.20"), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(macForIP(without, "172.17.0.1"), "02:42:00:00:00:01");  // down interfaces count
  EXPECT_EQ(macForIP(without, ""), "");
  EXPECT_EQ(macForIP(without, "192.168.1.2"), "");

  const Result<std::vector<Interface>> unreadable = fail("getifaddrs: denied");
  // An unreadable interface list gives two empty strings, not a failure.
  EXPECT_EQ(internalIPs(unreadable, ""), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(macForIP(unreadable, "192.168.1.20"), "");
}

TEST(HostFactsRules, FixtureHost) {
  // The fixture host yields a kernel build and boot time but no serial and no domain join; a
  // garbled host leaves the build empty and the boot time 0.
  auto facts = HostFacts(fixtureReader("host-basic"));
  EXPECT_EQ(facts.OSBuild, "6.1.0-28-amd64");
  EXPECT_EQ(facts.BootTimeEpoch, 1765000000);
  EXPECT_TRUE(facts.SerialNumber.empty());
  EXPECT_FALSE(facts.DomainJoined);
  auto degraded = HostFacts(fixtureReader("host-garbage"));
  EXPECT_EQ(degraded.OSBuild, "");
  EXPECT_EQ(degraded.BootTimeEpoch, 0);
}

}  // namespace
}  // namespace bw::collect
