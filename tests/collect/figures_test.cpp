/*
 * Tests the numeric host figures: the net-dev and swap parsers, ReadHostFigures over a fixture
 * host, and busyRatio between two CPU readings. Every source in HostFigures is optional or a list.
 * An unreadable source therefore leaves its field unset or empty, and the rest are still filled,
 * as the missing-root test checks.
 */
#include "collect/figures.h"

#include <gtest/gtest.h>

#include "collect/procfs.h"
#include "fixtures.h"

namespace bw::collect {
namespace {

TEST(ProcfsParse, NetDevPerInterface) {
  // The two header lines are skipped, and a name may have leading spaces or no space before its
  // first number ("eth0:500000"). Received bytes and packets are fields one and two; sent bytes
  // and packets are fields nine and ten. The "bad", "worse" and nameless lines are all dropped.
  const auto interfaces = parseNetDevInterfaces(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls\n"
      "    lo:   1000      10    0    0    0     0          0         0     1000      10    0    0    0     0\n"
      "eth0:500000 4000 0 0 0 0 0 0 250000 3000 0 0 0 0 0 0\n"
      "  bad: 1 2 3\n"
      "  worse: x 1 0 0 0 0 0 0 1 1 0 0\n"
      "   : 1 1 0 0 0 0 0 0 1 1 0 0\n");
  ASSERT_EQ(interfaces.size(), 2U);
  EXPECT_EQ(interfaces[0].name, "lo");
  EXPECT_EQ(interfaces[1].name, "eth0");
  EXPECT_EQ(interfaces[1].receivedBytes, 500000U);
  EXPECT_EQ(interfaces[1].receivedPackets, 4000U);
  EXPECT_EQ(interfaces[1].sentBytes, 250000U);
  EXPECT_EQ(interfaces[1].sentPackets, 3000U);
  EXPECT_TRUE(parseNetDevInterfaces("").empty());
}

TEST(ProcfsParse, Swap) {
  // Values are in kB and multiplied by 1024; MemTotal is ignored.
  const auto swap = parseSwap("MemTotal: 1000 kB\nSwapTotal: 2048 kB\nSwapFree: 1024 kB\n");
  ASSERT_TRUE(swap);
  EXPECT_EQ(swap->total, 2048U * 1024);
  EXPECT_EQ(swap->free, 1024U * 1024);
  // Free never exceeds the total, whatever the file says.
  EXPECT_EQ(parseSwap("SwapTotal: 1 kB\nSwapFree: 5 kB\n")->free, 1024U);
  // A missing SwapTotal or SwapFree, a zero total or a non-numeric value gives no swap figure at
  // all.
  for (const char* bad : {"", "SwapTotal: 0 kB\n", "SwapFree: 0 kB\n", "SwapTotal: x kB\nSwapFree: 1 kB\n"}) {
    EXPECT_FALSE(parseSwap(bad)) << bad;
  }
}

TEST(HostFigures, ReadFromTheFixtureHost) {
  Reader reader(HostPaths::under(fixture("host-basic")), 2);
  reader.usageOf = [](const std::string& path) -> Result<DiskUsage> {
    return DiskUsage{path, 1000, 400, 600, 60};
  };
  // An arbitrary instant; the figures carry it back unchanged as their timestamp.
  const SysTime now{std::chrono::seconds(1'700'000'000)};
  const HostFigures figures = ReadHostFigures(reader, now);
  EXPECT_EQ(figures.at, now);
  EXPECT_EQ(figures.logicalCpus, 2);
  ASSERT_TRUE(figures.cpu);
  EXPECT_EQ(figures.cpu->total, 9435U);
  EXPECT_EQ(figures.cpu->busy, 1335U);
  ASSERT_TRUE(figures.memory);
  EXPECT_EQ(figures.memory->total, std::uint64_t{8000000} * 1024);
  EXPECT_FALSE(figures.swap);  // the fixture has SwapTotal without SwapFree
  ASSERT_TRUE(figures.uptime);
  // Uptime keeps its fractional seconds as a double.
  EXPECT_DOUBLE_EQ(*figures.uptime, 3600.75);
  // The disks of the diagnostics document: each mount point once.
  std::vector<std::string> mounts;
  for (const auto& disk : figures.disks) {
    mounts.push_back(disk.Mount);
  }
  // Here usageOf succeeds for every path, so "/boot/efi" and the mount point containing a space
  // are kept, unlike in the diagnostics fixture test.
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/boot/efi", "/srv/tank", "/mnt/my disk"}));
  ASSERT_EQ(figures.interfaces.size(), 2U);
  EXPECT_EQ(figures.interfaces[1].name, "eth0");
  // Sockets by the connection snapshot's protocol words and the state words;
  // the malformed line of the TCP table is skipped.
  ASSERT_TRUE(figures.sockets);
  // Keyed by (protocol word, state word); the UDP socket, which has no state, is counted under
  // "NONE".
  const std::map<std::pair<std::string, std::string>, std::int64_t> expected = {
      {{"tcp", "LISTEN"}, 1}, {{"tcp", "ESTABLISHED"}, 2}, {{"udp", "NONE"}, 1},
      {{"tcp6", "LISTEN"}, 1}, {{"tcp6", "ESTABLISHED"}, 1},
  };
  EXPECT_EQ(*figures.sockets, expected);
}

TEST(HostFigures, UnreadableSourcesAreLeftOut) {
  // Nothing exists under this root and every disk probe fails, so every optional is unset and both
  // lists are empty.
  Reader reader(HostPaths::under("/nonexistent/host"), 1);
  reader.usageOf = [](const std::string&) -> Result<DiskUsage> { return fail("no such file system"); };
  const HostFigures figures = ReadHostFigures(reader, SysTime{});
  EXPECT_FALSE(figures.cpu);
  EXPECT_FALSE(figures.load);
  EXPECT_FALSE(figures.memory);
  EXPECT_FALSE(figures.swap);
  EXPECT_FALSE(figures.sockets);
  EXPECT_FALSE(figures.uptime);
  EXPECT_TRUE(figures.disks.empty());
  EXPECT_TRUE(figures.interfaces.empty());
}

TEST(HostFigures, BusyRatioBetweenTwoReadings) {
  const struct {
    // The ratio is busy growth over total growth, for example (150-100)/(1100-1000) = 0.5. No
    // growth in total, or a counter going down, gives no ratio.
    CpuTimes before, after;
    std::optional<double> ratio;
  } cases[] = {
      {{100, 1000}, {150, 1100}, 0.5},
      {{100, 1000}, {100, 1100}, 0.0},
      {{100, 1000}, {200, 1100}, 1.0},
      {{100, 1000}, {100, 1000}, std::nullopt},  // no time passed
      {{100, 1000}, {90, 1100}, std::nullopt},   // a counter went back
      {{100, 1000}, {150, 900}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(busyRatio(c.before, c.after), c.ratio) << c.after.busy << "/" << c.after.total;
  }
}

}  // namespace
}  // namespace bw::collect
