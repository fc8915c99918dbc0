#pragma once
// Pure parsers for the kernel's text files under /proc and /etc. Each takes
// the file's content and never does I/O, so that truncated, empty or garbage
// input can be tested directly; the reader (reader.h) does the reading.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace bw::collect {

struct LoadAverage {
  double one = 0, five = 0, fifteen = 0;
};

// "virtual memory": used = total - available, used percent = used / total.
struct VirtualMemory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;
  double usedPercent = 0;
};

struct CpuInfo {
  std::string model;
  double mhz = 0;
};

// The machine-wide processor time counters of the "cpu" line of /proc/stat,
// in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// One mounted file system of the mount table.
struct Mount {
  std::string device;
  std::string mountpoint;
  std::string fstype;
};

struct NetCounters {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// One interface's line of /proc/net/dev.
struct InterfaceCounters {
  std::string name;
  std::uint64_t receivedBytes = 0;
  std::uint64_t receivedPackets = 0;
  std::uint64_t sentBytes = 0;
  std::uint64_t sentPackets = 0;
};

// The swap lines of /proc/meminfo.
struct SwapMemory {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

// The figures of /proc/<pid>/stat the inventory needs.
struct ProcStat {
  std::string comm;
  std::uint64_t utimeTicks = 0;
  std::uint64_t stimeTicks = 0;
  std::int64_t threads = 0;
  std::uint64_t startTicks = 0;  // since boot
  std::int64_t rssPages = 0;
};

struct IoCounters {
  std::uint64_t readBytes = 0;   // rchar: every byte read through system calls
  std::uint64_t writeBytes = 0;  // wchar
};

// One socket as the kernel's socket tables list it.
struct Socket {
  int type = 0;  // 1 stream, 2 datagram; Unix-domain sockets keep their own type number
  std::string localAddr;
  std::uint32_t localPort = 0;
  std::string remoteAddr;
  std::uint32_t remotePort = 0;
  std::string state;  // "NONE" for kinds without a state
  std::uint32_t pid = 0;
  std::uint64_t inode = 0;
};

Result<VirtualMemory> parseMeminfo(std::string_view text);
// SwapTotal and SwapFree; fails when either is missing.
Result<SwapMemory> parseSwap(std::string_view meminfo);
Result<LoadAverage> parseLoadAverage(std::string_view text);
// One entry per "processor" block, in order.
std::vector<CpuInfo> parseCpuInfo(std::string_view text);
Result<CpuTimes> parseCpuTimes(std::string_view stat);
Result<std::int64_t> parseBootTime(std::string_view stat);
Result<double> parseUptime(std::string_view text);
// The value of `key` in an os-release file (quotes removed), or "".
std::string parseOsReleaseValue(std::string_view text, std::string_view key);
// File system types the kernel does not mark "nodev".
std::vector<std::string> parseDeviceFilesystems(std::string_view text);
// /proc/self/mounts; octal escapes (\040) in paths are decoded.
std::vector<Mount> parseMounts(std::string_view text);
// /proc/net/dev summed over every interface.
Result<NetCounters> parseNetDev(std::string_view text);
// /proc/net/dev per interface, in the file's order; malformed lines are
// skipped.
std::vector<InterfaceCounters> parseNetDevInterfaces(std::string_view text);
Result<ProcStat> parseProcStat(std::string_view text);
// The real user ID from /proc/<pid>/status.
Result<std::uint32_t> parseRealUid(std::string_view status);
Result<IoCounters> parseIo(std::string_view text);
// uid -> name from an /etc/passwd file; the first entry of a uid wins.
std::map<std::uint32_t, std::string> parsePasswd(std::string_view text);

// The kernel cuts a command name at 15 characters; such a name is replaced by
// the base name of the first command-line word when that begins with it.
std::string processName(std::string_view comm, std::string_view cmdline);

// /proc/net/{tcp,udp,tcp6,udp6}: `type` is 1 for tcp, 2 for udp; `ipv6` for
// the "6" tables. Malformed lines are skipped.
std::vector<Socket> parseInetSockets(std::string_view text, int type, bool ipv6);
// /proc/net/unix.
std::vector<Socket> parseUnixSockets(std::string_view text);
// One line of those tables into `out`, whose strings keep their storage from
// line to line; false for a heading or malformed line (`out` is then
// unspecified).
bool parseInetSocketLine(std::string_view line, int type, bool ipv6, Socket& out);
bool parseUnixSocketLine(std::string_view line, Socket& out);
// The inode of an fd link text "socket:[12345]", or 0.
std::uint64_t socketInode(std::string_view link);

}  // namespace bw::collect
