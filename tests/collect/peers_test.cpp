// The reader and the documents on this machine, checked against independent
// tools reading the same kernel state.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <sstream>

#include "collect/facts.h"
#include "collect/process.h"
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

TEST(Peers, ProcessMatchesPs) {
  testing::Child spinner(BW_PEER_SPIN, {"4", "busy"});
  ASSERT_TRUE(spinner.waitForOutput("ready", std::chrono::seconds(10)));
  const Reader reader;
  ProcessTable table;
  Processes(reader, table, 0, nullptr);
  // Measured over a second and a bit, the busy peer is among the top 200.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto response = Processes(reader, table, 200, nullptr);
  const ProcessSample* found = nullptr;
  for (const auto& sample : response.Processes) {
    if (sample.PID == spinner.pid()) {
      found = &sample;
    }
  }
  ASSERT_NE(found, nullptr);
  std::istringstream ps(shell("ps -o pid=,comm=,user=,nlwp= -p " + std::to_string(spinner.pid())));
  std::int64_t pid = 0;
  std::string comm, user;
  std::int64_t threads = 0;
  ps >> pid >> comm >> user >> threads;
  EXPECT_EQ(found->PID, pid);
  EXPECT_EQ(found->Name, comm);
  EXPECT_EQ(found->User, user);
  EXPECT_EQ(found->Threads, std::optional<std::int64_t>(threads));
  EXPECT_EQ(found->ExePath, std::filesystem::canonical(BW_PEER_SPIN).string());
  EXPECT_GT(found->CPUPercent, 0);
  EXPECT_TRUE(found->Handles.has_value());
  EXPECT_TRUE(found->StartedAt.size() == 20);
}

}  // namespace
}  // namespace bw::collect
