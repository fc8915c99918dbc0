#include "collect/process.h"
#include "collect/facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/clock.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace bw::collect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fixture's boot time.
const SysTime kBoot{seconds(1765000000)};

std::string statLine(pid_t pid, const std::string& comm, std::uint64_t utime, std::uint64_t startTicks) {
  return std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) + " 0 0 0 20 0 3 0 " +
         std::to_string(startTicks) + " 1000 100 18446744073709551615 1 1\n";
}

// A writable copy of the basic host.
struct HostCopy {
  testing::TempDir dir;
  HostCopy() {
    std::filesystem::copy(fixture("host-basic"), dir.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }
  Reader reader(int cpus) const { return Reader(HostPaths::under(dir.path()), cpus); }
  void setStat(pid_t pid, const std::string& line) const {
    testing::writeText(dir.path() / "proc" / std::to_string(pid) / "stat", line);
  }
};

const ProcessSample* find(const ProcessesResponse& r, std::int64_t pid) {
  for (const auto& s : r.Processes) {
    if (s.PID == pid) {
      return &s;
    }
  }
  return nullptr;
}

TEST(Processes, FixtureDocument) {
  ASSERT_EQ(::sysconf(_SC_CLK_TCK), 100) << "the fixture's tick counts assume 100 Hz";
  const Reader reader(HostPaths::under(fixture("host-basic")), 2);
  ProcessTable table;
  EXPECT_FALSE(table.lastListing());
  const BlockedSet blocked = {"/opt/index/indexer-worker-pool"};
  const auto now = kBoot + seconds(150);
  const auto response = Processes(reader, table, 0, &blocked, now);
  EXPECT_FALSE(response.NetMonitored);
  ASSERT_EQ(response.Processes.size(), 3U);  // 300 vanished and 400 is garbage: skipped
  // The listing names the same processes, also with a limit below their count.
  ASSERT_TRUE(table.lastListing());
  EXPECT_EQ(table.lastListing()->processes, 3U);
  EXPECT_EQ(table.lastListing()->at, now);
  Processes(reader, table, 1, &blocked, now + seconds(5));
  EXPECT_EQ(table.lastListing()->processes, 3U);
  EXPECT_EQ(table.lastListing()->at, now + seconds(5));
  EXPECT_EQ(response.Processes[0].PID, 200);  // 10 s over 60 s on 2 processors
  EXPECT_EQ(response.Processes[0].CPUPercent, 8.3);
  EXPECT_EQ(response.Processes[1].PID, 100);
  EXPECT_EQ(response.Processes[2].PID, 500);

  const long page = ::sysconf(_SC_PAGESIZE);
  const auto nginx = json::compact(Encode(*find(response, 100)));
  EXPECT_EQ(nginx, R"({"pid":100,"name":"nginx","cpuPercent":1,"memBytes":)" + std::to_string(2000 * page) +
                       R"(,"memPercent":)" + json::compact(json::Record(round1(2000.0 * page / 8192000000 * 100))) +
                       R"(,"threads":3,"handles":4,"diskReadBytes":123456,"diskWriteBytes":654321,"cpuTimeSeconds":2,)"
                       R"("uptimeSeconds":100,"startedAt":"2025-12-06T05:47:30Z","user":"www-data","exePath":"/usr/sbin/nginx"})");
  const auto* indexer = find(response, 200);
  EXPECT_EQ(indexer->Name, "indexer-worker-pool");
  EXPECT_EQ(indexer->User, "alice");
  EXPECT_EQ(indexer->Blocked, std::optional<bool>(true));
  // No time used, unknown user, unreadable io and executable: keys left out.
  EXPECT_EQ(json::compact(Encode(*find(response, 500))),
            R"({"pid":500,"name":"my (odd) app","cpuPercent":0,"memBytes":)" + std::to_string(10 * page) +
                R"(,"memPercent":0,"threads":2,"handles":1,"uptimeSeconds":30,"startedAt":"2025-12-06T05:48:40Z"})");

  const auto doc = Encode(response);
  EXPECT_FALSE(doc.contains("netSource"));
  EXPECT_EQ(doc.begin().key(), "generatedAt");
}

TEST(Processes, MeasuredBetweenCalls) {
  HostCopy host;
  const Reader reader = host.reader(8);
  ProcessTable table;
  const auto t0 = kBoot + seconds(1000);
  host.setStat(100, statLine(100, "nginx", 1000, 100));
  Processes(reader, table, 0, nullptr, t0);

  // 4 processor-seconds over 2 seconds on 8 processors.
  host.setStat(100, statLine(100, "nginx", 1400, 100));
  EXPECT_EQ(find(Processes(reader, table, 0, nullptr, t0 + seconds(2)), 100)->CPUPercent, 25.0);

  // Half a second after the previous call: the lifetime average (18 s over 1001 s on 8).
  host.setStat(100, statLine(100, "nginx", 1800, 100));
  EXPECT_EQ(find(Processes(reader, table, 0, nullptr, t0 + milliseconds(2500)), 100)->CPUPercent, 0.2);

  // Fewer processor seconds than last time: a reused ID, the lifetime average.
  host.setStat(100, statLine(100, "nginx", 100, 100));
  EXPECT_EQ(find(Processes(reader, table, 0, nullptr, t0 + seconds(10)), 100)->CPUPercent, 0.0);
  host.setStat(100, statLine(100, "nginx", 80100, 100));
  EXPECT_EQ(find(Processes(reader, table, 0, nullptr, t0 + seconds(11)), 100)->CPUPercent, 100.0);  // clamped

  // A process younger than a second on its first appearance.
  host.setStat(777, statLine(777, "fresh", 50, 100500));
  EXPECT_EQ(find(Processes(reader, table, 0, nullptr, kBoot + milliseconds(1005500)), 777)->CPUPercent, 0.0);
}

TEST(Processes, LimitsAndFailures) {
  const Reader reader(HostPaths::under(fixture("host-basic")), 2);
  ProcessTable table;
  const auto now = kBoot + seconds(150);
  for (int limit : {-1, 0, 3, 500}) {
    EXPECT_EQ(Processes(reader, table, limit, nullptr, now).Processes.size(), 3U) << limit;
  }
  const auto one = Processes(reader, table, 1, nullptr, now);
  ASSERT_EQ(one.Processes.size(), 1U);
  EXPECT_EQ(one.Processes[0].PID, 200);

  const Reader missing(HostPaths::under(fixture("does-not-exist")), 2);
  const auto empty = Processes(missing, table, 0, nullptr, now);
  EXPECT_EQ(json::compact(Encode(empty)).substr(json::compact(Encode(empty)).find("\"netMonitored\"")),
            R"("netMonitored":false,"processes":[]})");

  const Reader garbage(HostPaths::under(fixture("host-garbage")), 2);
  EXPECT_TRUE(Processes(garbage, table, 0, nullptr, now).Processes.empty());
}

TEST(Processes, Selection) {
  const auto candidate = [](pid_t pid, double cpu, double net) {
    Candidate c;
    c.pid = pid;
    c.sample.PID = pid;
    c.sample.CPUPercent = cpu;
    c.netRate = net;
    return c;
  };
  const std::vector<Candidate> all = {candidate(1, 5, 0), candidate(2, 9, 0), candidate(3, 5, 900),
                                      candidate(4, 0, 300), candidate(5, 0, 0), candidate(6, 1, 800)};
  const auto pids = [](const std::vector<Candidate>& picked) {
    std::vector<pid_t> out;
    for (const auto& c : picked) {
      out.push_back(c.pid);
    }
    return out;
  };
  struct Case {
    int n;
    bool net;
    std::vector<pid_t> want;
  };
  const Case cases[] = {
      {6, false, {1, 2, 3, 4, 5, 6}},  // everything, listing order
      {10, true, {1, 2, 3, 4, 5, 6}},
      {3, false, {2, 1, 3}},  // ties keep listing order
      {2, false, {2, 1}},
      {3, true, {2, 1, 3, 6}},     // one network pick (3/2), 3 already taken
      {4, true, {2, 1, 3, 6, 4}},  // two network picks
      {1, true, {2}},              // 1/2 = 0 network picks
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pids(selectProcesses(all, c.n, c.net)), c.want) << c.n << " " << c.net;
  }
}

TEST(Processes, NamesWithInvalidBytesStillEncode) {
  // The kernel's command names are arbitrary bytes.
  ProcessSample sample;
  sample.PID = 7;
  sample.Name = "bad\xff<name>";
  EXPECT_EQ(json::compact(Encode(sample)),
            "{\"pid\":7,\"name\":\"bad\xef\xbf\xbd\\u003cname\\u003e\",\"cpuPercent\":0,\"memBytes\":0,\"memPercent\":0}");
}

TEST(Processes, LifetimeRule) {
  const auto now = kBoot + seconds(100);
  const auto ms = [](SysTime t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); };
  EXPECT_EQ(lifetimeCPU(10, std::nullopt, now, 2), 0);
  EXPECT_EQ(lifetimeCPU(10, 0, now, 2), 0);
  EXPECT_EQ(lifetimeCPU(10, ms(now - milliseconds(999)), now, 2), 0);
  EXPECT_DOUBLE_EQ(lifetimeCPU(10, ms(now - seconds(50)), now, 2), 10);
  EXPECT_DOUBLE_EQ(lifetimeCPU(10, ms(now - seconds(50)), now, 0), 20);  // at least one processor
}

TEST(Processes, UserNamesAreLookedUpOncePerUid) {
  HostCopy host;
  const Reader reader = host.reader(2);
  ProcessTable table;
  const auto now = kBoot + seconds(150);
  const auto user = [&](SysTime at) { return find(Processes(reader, table, 0, nullptr, at), 200)->User; };
  EXPECT_EQ(user(now), "alice");
  EXPECT_EQ(table.userLookups(), 3);  // uids 33, 1000 and 4242 (which has no name)
  testing::writeText(host.dir.path() / "etc/passwd", "alicia:x:1000:1000::/home/alicia:/bin/bash\n");
  EXPECT_EQ(user(now + seconds(5)), "alice");
  EXPECT_EQ(table.userLookups(), 3);
  // Names are asked again once they are older than their lifetime.
  EXPECT_EQ(user(now + kUserNameLifetime), "alicia");
  EXPECT_EQ(table.userLookups(), 6);
}

TEST(Processes, PrimeFillsTheTable) {
  HostCopy host;
  // Booted 100 s ago: process 200 (90 s after boot, 10 s of processor time)
  // averages 100 % over its life on one processor.
  const FakeClock clock;
  const auto boot = unixSeconds(clock.now()) - 100;
  testing::writeText(host.dir.path() / "proc/stat", "cpu  1 1 1 1\nbtime " + std::to_string(boot) + "\n");
  const Reader reader = host.reader(1);
  ProcessTable table;
  PrimeProcesses(reader, table, clock.now());
  // Later calls measure against the primed table: no time used since.
  EXPECT_EQ(find(Processes(reader, table, 0, nullptr, clock.now() + seconds(2)), 200)->CPUPercent, 0.0);
  ProcessTable unprimed;
  // Unprimed: the lifetime average, 10 s over the 12 s since it started.
  EXPECT_EQ(find(Processes(reader, unprimed, 0, nullptr, clock.now() + seconds(2)), 200)->CPUPercent, 83.3);
}

}  // namespace
}  // namespace bw::collect
