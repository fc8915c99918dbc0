// The reader and the documents on this machine, checked against independent
// tools reading the same kernel state.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "collect/facts.h"
#include "collect/reader.h"
#include "core/text.h"
#include "support/process.h"

namespace bw::collect {
namespace {

std::string shell(const std::string& command) {
  const auto done = testing::run("/bin/sh", {"-c", command});
  EXPECT_EQ(done.exitStatus, 0) << command << ": " << done.err;
  return done.out;
}

std::uint64_t toU64(std::string_view text) { return std::strtoull(std::string(trimSpace(text)).c_str(), nullptr, 10); }

TEST(Peers, BootTimeMatchesProcStat) {
  const auto facts = hostInfo(Reader());
  EXPECT_EQ(facts.bootTime, static_cast<std::int64_t>(toU64(shell("awk '/^btime/ {print $2}' /proc/stat"))));
  EXPECT_EQ(HostFacts(Reader()).BootTimeEpoch, facts.bootTime);
  EXPECT_EQ(facts.hostname, std::string(trimSpace(shell("uname -n"))));
  EXPECT_EQ(facts.kernelVersion, std::string(trimSpace(shell("uname -r"))));
}

TEST(Peers, MemoryMatchesMeminfo) {
  const auto diag = Diag(Reader());
  const auto total = toU64(shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo")) * 1024;
  const auto available = toU64(shell("awk '/^MemAvailable:/ {print $2}' /proc/meminfo")) * 1024;
  EXPECT_EQ(diag.Memory.TotalBytes, total);
  // Available memory moves a little between the two reads.
  EXPECT_NEAR(static_cast<double>(diag.Memory.FreeBytes), static_cast<double>(available), 64.0 * 1024 * 1024);
  EXPECT_EQ(diag.Memory.UsedBytes, diag.Memory.TotalBytes - diag.Memory.FreeBytes);
}

TEST(Peers, DisksMatchDf) {
  const auto diag = Diag(Reader());
  ASSERT_FALSE(diag.Disks.empty());
  for (const auto& disk : diag.Disks) {
    std::istringstream df(shell("df -B1 --output=size,used,avail '" + disk.Mount + "' | tail -n 1"));
    std::uint64_t size = 0, used = 0, avail = 0;
    df >> size >> used >> avail;
    EXPECT_EQ(disk.TotalBytes, size) << disk.Mount;
    EXPECT_NEAR(static_cast<double>(disk.UsedBytes), static_cast<double>(used), 64.0 * 1024 * 1024) << disk.Mount;
    EXPECT_NEAR(static_cast<double>(disk.FreeBytes), static_cast<double>(avail), 64.0 * 1024 * 1024) << disk.Mount;
  }
}

TEST(Peers, InterfacesAndRoute) {
  const auto diag = Diag(Reader());
  bool loopback = false;
  for (const auto& iface : diag.Network) {
    if (iface.Name == "lo") {
      loopback = iface.Internal && !iface.Families.empty();
    }
  }
  EXPECT_TRUE(loopback);
  const auto facts = HostFacts(Reader());
  const auto routed = primaryIP();
  if (!routed.empty()) {
    EXPECT_EQ(facts.InternalIP, routed);
  }
}

}  // namespace
}  // namespace bw::collect
