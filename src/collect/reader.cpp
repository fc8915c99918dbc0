/*
 * Reads facts about a Linux host, from the files under the root that HostPaths names and from
 * system calls on the running machine. Most Reader methods read one file with readFile, hand the
 * text to a pure parser from procfs.h, and pass read errors through unchanged. Socket listing
 * streams each table through one fixed buffer with eachFileLine, then findOwners walks each
 * process's descriptor folder to map socket inodes to pids. Disk usage and interface listing go
 * through the usageOf and listInterfaces function members that the constructor assigns.
 */
#include "collect/reader.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "collect/connections.h"
#include "core/files.h"
#include "core/text.h"

namespace bw::collect {
namespace {

// Builds "<what> <path>: <errno text>". err is passed in so a caller can save errno before a close
// that might change it, as the read failure below does.
std::unexpected<Error> errnoFail(std::string_view what, const std::string& path, int err) {
  return fail(std::string(what) + " " + path + ": " + errnoText(err));
}

// Counts the CPUs this process may run on, from its affinity mask. When that call fails it uses
// the online processor count. Both branches yield at least 1, never 0.
int countAllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

bool parsePid(const char* name, pid_t& pid) {
  const auto* end = name + std::strlen(name);
  const auto result = std::from_chars(name, end, pid);
  // Only a positive decimal without a leading zero passes, since from_chars must consume the whole
  // name. "1234" is accepted; "self", ".", "0" and "012" are not.
  return result.ec == std::errc() && result.ptr == end && pid > 0 && name[0] != '0';
}

// Calls `fn(pid)` for every numeric entry of the proc folder.
template <class Fn>
Result<void> eachPid(const std::filesystem::path& proc, Fn fn) {
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) {
    return errnoFail("open", proc.string(), errno);
  }
  // Entries arrive in readdir order, which is unspecified; pids() sorts them afterwards.
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (parsePid(entry->d_name, pid)) {
      fn(pid);
    }
  }
  ::closedir(dir);
  return {};
}

// Calls `fn(line)` for each line of the file at `path`, without its line
// break, until `fn` returns false. The file goes through one fixed buffer, so
// a long socket table is never held whole and only the part asked for is
// read; a line longer than the buffer is skipped.
template <class Fn>
Result<void> eachFileLine(const std::string& path, Fn fn) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errnoFail("open", path, errno);
  }
  constexpr std::size_t kBufferSize = 64 * 1024;
  // The 64 KiB stay uninitialised: read writes every byte before anything looks at it.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::size_t held = 0;   // the start of an unfinished line, at the front of the buffer
  bool skipping = false;  // inside a line longer than the buffer
  while (true) {
    // Each read appends after the held partial line, so a line split across two reads is joined.
    const ssize_t n = ::read(fd, buffer.get() + held, kBufferSize - held);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return errnoFail("read", path, err);
    }
    if (n == 0) {
      break;
    }
    const std::string_view text(buffer.get(), held + static_cast<std::size_t>(n));
    std::size_t pos = 0;
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', pos)) {
      // Complete lines are passed unless they are the tail of an over-long line. When fn returns
      // false the read ends early and still counts as success.
      if (!skipping && !fn(text.substr(pos, end - pos))) {
        ::close(fd);
        return {};
      }
      skipping = false;
      pos = end + 1;
    }
    // Bytes after the last line break are an unfinished line, moved to the front for the next
    // read. If they fill the whole buffer there is no room to finish the line, so it is dropped
    // and `skipping` suppresses its remainder up to the next break.
    held = text.size() - pos;
    if (held == kBufferSize) {
      skipping = true;
      held = 0;
    } else {
      std::memmove(buffer.get(), buffer.get() + pos, held);
    }
  }
  ::close(fd);
  // At end of file a held partial line is still delivered, but the remainder of an over-long line
  // is not.
  if (held > 0 && !skipping) {
    fn(std::string_view(buffer.get(), held));  // the last line, without a line break
  }
  return {};
}

// Gives each socket in `owners` the first process, in the proc folder's
// order, that holds it. The walk ends as soon as every socket has its owner;
// descriptors are read into fixed buffers, without an allocation each.
Result<void> findOwners(const std::filesystem::path& proc, std::unordered_map<std::uint64_t, std::uint32_t>& owners) {
  // owners maps inode to pid, with 0 meaning not found yet. unresolved starts at the map's size,
  // so every value must start at 0.
  std::size_t unresolved = owners.size();
  if (unresolved == 0) {
    return {};
  }
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) {
    return errnoFail("open", proc.string(), errno);
  }
  // Each pid's fd folder is opened relative to this descriptor with openat, without building a
  // full path.
  const int procFd = ::dirfd(dir);
  constexpr std::size_t kEntriesSize = 32 * 1024;
  const auto entries = std::make_unique_for_overwrite<char[]>(kEntriesSize);
  // Gives `pid` the sockets it holds that have no owner yet.
  const auto walk = [&](pid_t pid, int fdDir) {
    while (true) {
      // getdents64 fills the buffer with records of d_reclen bytes each. 0 means the folder is
      // exhausted; below 0 is an error. Either ends this process's walk.
      const ssize_t n = ::getdents64(fdDir, entries.get(), kEntriesSize);
      if (n <= 0) {
        return;
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries.get() + offset);
        offset += entry->d_reclen;
        // Skips "." and ".."; descriptor names are digits.
        if (entry->d_name[0] == '.') {
          continue;
        }
        char link[64];  // "socket:[<inode>]" fits; a longer target is no socket
        const ssize_t size = ::readlinkat(fdDir, entry->d_name, link, sizeof link);
        // A target filling all 64 bytes may have been cut off, while a socket link is far shorter,
        // so such a link is skipped.
        if (size <= 0 || static_cast<std::size_t>(size) == sizeof link) {
          continue;
        }
        const auto inode = socketInode(std::string_view(link, static_cast<std::size_t>(size)));
        if (inode == 0) {
          continue;
        }
        const auto it = owners.find(inode);
        // A socket already given an owner keeps it, so a socket shared by several processes goes
        // to the first pid in readdir order. Inodes absent from the map belong to sockets that
        // were not asked about.
        if (it != owners.end() && it->second == 0) {
          it->second = static_cast<std::uint32_t>(pid);
          if (--unresolved == 0) {
            return;
          }
        }
      }
    }
  };
  // Stops at the end of the folder or once every socket has an owner. Sockets never found keep pid
  // 0.
  while (unresolved > 0) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      break;
    }
    pid_t pid = 0;
    if (!parsePid(entry->d_name, pid)) {
      continue;
    }
    // Room for the longest entry name, "/fd" and the terminating NUL.
    char path[NAME_MAX + 4];
    std::snprintf(path, sizeof path, "%s/fd", entry->d_name);
    const int fdDir = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) {
      continue;  // exited, or another user's process
    }
    walk(pid, fdDir);
    ::close(fdDir);
  }
  ::closedir(dir);
  return {};
}

// Returns the first line of a file, trimmed. An empty result is an error, so callers never get ""
// as a value.
Result<std::string> firstLine(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    return std::unexpected(text.error());
  }
  const auto value = trimSpace(std::string_view(*text).substr(0, text->find('\n')));
  if (value.empty()) {
    return fail(path + ": empty");
  }
  return std::string(value);
}

// Words follow the table's order, whatever the bit order: IFF_LOOPBACK|IFF_UP gives {"up",
// "loopback"}. Set bits not in the table are left out.
std::vector<std::string> flagWords(unsigned flags) {
  static constexpr struct {
    unsigned bit;
    const char* word;
  } kFlags[] = {{IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
                {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"}};
  std::vector<std::string> words;
  for (const auto& flag : kFlags) {
    if ((flags & flag.bit) != 0) {
      words.emplace_back(flag.word);
    }
  }
  return words;
}

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) {
    return 0;
  }
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    size = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits += __builtin_popcount(bytes[i]);
  }
  return bits;
}

}  // namespace

HostPaths HostPaths::under(const std::filesystem::path& root) {
  // Every path lives under root, so another machine's tree mounted somewhere can be read through
  // its own proc, sys and etc.
  return HostPaths{root / "proc", root / "sys", root / "etc", root};
}

std::string IPAddress::ip() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  // An unsupported family makes inet_ntop fail and gives an empty text.
  if (::inet_ntop(family, bytes.data(), buffer, sizeof buffer) == nullptr) {
    return {};
  }
  return buffer;
}

std::string IPAddress::text() const { return ip() + "/" + std::to_string(prefix); }

Result<DiskUsage> statUsage(const std::string& path, const std::string& name) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return errnoFail("statvfs", path, errno);
  }
  // f_frsize is the unit of the block counts; f_bsize serves when a file system reports 0.
  const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskUsage usage;
  usage.path = name;
  usage.total = block * st.f_blocks;
  // free is what unprivileged users may still use, and used is every block not free. Blocks
  // reserved for root therefore fall outside the percent. Example: 100 blocks, 10 free and 5
  // available give used 90 and 90 / 95, about 94.7 percent.
  usage.free = block * st.f_bavail;
  usage.used = st.f_blocks >= st.f_bfree ? block * (st.f_blocks - st.f_bfree) : 0;
  const double sum = static_cast<double>(usage.used) + static_cast<double>(usage.free);
  usage.usedPercent = sum > 0 ? static_cast<double>(usage.used) / sum * 100 : 0;
  return usage;
}

Result<std::vector<Interface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail("getifaddrs: " + errnoText(errno));
  }
  std::vector<Interface> out;
  // getifaddrs lists an interface once per address. find merges entries by name into one
  // Interface, in first-seen order, with a linear search.
  const auto find = [&](const char* name) -> Interface& {
    for (auto& iface : out) {
      if (iface.name == name) {
        return iface;
      }
    }
    Interface& added = out.emplace_back();
    added.name = name;
    return added;
  };
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) {
      continue;
    }
    Interface& iface = find(entry->ifa_name);
    // Flags and the up and loopback bits come from each entry; the last entry seen for a name
    // wins.
    iface.flags = flagWords(entry->ifa_flags);
    iface.up = (entry->ifa_flags & IFF_UP) != 0;
    iface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    const sockaddr* addr = entry->ifa_addr;
    // An entry without an address still registers the interface and its flags.
    if (addr == nullptr) {
      continue;
    }
    if (addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(addr);
      iface.index = link->sll_ifindex;
      // The link-layer entry gives the index and hardware address, capped at the 8 bytes sll_addr
      // holds. An all-zero address is stored as empty.
      iface.hardwareAddr.assign(link->sll_addr, link->sll_addr + std::min<std::size_t>(link->sll_halen, 8));
      if (std::all_of(iface.hardwareAddr.begin(), iface.hardwareAddr.end(), [](unsigned char b) { return b == 0; })) {
        iface.hardwareAddr.clear();
      }
    } else if (addr->sa_family == AF_INET) {
      IPAddress ip;
      ip.family = AF_INET;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
      ip.prefix = prefixLength(entry->ifa_netmask);
      iface.addrs.push_back(ip);
    } else if (addr->sa_family == AF_INET6) {
      IPAddress ip;
      ip.family = AF_INET6;
      std::memcpy(ip.bytes.data(), reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr, 16);
      ip.prefix = prefixLength(entry->ifa_netmask);
      iface.addrs.push_back(ip);
    }
  }
  ::freeifaddrs(list);
  // Interfaces that had no link-layer entry get their index by name; if_nametoindex returns 0 for
  // an unknown name.
  for (auto& iface : out) {
    if (iface.index == 0) {
      iface.index = static_cast<int>(::if_nametoindex(iface.name.c_str()));
    }
  }
  // Orders by kernel index; stable_sort keeps first-seen order among equal indexes.
  std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

Reader::Reader(HostPaths paths, int logicalCpus)
    : listInterfaces(systemInterfaces), paths_(std::move(paths)), logicalCpus_(logicalCpus > 0 ? logicalCpus : countAllowedCpus()) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // A non-positive clock tick rate falls back to 100 per second.
  ticks_ = ticks > 0 ? static_cast<double>(ticks) : 100;
  const std::string root = paths_.root.string();
  usageOf = [root](const std::string& path) {
    // Mount points are absolute: the root is a plain prefix.
    const std::string real = root == "/" || root.empty() ? path : root + path;
    return statUsage(real, path);
  };
}

// With proc at /proc, pid 42 and "stat" give "/proc/42/stat".
std::string Reader::procPath(pid_t pid, const char* file) const {
  std::string path = paths_.proc.string();
  path += '/';
  path += std::to_string(pid);
  path += '/';
  path += file;
  return path;
}

// Host name, uptime and boot time are required; a failure there fails the call with a "host facts"
// prefix. Version, kernel release and architecture stay empty when they cannot be read.
Result<HostInfo> Reader::hostFacts() const {
  HostInfo info;
  auto hostname = hostName();
  if (!hostname) {
    return wrap("host facts", hostname.error());
  }
  info.hostname = *hostname;
  auto uptimeText = readFile((paths_.proc / "uptime").string());
  if (!uptimeText) {
    return wrap("host facts", uptimeText.error());
  }
  auto uptime = parseUptime(*uptimeText);
  if (!uptime) {
    return wrap("host facts", uptime.error());
  }
  // The cast truncates uptime to whole seconds.
  info.uptime = static_cast<std::uint64_t>(*uptime);
  auto boot = bootTime();
  if (!boot) {
    return wrap("host facts", boot.error());
  }
  info.bootTime = *boot;
  auto release = readFile((paths_.etc / "os-release").string());
  if (!release) {
    // os-release is tried in etc first, then in usr/lib under the same root.
    release = readFile((paths_.root / "usr/lib/os-release").string());
  }
  if (release) {
    info.platformVersion = parseOsReleaseValue(*release, "VERSION_ID");
  }
  if (auto kernel = firstLine((paths_.proc / "sys/kernel/osrelease").string())) {
    info.kernelVersion = *kernel;
  }
  utsname names{};
  if (::uname(&names) == 0) {
    // The architecture comes from uname, so it is the running machine's even when root points at
    // another tree.
    info.kernelArch = names.machine;
  }
  return info;
}

Result<std::string> Reader::hostName() const {
  // On the live host the kernel's node name is the content of
  // /proc/sys/kernel/hostname, in one call instead of a file's four.
  if (paths_.proc == HostPaths{}.proc) {
    utsname names{};
    if (::uname(&names) == 0) {
      // nodename may lack a terminating NUL when it fills its array, hence strnlen. A blank name
      // falls through to the file.
      const auto value = trimSpace(std::string_view(names.nodename, ::strnlen(names.nodename, sizeof names.nodename)));
      if (!value.empty()) {
        return std::string(value);
      }
    }
  }
  // Under any other proc path the file is read, so the name belongs to that tree.
  return firstLine((paths_.proc / "sys/kernel/hostname").string());
}

Result<std::int64_t> Reader::bootTime() const {
  auto stat = readFile((paths_.proc / "stat").string());
  if (!stat) {
    return std::unexpected(stat.error());
  }
  return parseBootTime(*stat);
}

Result<std::vector<CpuInfo>> Reader::cpuInfo() const {
  auto text = readFile((paths_.proc / "cpuinfo").string());
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseCpuInfo(*text);
}

Result<LoadAverage> Reader::loadAverage() const {
  auto text = readFile((paths_.proc / "loadavg").string());
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseLoadAverage(*text);
}

Result<VirtualMemory> Reader::virtualMemory() const {
  auto text = readFile((paths_.proc / "meminfo").string());
  if (!text) {
    return std::unexpected(text.error());
  }
  // virtualMemory and swapMemory each read meminfo themselves, so two calls see two separate
  // readings.
  return parseMeminfo(*text);
}

Result<SwapMemory> Reader::swapMemory() const {
  auto text = readFile((paths_.proc / "meminfo").string());
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseSwap(*text);
}

Result<double> Reader::uptime() const {
  auto text = readFile((paths_.proc / "uptime").string());
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseUptime(*text);
}

Result<CpuTimes> Reader::cpuTimes() const {
  auto text = readFile((paths_.proc / "stat").string());
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseCpuTimes(*text);
}

Result<std::vector<Mount>> Reader::partitions() const {
  auto filesystems = readFile((paths_.proc / "filesystems").string());
  if (!filesystems) {
    return std::unexpected(filesystems.error());
  }
  // The machine's mount table is init's. A sandboxed service has a mount
  // namespace of its own, where private /tmp, read-only and writable binds
  // would show up as more copies of the same disks; its own table serves only
  // when init's cannot be read.
  auto table = readFile((paths_.proc / "1/mounts").string());
  if (!table) {
    table = readFile((paths_.proc / "self/mounts").string());
  }
  if (!table) {
    return std::unexpected(table.error());
  }
  auto physical = parseDeviceFilesystems(*filesystems);
  // Keeps only mounts whose type is device-backed in the filesystems file, or zfs, which is added
  // by hand.
  physical.emplace_back("zfs");
  std::vector<Mount> out;
  for (auto& mount : parseMounts(*table)) {
    if (std::find(physical.begin(), physical.end(), mount.fstype) != physical.end()) {
      out.push_back(std::move(mount));
    }
  }
  return out;
}

// Both forward to the function members assigned in the constructor.
Result<DiskUsage> Reader::diskUsage(const std::string& path) const { return usageOf(path); }

Result<std::vector<Interface>> Reader::interfaces() const { return listInterfaces(); }

Result<NetCounters> Reader::netCounters() const {
  auto text = readFile((paths_.proc / "net/dev").string());
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseNetDev(*text);
}

Result<std::vector<InterfaceCounters>> Reader::interfaceCounters() const {
  auto text = readFile((paths_.proc / "net/dev").string());
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseNetDevInterfaces(*text);
}

Result<std::vector<pid_t>> Reader::pids() const {
  std::vector<pid_t> out;
  auto listed = eachPid(paths_.proc, [&](pid_t pid) { out.push_back(pid); });
  if (!listed) {
    return std::unexpected(listed.error());
  }
  // Sorted ascending, since readdir gives no order.
  std::sort(out.begin(), out.end());
  return out;
}

Result<ProcStat> Reader::procStat(pid_t pid) const {
  auto text = readFile(procPath(pid, "stat"));
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseProcStat(*text);
}

Result<std::string> Reader::processName(pid_t pid, const ProcStat& stat) const {
  std::string name;
  // Only a name the kernel may have cut, 15 characters or more, costs the extra cmdline read. An
  // unreadable cmdline passes an empty text, which keeps comm.
  if (stat.comm.size() >= 15) {
    auto cmdline = readFile(procPath(pid, "cmdline"));
    name = collect::processName(stat.comm, cmdline ? *cmdline : std::string());
  } else {
    name = stat.comm;
  }
  // An empty name is reported as an error rather than returned blank.
  if (name.empty()) {
    return fail("process " + std::to_string(pid) + ": no name");
  }
  return name;
}

Result<std::string> Reader::processName(pid_t pid) const {
  auto stat = procStat(pid);
  if (!stat) {
    return std::unexpected(stat.error());
  }
  return processName(pid, *stat);
}

Result<std::string> Reader::exe(pid_t pid) const {
  const auto path = procPath(pid, "exe");
  char buffer[4096];
  // The target is the n bytes readlink returned, since readlink adds no NUL. A result of 0 or less
  // becomes an error carrying errno's text.
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0) {
    return errnoFail("readlink", path, errno);
  }
  return std::string(withoutDeletedMark(std::string_view(buffer, static_cast<std::size_t>(n))));
}

Result<std::int64_t> Reader::fdCount(pid_t pid) const {
  const auto path = procPath(pid, "fd");
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return errnoFail("open", path, errno);
  }
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Each entry not starting with '.' is one open descriptor.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

Result<IoCounters> Reader::io(pid_t pid) const {
  auto text = readFile(procPath(pid, "io"));
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseIo(*text);
}

Result<std::uint32_t> Reader::realUid(pid_t pid) const {
  auto text = readFile(procPath(pid, "status"));
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseRealUid(*text);
}

Result<std::string> Reader::userName(std::uint32_t uid) const {
  // Only the live /etc uses the system's user lookup. Any other etc path parses that tree's passwd
  // file, so the names belong to the host being read.
  if (paths_.etc == "/etc") {
    // The live user database, which may reach beyond /etc/passwd.
    passwd entry{};
    passwd* found = nullptr;
    // A failed call, a missing entry and an empty name all give the same "unknown user id"
    // failure.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
      return std::string(found->pw_name);
    }
    return fail("unknown user id " + std::to_string(uid));
  }
  auto text = readFile((paths_.etc / "passwd").string());
  if (!text) {
    return std::unexpected(text.error());
  }
  // The whole passwd file is read and parsed on every call.
  const auto users = parsePasswd(*text);
  const auto it = users.find(uid);
  if (it == users.end()) {
    return fail("unknown user id " + std::to_string(uid));
  }
  return it->second;
}

Result<std::vector<Socket>> Reader::sockets() const { return scanSockets(SIZE_MAX, false); }

Result<std::vector<Socket>> Reader::namedSockets(std::size_t limit) const { return scanSockets(limit, true); }

// limit caps how many sockets are kept. namedOnly keeps only sockets with a non-empty local
// address; inet sockets always have one, so it drops only Unix-domain sockets without a path.
Result<std::vector<Socket>> Reader::scanSockets(std::size_t limit, bool namedOnly) const {
  struct Table {
    const char* file;
    int type;  // 0 for the Unix-domain table
    bool ipv6;
  };
  // Tables are read in this order, so a limit fills from TCP first and reaches the Unix table
  // last.
  static constexpr Table kTables[] = {
      {"net/tcp", 1, false}, {"net/udp", 2, false}, {"net/tcp6", 1, true}, {"net/udp6", 2, true}, {"net/unix", 0, false}};
  std::vector<Socket> all;
  // A limit of 0 returns an empty list without reading any table.
  if (limit == 0) {
    return all;
  }
  bool any = false;
  Socket socket;  // one scratch record: its strings keep their storage from line to line
  for (const auto& table : kTables) {
    if (all.size() >= limit) {
      break;  // the tables after the last kept socket are not read
    }
    const auto before = all.size();
    auto read = eachFileLine((paths_.proc / table.file).string(), [&](std::string_view line) {
      const bool parsed = table.type == 0 ? parseUnixSocketLine(line, socket)
                                          : parseInetSocketLine(line, table.type, table.ipv6, socket);
      if (parsed && !(namedOnly && socket.localAddr.empty())) {
        all.push_back(socket);
      }
      // Returning false once the limit is reached stops the file read, which eachFileLine reports
      // as success.
      return all.size() < limit;
    });
    if (!read) {
      all.resize(before);  // a table that cannot be read whole counts as missing (no IPv6 on this host, say)
      continue;
    }
    any = true;
  }
  // Fails only when no table at all could be read.
  if (!any) {
    return fail("sockets: no socket table readable under " + paths_.proc.string());
  }

  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  owners.reserve(all.size());
  for (const auto& entry : all) {
    // Sockets with inode 0 are not looked up and keep the pid 0 their parser set.
    if (entry.inode != 0) {
      owners.emplace(entry.inode, 0);
    }
  }
  // Without the process list the sockets stay without owners.
  ignore(findOwners(paths_.proc, owners), "list the socket owners");
  // Each socket gets its owner's pid, or 0 when the walk found none or could not run.
  for (auto& entry : all) {
    if (const auto it = owners.find(entry.inode); it != owners.end()) {
      entry.pid = it->second;
    }
  }
  return all;
}

// Counts inet sockets by their (protocol, state) pair; Unix-domain sockets are not counted.
Result<std::map<std::pair<std::string, std::string>, std::int64_t>> Reader::socketCounts() const {
  struct Table {
    const char* file;
    int type;
    bool ipv6;
  };
  static constexpr Table kTables[] = {{"net/tcp", 1, false}, {"net/udp", 2, false}, {"net/tcp6", 1, true}, {"net/udp6", 2, true}};
  std::map<std::pair<std::string, std::string>, std::int64_t> counts;
  bool any = false;
  Socket socket;
  for (const auto& table : kTables) {
    // Each table is counted on its own and merged only after a complete read, so a failed read
    // adds no partial counts.
    std::map<std::pair<std::string, std::string>, std::int64_t> counted;
    auto read = eachFileLine((paths_.proc / table.file).string(), [&](std::string_view line) {
      if (parseInetSocketLine(line, table.type, table.ipv6, socket)) {
        ++counted[{protocolOf(socket.type, socket.localAddr, socket.remoteAddr), socket.state}];
      }
      return true;
    });
    if (!read) {
      continue;  // a table that cannot be read whole counts as missing
    }
    any = true;
    for (const auto& [key, count] : counted) {
      counts[key] += count;
    }
  }
  if (!any) {
    return fail("sockets: no socket table readable under " + paths_.proc.string());
  }
  return counts;
}

}  // namespace bw::collect
