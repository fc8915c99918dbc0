#pragma once
// The system-metrics reader: host facts, processor, memory, disks,
// interfaces, processes and sockets of a Linux machine, read from /proc, /sys,
// /etc and a few system calls. Every path is taken under the folders of
// `HostPaths`, so the same reader runs on a fixture tree in the tests.
//
// Each operation may fail; callers apply their own fallbacks. Per-process
// operations fail for a process that has exited or is not readable.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collect/procfs.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace bw::collect {

// Where the reader finds the machine.
struct HostPaths {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path etc = "/etc";
  // Prefix of mount points when their usage is asked ("/" on a live host).
  std::filesystem::path root = "/";

  // proc, sys and etc below one fixture folder, which is also the root.
  static HostPaths under(const std::filesystem::path& root);
};

struct HostInfo {
  std::string hostname;
  std::uint64_t uptime = 0;    // seconds
  std::int64_t bootTime = 0;   // Unix seconds
  std::string os = "linux";
  std::string platformVersion;  // distribution version (os-release VERSION_ID)
  std::string kernelVersion;
  std::string kernelArch;
};

struct DiskUsage {
  std::string path;
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t used = 0;
  double usedPercent = 0;
};

struct IPAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  int prefix = 0;

  std::string ip() const;    // "192.168.1.20", "fe80::1"
  std::string text() const;  // with the prefix: "192.168.1.20/24"
};

struct Interface {
  std::string name;
  int index = 0;
  std::vector<std::string> flags;  // "up", "broadcast", "loopback", "pointtopoint", "multicast", "running"
  bool up = false;
  bool loopback = false;
  std::vector<unsigned char> hardwareAddr;
  std::vector<IPAddress> addrs;
};

class Reader {
 public:
  // `logicalCpus` of 0 counts the processors this process may run on.
  explicit Reader(HostPaths paths = {}, int logicalCpus = 0);

  [[nodiscard]] const HostPaths& paths() const { return paths_; }
  // Counted once, at construction.
  [[nodiscard]] int logicalCpus() const { return logicalCpus_; }
  [[nodiscard]] double ticksPerSecond() const { return ticks_; }

  // Fails when the host name, the uptime or the boot time cannot be read;
  // the distribution and kernel versions are empty when unreadable.
  [[nodiscard]] Result<HostInfo> hostFacts() const;
  // The host name alone, as in `hostFacts`: one small read.
  [[nodiscard]] Result<std::string> hostName() const;
  [[nodiscard]] Result<std::int64_t> bootTime() const;
  [[nodiscard]] Result<std::vector<CpuInfo>> cpuInfo() const;
  [[nodiscard]] Result<LoadAverage> loadAverage() const;
  [[nodiscard]] Result<VirtualMemory> virtualMemory() const;
  [[nodiscard]] Result<SwapMemory> swapMemory() const;
  // Seconds since boot, with the fraction.
  [[nodiscard]] Result<double> uptime() const;
  [[nodiscard]] Result<CpuTimes> cpuTimes() const;
  // Mounted file systems in mount-table order, device-backed types only
  // (types the kernel does not mark "nodev", and zfs).
  [[nodiscard]] Result<std::vector<Mount>> partitions() const;
  [[nodiscard]] Result<DiskUsage> diskUsage(const std::string& path) const;
  [[nodiscard]] Result<std::vector<Interface>> interfaces() const;
  // Summed over every interface, loopback included.
  [[nodiscard]] Result<NetCounters> netCounters() const;
  // Byte and packet counters of each interface.
  [[nodiscard]] Result<std::vector<InterfaceCounters>> interfaceCounters() const;

  [[nodiscard]] Result<std::vector<pid_t>> pids() const;
  [[nodiscard]] Result<ProcStat> procStat(pid_t pid) const;
  // The command name with the 15-character rule applied.
  [[nodiscard]] Result<std::string> processName(pid_t pid, const ProcStat& stat) const;
  [[nodiscard]] Result<std::string> processName(pid_t pid) const;
  [[nodiscard]] Result<std::string> exe(pid_t pid) const;
  [[nodiscard]] Result<std::int64_t> fdCount(pid_t pid) const;
  [[nodiscard]] Result<IoCounters> io(pid_t pid) const;
  [[nodiscard]] Result<std::uint32_t> realUid(pid_t pid) const;
  // The user-database name of `uid`.
  [[nodiscard]] Result<std::string> userName(std::uint32_t uid) const;

  // TCP and UDP over IPv4 and IPv6, then Unix-domain sockets, each with the
  // first process found holding it (0 when none).
  [[nodiscard]] Result<std::vector<Socket>> sockets() const;
  // The first `limit` of those with a local address (unnamed Unix-domain
  // sockets left out), with the same owners. Tables past the last kept socket
  // are not read, and owners are looked for only until each kept one has its.
  [[nodiscard]] Result<std::vector<Socket>> namedSockets(std::size_t limit) const;
  // TCP and UDP sockets over IPv4 and IPv6 counted by protocol word ("tcp",
  // "tcp6", "udp", "udp6", as in the connection snapshot) and state word
  // ("NONE" for UDP). Only the kernel's socket tables are read: no owner is
  // looked for.
  [[nodiscard]] Result<std::map<std::pair<std::string, std::string>, std::int64_t>> socketCounts() const;

  // Test seams: the operating system's interface list and file-system
  // usage, which do not live under the fixture folders.
  std::function<Result<std::vector<Interface>>()> listInterfaces;
  std::function<Result<DiskUsage>(const std::string& path)> usageOf;

 private:
  [[nodiscard]] std::string procPath(pid_t pid, const char* file) const;
  [[nodiscard]] Result<std::vector<Socket>> scanSockets(std::size_t limit, bool namedOnly) const;

  HostPaths paths_;
  int logicalCpus_ = 1;
  double ticks_ = 100;
};

// The operating system's interfaces with flags, hardware and IP addresses.
Result<std::vector<Interface>> systemInterfaces();
// statvfs figures of `path`, reported under `name`.
Result<DiskUsage> statUsage(const std::string& path, const std::string& name);

}  // namespace bw::collect
