/*
 * Tests for the procfs parsers and for the Reader. They run against text snippets, the checked-in
 * host-basic and host-garbage trees, temporary trees built by each test, and one live check on
 * this machine. A Reader built from HostPaths::under(root) and a processor count takes every file
 * from that root, so a tree built by a test stands in for /proc and /etc. Malformed input must
 * make a parser or reader operation report failure or return an empty result, never abort, so one
 * bad file costs only the values that come from it.
 */
#include "collect/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <tuple>

#include "collect/connections.h"
#include "collect/procfs.h"
#include "core/files.h"
#include "core/text.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace bw::collect {
namespace {

// Values arrive in kB and are multiplied by 1024. Used is total minus available, so 1000 kB and
// 250 kB give 1024000 and 256000 bytes, 768000 used, which is 75 percent.
TEST(ProcfsParse, Meminfo) {
  auto memory = parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total, 1024000U);
  EXPECT_EQ(memory->available, 256000U);
  EXPECT_EQ(memory->used, 768000U);
  EXPECT_DOUBLE_EQ(memory->usedPercent, 75);
  // Without the kernel's estimate: free + buffers + cached.
  auto old = parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\n");
  ASSERT_TRUE(old);
  // Free 100 plus buffers 50 plus cached 50 makes 200 kB.
  EXPECT_EQ(old->available, 200U * 1024);
  // Rejected input: empty text, a total with no value or a non-numeric value, a zero total, and
  // bytes that are not text.
  for (const char* bad : {"", "MemTotal:", "MemTotal: x kB", "MemTotal: 0 kB\n", "\xff\xfe"}) {
    EXPECT_FALSE(parseMeminfo(bad)) << bad;
  }
}

TEST(ProcfsParse, SmallFilesRejectGarbage) {
  // All three averages are required, so two fields or non-numeric words fail.
  EXPECT_TRUE(parseLoadAverage("0.10 0.20 0.30 1/2 3\n"));
  EXPECT_FALSE(parseLoadAverage("0.10 0.20"));
  EXPECT_FALSE(parseLoadAverage("a b c"));
  EXPECT_FALSE(parseUptime(""));
  // A negative uptime is rejected, and so is a btime line with no value.
  EXPECT_FALSE(parseUptime("-1 2"));
  EXPECT_FALSE(parseBootTime("cpu 1 2 3\nbtime\n"));
  EXPECT_EQ(*parseBootTime("btime 1700000000\n"), 1700000000);
  // Only the aggregate "cpu" line is accepted, not a per-processor line such as cpu0.
  EXPECT_FALSE(parseCpuTimes("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parseCpuTimes("cpu  1 2 x 4\n"));
  // The first eight fields sum to 10+1+5+80+4+0+0+0 = 100, so the guest 7 is not added again. Busy
  // is 100 minus idle 80 minus iowait 4, which is 16.
  auto times = parseCpuTimes("cpu  10 1 5 80 4 0 0 0 7 0\n");
  ASSERT_TRUE(times);
  EXPECT_EQ(times->total, 100U);  // guest time is already inside user time
  EXPECT_EQ(times->busy, 16U);    // idle and iowait are not busy
  EXPECT_FALSE(parseIo("rchar: 1\n"));
  EXPECT_FALSE(parseRealUid("Uid:\n"));
  // The real uid is the first of the four values on the Uid line.
  EXPECT_EQ(*parseRealUid("Name:\tx\nUid:\t1000\t0\t0\t0\n"), 1000U);
}

TEST(ProcfsParse, ProcStat) {
  // The command name holds parentheses and runs to the last ")". Counting from the pid as field 1,
  // utime 150 is field 14, stime 50 is 15, threads 7 is 20, start time 9000 is 22 and rss 33 is
  // 24.
  auto stat = parseProcStat(
      "42 (a (b) c) S 1 42 42 0 -1 0 0 0 0 0 150 50 0 0 20 0 7 0 9000 100 33 18446744073709551615 1 1");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->comm, "a (b) c");
  EXPECT_EQ(stat->utimeTicks, 150U);
  EXPECT_EQ(stat->stimeTicks, 50U);
  EXPECT_EQ(stat->threads, 7);
  EXPECT_EQ(stat->startTicks, 9000U);
  EXPECT_EQ(stat->rssPages, 33);
  // Rejected: empty text, a name that is never closed, a name with no opening parenthesis, too few
  // fields after the name, and non-text bytes.
  for (const char* bad : {"", "42 (x", "42 x) S", "42 (x) S 1 2 3", "\xff\xfe\x00"}) {
    EXPECT_FALSE(parseProcStat(bad)) << bad;
  }
}

// A 15-character kernel name is replaced by the base name of the command line's first word, but
// only when that base name begins with it. A NUL or a space ends the first word, as the
// rewritten-title case shows. A name with no command line, or with a base name that does not
// match, is kept as it is.
TEST(ProcfsParse, ProcessNameFifteenCharacterRule) {
  struct Case {
    const char* comm;
    std::string cmdline;
    const char* want;
  };
  const Case cases[] = {
      {"nginx", std::string("/usr/sbin/nginx\0-g", 18), "nginx"},
      {"indexer-worker-", std::string("/opt/indexer-worker-pool\0x", 26), "indexer-worker-pool"},
      {"indexer-worker-", "/usr/bin/python3", "indexer-worker-"},  // base name does not begin with it
      {"indexer-worker-", "", "indexer-worker-"},                  // no command line (kernel thread)
      {"indexer-worker-", "indexer-worker-pool --rewritten-title", "indexer-worker-pool"},
      {"", "anything", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processName(c.comm, c.cmdline), c.want) << c.comm;
  }
}

TEST(ProcfsParse, SocketTables) {
  auto tcp = parseInetSockets(
      "  sl  local_address rem_address   st\n"
      "   0: 0100007F:1538 0100007F:9C40 01 0:0 0:0 0 1000 0 77 1\n"
      "   1: 0100007F:15 short\n",
      1, false);
  ASSERT_EQ(tcp.size(), 1U);
  EXPECT_EQ(tcp[0].localAddr, "127.0.0.1");
  EXPECT_EQ(tcp[0].localPort, 5432U);
  EXPECT_EQ(tcp[0].remotePort, 40000U);
  EXPECT_EQ(tcp[0].state, "ESTABLISHED");
  EXPECT_EQ(tcp[0].inode, 77U);
  auto udp6 = parseInetSockets("0: 0000000000000000FFFF00000100007F:0035 00000000000000000000000000000000:0000 07 0 0 0 0 0 9\n", 2,
                               true);
  ASSERT_EQ(udp6.size(), 1U);
  // An IPv4 peer of a dual-stack socket is written as IPv4: "udp", and
  // loopback when it is 127.x.
  EXPECT_EQ(udp6[0].localAddr, "127.0.0.1");
  EXPECT_EQ(udp6[0].remoteAddr, "::");
  EXPECT_EQ(protocolOf(udp6[0].type, udp6[0].localAddr, "127.0.0.1"), "udp");
  EXPECT_EQ(classifyDirection(udp6[0].localAddr, 53, "127.0.0.1", 40000, "ESTABLISHED"), "loopback");
  // Both mapped addresses of the first row are written as IPv4. The second row keeps its IPv6 form
  // in compressed notation.
  auto tcp6 = parseInetSockets(
      "0: 0000000000000000FFFF00000500000A:0016 0000000000000000FFFF00000900000A:C958 01 0 0 0 0 0 9\n"
      "1: 000080FE00000000FF005452CD5A11FE:0016 00000000000000000000000000000000:0000 0A 0 0 0 0 0 9\n",
      1, true);
  ASSERT_EQ(tcp6.size(), 2U);
  EXPECT_EQ(tcp6[0].localAddr, "10.0.0.5");
  EXPECT_EQ(tcp6[0].remoteAddr, "10.0.0.9");
  EXPECT_EQ(tcp6[1].localAddr, "fe80::5254:ff:fe11:5acd");
  EXPECT_EQ(udp6[0].state, "NONE");
  // The header and the row cut short after its first fields are skipped. The path is the rest of
  // the line, so the space in "/run/a b.sock" is kept. A row with no path gets an empty local
  // address, and the Type column becomes the numeric type.
  auto unix = parseUnixSockets(
      "Num RefCount Protocol Flags Type St Inode Path\n"
      "0: 00000002 00000000 00010000 0001 01 11 /run/a b.sock\n"
      "0: 00000002 00000000 00000000 0002 01 12\n"
      "0: 0002\n");
  ASSERT_EQ(unix.size(), 2U);
  EXPECT_EQ(unix[0].localAddr, "/run/a b.sock");
  EXPECT_EQ(unix[0].type, 1);
  EXPECT_EQ(unix[1].localAddr, "");
  EXPECT_EQ(unix[1].type, 2);
  // Only a "socket:[N]" target with N all digits yields an inode; any other link target gives 0.
  EXPECT_EQ(socketInode("socket:[123]"), 123U);
  EXPECT_EQ(socketInode("pipe:[123]"), 0U);
  EXPECT_EQ(socketInode("socket:[12x]"), 0U);
}

TEST(ReaderLive, HostNameIsTheKernelsHostName) {
  // A default-constructed Reader reads the live machine's files.
  const Reader live;
  const auto name = live.hostName();
  ASSERT_TRUE(name) << name.error().message();
  const auto text = readFile("/proc/sys/kernel/hostname");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*name, trimSpace(*text));
  // The hostname inside hostFacts must agree with the dedicated hostName call.
  EXPECT_EQ(live.hostFacts().value().hostname, *name);
}

TEST(ReaderFixture, HostBasicFacts) {
  Reader reader(HostPaths::under(fixture("host-basic")), 2);
  auto facts = reader.hostFacts();
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->hostname, "fixture-host");
  EXPECT_EQ(facts->uptime, 3600U);
  EXPECT_EQ(facts->bootTime, 1765000000);
  EXPECT_EQ(facts->platformVersion, "12");
  EXPECT_EQ(facts->kernelVersion, "6.1.0-28-amd64");

  // cpuInfo returns one entry per processor found in the fixture, each with its model and clock
  // rate.
  auto cpus = reader.cpuInfo();
  ASSERT_TRUE(cpus);
  ASSERT_EQ(cpus->size(), 2U);
  EXPECT_EQ((*cpus)[0].model, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_DOUBLE_EQ((*cpus)[0].mhz, 2200.146);
  EXPECT_DOUBLE_EQ(reader.loadAverage()->five, 0.41);
  EXPECT_EQ(reader.virtualMemory()->available, 6000000ULL * 1024);
  EXPECT_EQ(reader.netCounters()->sent, 251000U);
  EXPECT_EQ(reader.netCounters()->received, 501000U);

  auto parts = reader.partitions();
  ASSERT_TRUE(parts);
  std::vector<std::string> mounts;
  for (const auto& p : *parts) {
    mounts.push_back(p.mountpoint);
  }
  // Repeated mountpoints such as / come back as separate partitions, and a mountpoint with a space
  // is kept whole.
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/boot/efi", "/", "/srv/tank", "/mnt/my disk"}));
}

// A sandboxed service sees its own mount namespace; the disks are those of
// init's table, and the process's own table serves only without it.
TEST(ReaderFixture, PartitionsComeFromInitsMountTable) {
  bw::testing::TempDir dir;
  const auto proc = dir.path() / "proc";
  bw::testing::writeText(proc / "filesystems", "nodev\ttmpfs\n\text4\n");
  bw::testing::writeText(proc / "self/mounts",
                         "/dev/sda1 / ext4 ro 0 0\n/dev/sda1 /tmp ext4 rw 0 0\n"
                         "/dev/sda1 /var/lib/Brackenwatcher ext4 rw 0 0\ntmpfs /dev tmpfs rw 0 0\n");
  // With only the process's own table, 3 of its 4 lines are kept, since tmpfs is marked nodev in
  // the filesystems list and /dev is dropped.
  const Reader reader(HostPaths::under(dir.path()), 1);
  auto own = reader.partitions();
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->size(), 3U);

  // Once init's table exists it replaces the own table entirely, so /tmp and the service's state
  // directory disappear and /srv appears.
  bw::testing::writeText(proc / "1/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /srv ext4 rw 0 0\n");
  auto machine = reader.partitions();
  ASSERT_TRUE(machine) << machine.error().message();
  std::vector<std::string> mounts;
  for (const auto& mount : *machine) {
    mounts.push_back(mount.mountpoint);
  }
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/srv"}));
}

TEST(ReaderFixture, ProcessesAndDegradedEntries) {
  Reader reader(HostPaths::under(fixture("host-basic")), 2);
  auto pids = reader.pids();
  ASSERT_TRUE(pids);
  // pids lists every numeric entry, including those whose files are gone or garbled; the
  // per-process reads then fail one by one.
  EXPECT_EQ(*pids, (std::vector<pid_t>{100, 200, 300, 400, 500}));
  EXPECT_EQ(*reader.processName(100), "nginx");
  EXPECT_EQ(*reader.processName(200), "indexer-worker-pool");
  EXPECT_EQ(*reader.processName(500), "my (odd) app");
  EXPECT_FALSE(reader.processName(300));  // vanished
  EXPECT_FALSE(reader.processName(400));  // garbage
  EXPECT_FALSE(reader.processName(999));  // never existed
  EXPECT_EQ(*reader.exe(100), "/usr/sbin/nginx");
  EXPECT_EQ(*reader.exe(200), "/opt/Index/indexer-worker-pool");
  EXPECT_FALSE(reader.exe(300));
  EXPECT_EQ(*reader.fdCount(100), 4);
  EXPECT_EQ(reader.io(100)->writeBytes, 654321U);
  EXPECT_FALSE(reader.io(500));
  EXPECT_EQ(*reader.realUid(100), 33U);
  EXPECT_EQ(*reader.userName(33), "www-data");
  // A uid with no passwd entry yields no name rather than the number as text.
  EXPECT_FALSE(reader.userName(4242));
}

TEST(ReaderFixture, SocketsWithOwners) {
  Reader reader(HostPaths::under(fixture("host-basic")), 2);
  auto sockets = reader.sockets();
  ASSERT_TRUE(sockets);
  ASSERT_EQ(sockets->size(), 10U);  // 3 tcp, 1 udp, 2 tcp6, 4 unix; the garbage line is skipped
  const auto& listen = (*sockets)[0];
  EXPECT_EQ(listen.localAddr, "0.0.0.0");
  EXPECT_EQ(listen.localPort, 22U);
  EXPECT_EQ(listen.state, "LISTEN");
  // Owners are found by matching each socket's inode against the socket links under the processes'
  // fd directories, as the long-table test builds them.
  EXPECT_EQ(listen.pid, 100U);
  EXPECT_EQ((*sockets)[2].pid, 200U);
  EXPECT_EQ((*sockets)[3].pid, 500U);  // udp 0.0.0.0:53
  EXPECT_EQ((*sockets)[4].localAddr, "::");
  EXPECT_EQ((*sockets)[5].localAddr, "::1");
  EXPECT_EQ((*sockets)[5].pid, 0U);  // nobody holds it
  // An abstract Unix-domain name is shown with a leading @, and its spaces and colons are kept.
  EXPECT_EQ((*sockets)[9].localAddr, "@/tmp/seq:packet path");
  EXPECT_EQ((*sockets)[9].type, 5);
}

TEST(ReaderFixture, NamedSocketsAreTheNamedPrefixOfTheFullList) {
  Reader reader(HostPaths::under(fixture("host-basic")), 2);
  auto all = reader.sockets();
  ASSERT_TRUE(all);
  std::vector<Socket> named;
  std::copy_if(all->begin(), all->end(), std::back_inserter(named), [](const Socket& s) { return !s.localAddr.empty(); });
  ASSERT_EQ(named.size(), 9U);  // the unnamed Unix-domain socket is left out
  // For every limit from 0 to one past the named count, namedSockets must return exactly the first
  // min(limit, 9) named entries of the full list, equal in every field including owner and inode.
  for (std::size_t limit = 0; limit <= named.size() + 1; ++limit) {
    auto kept = reader.namedSockets(limit);
    ASSERT_TRUE(kept) << limit;
    ASSERT_EQ(kept->size(), std::min(limit, named.size())) << limit;
    for (std::size_t i = 0; i < kept->size(); ++i) {
      const auto& got = (*kept)[i];
      const auto& want = named[i];
      EXPECT_EQ(std::tie(got.type, got.localAddr, got.localPort, got.remoteAddr, got.remotePort, got.state, got.pid,
                         got.inode),
                std::tie(want.type, want.localAddr, want.localPort, want.remoteAddr, want.remotePort, want.state,
                         want.pid, want.inode))
          << "limit " << limit << ", entry " << i;
    }
  }
  // A missing tree is an error here, not an empty list.
  EXPECT_FALSE(Reader(HostPaths::under(fixture("does-not-exist")), 1).namedSockets(5));
}

// Tables far larger than the reader's buffer: lines cut by the buffer's
// edges are joined, a line longer than the buffer is skipped, the last line
// may lack its line break, and the owners are found for the kept sockets.
TEST(ReaderFixture, LongSocketTables) {
  testing::TempDir dir;
  // Each row is about 150 bytes. Local ports run from 1024 (hex 0400) upward and inodes from
  // 10000, so row i carries port 1024+i and inode 10000+i.
  constexpr int kLines = 5000;  // about 750 KB
  std::string tcp = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (int i = 0; i < kLines; ++i) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "%4d: 0100007F:%04X 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 %d 1 "
                  "0000000000000000 20 4 30 10 -1\n",
                  i, 1024 + i, 10000 + i);
    tcp += line;
  }
  testing::writeText(dir / "proc/net/tcp", tcp);
  std::string unix = "Num       RefCount Protocol Flags    Type St Inode Path\n";
  // A 70000-character path makes this line longer than the reader's buffer, so it is skipped. The
  // last line has no line break.
  unix += "0000000000000000: 00000002 00000000 00010000 0001 01 501 /" + std::string(70000, 'x') + "\n";
  unix += "0000000000000000: 00000002 00000000 00010000 0001 01 502 /run/last.sock";  // no line break
  testing::writeText(dir / "proc/net/unix", unix);
  std::filesystem::create_directories(dir / "proc/42/fd");
  // fd 3 owns the first TCP row (inode 10000), fd 4 the last (14999) and fd 5 the last Unix row
  // (502). fd 6 points at a long non-socket path and is ignored.
  std::filesystem::create_symlink("socket:[10000]", dir / "proc/42/fd/3");
  std::filesystem::create_symlink("socket:[14999]", dir / "proc/42/fd/4");
  std::filesystem::create_symlink("socket:[502]", dir / "proc/42/fd/5");
  std::filesystem::create_symlink("/" + std::string(200, 'p'), dir / "proc/42/fd/6");
  Reader reader(HostPaths::under(dir.path()), 1);

  auto all = reader.sockets();
  ASSERT_TRUE(all);
  // 5000 TCP rows plus /run/last.sock: the oversized Unix line is the only one dropped.
  ASSERT_EQ(all->size(), static_cast<std::size_t>(kLines) + 1);
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ((*all)[i].localPort, static_cast<std::uint32_t>(1024 + i)) << i;
    ASSERT_EQ((*all)[i].inode, static_cast<std::uint64_t>(10000 + i)) << i;
  }
  EXPECT_EQ((*all)[0].pid, 42U);
  EXPECT_EQ((*all)[kLines - 1].pid, 42U);
  // Row 1's inode 10001 has no descriptor, so its owner is 0.
  EXPECT_EQ((*all)[1].pid, 0U);
  EXPECT_EQ(all->back().localAddr, "/run/last.sock");
  EXPECT_EQ(all->back().pid, 42U);

  // The first three named sockets are TCP rows 0 to 2, ports 1024 to 1026.
  auto kept = reader.namedSockets(3);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 3U);
  EXPECT_EQ((*kept)[0].pid, 42U);
  EXPECT_EQ((*kept)[2].localPort, 1026U);
}

// In the garbage tree every fact read fails. cpuInfo and sockets succeed with empty lists, and
// pids succeeds while each per-process read fails.
TEST(ReaderFixture, GarbageTreeFailsEachOperationCleanly) {
  Reader reader(HostPaths::under(fixture("host-garbage")), 1);
  EXPECT_FALSE(reader.hostFacts());
  EXPECT_FALSE(reader.bootTime());
  EXPECT_FALSE(reader.loadAverage());
  EXPECT_FALSE(reader.virtualMemory());
  EXPECT_FALSE(reader.cpuTimes());
  EXPECT_FALSE(reader.partitions());
  EXPECT_FALSE(reader.netCounters());
  auto cpus = reader.cpuInfo();
  ASSERT_TRUE(cpus);
  EXPECT_TRUE(cpus->empty());
  auto pids = reader.pids();
  ASSERT_TRUE(pids);
  for (pid_t pid : *pids) {
    EXPECT_FALSE(reader.processName(pid));
    EXPECT_FALSE(reader.realUid(pid));
    EXPECT_FALSE(reader.io(pid));
  }
  auto sockets = reader.sockets();
  ASSERT_TRUE(sockets);
  EXPECT_TRUE(sockets->empty());

  // Unlike the garbage tree, a missing root makes pids and sockets fail outright.
  Reader missing(HostPaths::under(fixture("does-not-exist")), 1);
  EXPECT_FALSE(missing.pids());
  EXPECT_FALSE(missing.sockets());
}

}  // namespace
}  // namespace bw::collect
