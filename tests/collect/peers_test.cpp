// The reader and the documents on this machine, checked against independent
// tools reading the same kernel state.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <sstream>

#include "collect/facts.h"
#include "collect/connections.h"
#include "collect/process.h"
#include "collect/reader.h"
#include "core/clock.h"
#include "core/text.h"
#include "support/process.h"

namespace bw::collect {
namespace {

// Runs the command through /bin/sh and returns its standard output. A nonzero exit is recorded as
// a failure together with the command and its standard error, yet the output is still returned, so
// the test goes on with whatever was printed.
std::string shell(const std::string& command) {
  const auto done = testing::run("/bin/sh", {"-c", command});
  EXPECT_EQ(done.exitStatus, 0) << command << ": " << done.err;
  return done.out;
}

// Trims whitespace such as awk's trailing newline, then parses a decimal. strtoull yields 0 when
// no digits are found, so a failed command reads as 0.
std::uint64_t toU64(std::string_view text) { return std::strtoull(std::string(trimSpace(text)).c_str(), nullptr, 10); }

TEST(Peers, BootTimeMatchesProcStat) {
  const auto facts = hostInfo(Reader());
  // Boot time must equal /proc/stat's btime, and the HostFacts document must carry the same value
  // that hostInfo reports.
  EXPECT_EQ(facts.bootTime, static_cast<std::int64_t>(toU64(shell("awk '/^btime/ {print $2}' /proc/stat"))));
  EXPECT_EQ(HostFacts(Reader()).BootTimeEpoch, facts.bootTime);
  EXPECT_EQ(facts.hostname, std::string(trimSpace(shell("uname -n"))));
  EXPECT_EQ(facts.kernelVersion, std::string(trimSpace(shell("uname -r"))));
}

TEST(Peers, MemoryMatchesMeminfo) {
  const auto diag = Diag(Reader(), systemClock().now());
  // /proc/meminfo counts in kB, so the value is multiplied by 1024 to compare in bytes.
  const auto total = toU64(shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo")) * 1024;
  const auto available = toU64(shell("awk '/^MemAvailable:/ {print $2}' /proc/meminfo")) * 1024;
  EXPECT_EQ(diag.Memory.TotalBytes, total);
  // Available memory moves a little between the two reads.
  EXPECT_NEAR(static_cast<double>(diag.Memory.FreeBytes), static_cast<double>(available), 64.0 * 1024 * 1024);
  // Used is derived, total minus available, so it must match exactly.
  EXPECT_EQ(diag.Memory.UsedBytes, diag.Memory.TotalBytes - diag.Memory.FreeBytes);
}

TEST(Peers, DisksMatchDf) {
  const auto diag = Diag(Reader(), systemClock().now());
  ASSERT_FALSE(diag.Disks.empty());
  for (const auto& disk : diag.Disks) {
    // df -B1 prints bytes and tail drops the header, so the three numbers arrive in --output
    // order. The mount is single-quoted, so a path with spaces reaches df intact.
    std::istringstream df(shell("df -B1 --output=size,used,avail '" + disk.Mount + "' | tail -n 1"));
    std::uint64_t size = 0, used = 0, avail = 0;
    df >> size >> used >> avail;
    EXPECT_EQ(disk.TotalBytes, size) << disk.Mount;
    // Used and free space can shift between the two reads, so they get the 64 MiB tolerance used
    // for memory, while the total must match exactly.
    EXPECT_NEAR(static_cast<double>(disk.UsedBytes), static_cast<double>(used), 64.0 * 1024 * 1024) << disk.Mount;
    EXPECT_NEAR(static_cast<double>(disk.FreeBytes), static_cast<double>(avail), 64.0 * 1024 * 1024) << disk.Mount;
  }
}

TEST(Peers, InterfacesAndRoute) {
  const auto diag = Diag(Reader(), systemClock().now());
  bool loopback = false;
  for (const auto& iface : diag.Network) {
    if (iface.Name == "lo") {
      // Passes only if lo is marked internal and lists at least one address family.
      loopback = iface.Internal && !iface.Families.empty();
    }
  }
  EXPECT_TRUE(loopback);
  const auto facts = HostFacts(Reader());
  const auto routed = primaryIP();
  // On a host without a routed address primaryIP is empty and the check is skipped.
  if (!routed.empty()) {
    EXPECT_EQ(facts.InternalIP, routed);
  }
}

TEST(Peers, ProcessMatchesPs) {
  // Four threads and a busy main thread give the peer measurable processor time and a known count
  // to compare with ps's nlwp column.
  testing::Child spinner(BW_PEER_SPIN, {"4", "busy"});
  ASSERT_TRUE(spinner.waitForOutput("ready", std::chrono::seconds(10)));
  const Reader reader;
  ProcessTable table;
  // A first call with limit 0 records each process's processor time in the table, so the second
  // call measures usage over the interval between the two.
  Processes(reader, table, 0, nullptr, systemClock().now());
  // Measured over a second and a bit, the busy peer is among the top 200.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto response = Processes(reader, table, 200, nullptr, systemClock().now());
  const ProcessSample* found = nullptr;
  for (const auto& sample : response.Processes) {
    if (sample.PID == spinner.pid()) {
      found = &sample;
    }
  }
  ASSERT_NE(found, nullptr);
  // The trailing = on each column suppresses ps's header, leaving one line of pid, name, user and
  // thread count.
  std::istringstream ps(shell("ps -o pid=,comm=,user=,nlwp= -p " + std::to_string(spinner.pid())));
  std::int64_t pid = 0;
  std::string comm, user;
  std::int64_t threads = 0;
  ps >> pid >> comm >> user >> threads;
  EXPECT_EQ(found->PID, pid);
  EXPECT_EQ(found->Name, comm);
  EXPECT_EQ(found->User, user);
  EXPECT_EQ(found->Threads, std::optional<std::int64_t>(threads));
  // Compared with the canonical path, since the executable link resolves symlinks.
  EXPECT_EQ(found->ExePath, std::filesystem::canonical(BW_PEER_SPIN).string());
  EXPECT_GT(found->CPUPercent, 0);
  EXPECT_TRUE(found->Handles.has_value());
  // 20 characters is the length of a seconds-precision UTC timestamp ending in Z.
  EXPECT_TRUE(found->StartedAt.size() == 20);
}

// Run as an unprivileged user, other users' /proc entries are partly
// unreadable: their executable, descriptors and I/O counters are left out,
// the rest of the document stands. As root the check runs in a child that
// gives up its privileges.
int unprivilegedInventoryCheck() {
  const Reader reader;
  ProcessTable table;
  const auto response = Processes(reader, table, 200, nullptr, systemClock().now());
  if (response.Processes.empty()) {
    // Each failed expectation has its own exit code, because in the forked case only the status
    // reaches the parent. 10 means nothing was listed.
    return 10;
  }
  // Samples owned by the current user are skipped. If the uid has no name, the samples skipped are
  // those with an empty user.
  const std::string me = reader.userName(::getuid()).value_or("");
  int others = 0;
  for (const auto& sample : response.Processes) {
    if (sample.User == me) {
      continue;
    }
    ++others;
    if (!sample.ExePath.empty() || sample.Handles || sample.DiskReadBytes) {
      return 11;  // read what should have been refused
    }
    if (sample.Name.empty() || !sample.Threads || sample.StartedAt.empty()) {
      return 12;  // lost what is readable by all
    }
  }
  // 14 means no other user's process was seen, so nothing was proved.
  if (others == 0) {
    return 14;
  }
  // The connection snapshot must still encode with its summary when other users' descriptors
  // cannot be read.
  const auto connections = Connections(reader, {}, Enricher{}, systemClock().now());
  return Encode(connections).contains("summary") ? 0 : 13;
}

TEST(Peers, OtherUsersProcessesDegradeQuietly) {
  // Without root the check runs here. As root it runs in a forked child, so dropping privileges
  // leaves the rest of the test run untouched.
  if (::geteuid() != 0) {
    EXPECT_EQ(unprivilegedInventoryCheck(), 0);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after giving up the uid the process could no longer
    // change it. Exit 20 reports a failed drop.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(20);
    }
    ::_exit(unprivilegedInventoryCheck());
  }
  int status = 0;
  // The child must end normally, and its exit code is the check's result.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A socket on 127.0.0.1 closed at the end of the test.
struct LoopbackSocket {
  // -1 means no descriptor, and the destructor closes only a valid one, so replacing fd with an
  // accepted descriptor still gets it closed.
  int fd = -1;
  // SOCK_CLOEXEC keeps the socket out of children such as the shell commands these tests start.
  explicit LoopbackSocket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~LoopbackSocket() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  std::uint16_t bind() const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    return ntohs(addr.sin_port);
  }
};

// ss lines naming `port` on either side: state, local, peer, users.
std::vector<std::vector<std::string>> ssLines(const std::string& flags, std::uint16_t port) {
  std::vector<std::vector<std::string>> out;
  // -H drops the header, and splitting on whitespace gives state, two queue counts, local address,
  // peer address, then the process column that -p adds.
  std::istringstream lines(shell("ss -H " + flags));
  std::string line;
  const std::string suffix = ":" + std::to_string(port);
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) {
      w.push_back(word);
    }
    // A line matches when either its local or its peer address ends in ":port", so both ends of
    // the loopback pair are kept. A line with no process column gets an empty users field.
    if (w.size() >= 5 && (w[3].ends_with(suffix) || w[4].ends_with(suffix))) {
      out.push_back({w[0], w[3], w[4], w.size() > 5 ? w[5] : ""});
    }
  }
  return out;
}

TEST(Peers, SocketsMatchSs) {
  LoopbackSocket listener(SOCK_STREAM);
  const auto port = listener.bind();
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  LoopbackSocket client(SOCK_STREAM);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  LoopbackSocket accepted(SOCK_STREAM);
  // Wraps the server end of the connection so it is closed along with the others.
  accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted.fd, 0);
  LoopbackSocket udp(SOCK_DGRAM);
  const auto udpPort = udp.bind();

  // The whole list: on a busy host the sockets under test may lie beyond
  // the snapshot's first 1000 entries.
  const auto connections = listConnections(Reader(), {}, Enricher{});
  // ss -p lists each owner as ("name",pid=N,fd=M), so "pid=N," matches this process exactly and
  // not a longer pid that begins with the same digits.
  const auto pidText = "pid=" + std::to_string(::getpid()) + ",";
  // Each socket ss reports on those ports is in the snapshot with the same
  // addresses, state, owner, and the right direction and protocol.
  const auto check = [&](const std::vector<std::string>& ss, const char* protocol) {
    SCOPED_TRACE(ss[0] + " " + ss[1] + " " + ss[2]);
    // Splitting at the last colon leaves any colons inside the address intact.
    const auto colon = ss[1].rfind(':');
    const auto localAddr = ss[1].substr(0, colon);
    const auto localPort = std::stoll(ss[1].substr(colon + 1));
    const NetworkConnection* found = nullptr;
    for (const auto& c : connections) {
      if (c.LocalAddr == localAddr && c.LocalPort == localPort && c.Protocol == protocol &&
          (ss[2].ends_with(":*") ? c.RemoteAddr.empty() : ss[2] == c.RemoteAddr + ":" + std::to_string(c.RemotePort))) {
        found = &c;
      }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_NE(ss[3].find(pidText), std::string::npos);
    EXPECT_EQ(found->PID, ::getpid());
    // The snapshot's process name must be the first quoted name in ss's users column.
    EXPECT_NE(ss[3].find("((\"" + found->ProcessName + "\""), std::string::npos) << ss[3] << " " << found->ProcessName;
    if (ss[0] == "LISTEN") {
      EXPECT_EQ(found->State, "LISTEN");
      EXPECT_EQ(found->Direction, "listen");
    } else if (ss[0] == "ESTAB") {
      EXPECT_EQ(found->State, "ESTABLISHED");
      EXPECT_EQ(found->Direction, "loopback");
    } else {
      // The only other state expected is the unconnected UDP socket, which the snapshot reports
      // with an empty state and the listen direction.
      EXPECT_EQ(ss[0], "UNCONN");
      EXPECT_EQ(found->State, "");
      EXPECT_EQ(found->Direction, "listen");
    }
  };
  // -t TCP, -a including listeners, -n numeric addresses, -p owning processes.
  const auto tcp = ssLines("-tanp", port);
  ASSERT_EQ(tcp.size(), 3U);  // the listener and both ends of the pair
  for (const auto& line : tcp) {
    check(line, "tcp");
  }
  const auto udpLines = ssLines("-uanp", udpPort);
  ASSERT_EQ(udpLines.size(), 1U);
  check(udpLines[0], "udp");
}

}  // namespace
}  // namespace bw::collect
