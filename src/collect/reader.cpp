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
#include <cstring>
#include <unordered_map>

#include "core/files.h"
#include "core/text.h"

namespace bw::collect {
namespace {

std::unexpected<Error> errnoFail(std::string_view what, const std::string& path, int err) {
  return fail(std::string(what) + " " + path + ": " + errnoText(err));
}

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
  return result.ec == std::errc() && result.ptr == end && pid > 0 && name[0] != '0';
}

// Calls `fn(pid)` for every numeric entry of the proc folder.
template <class Fn>
Result<void> eachPid(const std::filesystem::path& proc, Fn fn) {
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) {
    return errnoFail("open", proc.string(), errno);
  }
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (parsePid(entry->d_name, pid)) {
      fn(pid);
    }
  }
  ::closedir(dir);
  return {};
}

std::string linkTarget(int dirFd, const char* name) {
  char buffer[4096];
  const ssize_t n = ::readlinkat(dirFd, name, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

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
  return HostPaths{root / "proc", root / "sys", root / "etc", root};
}

std::string IPAddress::ip() const {
  char buffer[INET6_ADDRSTRLEN] = {};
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
  const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskUsage usage;
  usage.path = name;
  usage.total = block * st.f_blocks;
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
    iface.flags = flagWords(entry->ifa_flags);
    iface.up = (entry->ifa_flags & IFF_UP) != 0;
    iface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    const sockaddr* addr = entry->ifa_addr;
    if (addr == nullptr) {
      continue;
    }
    if (addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(addr);
      iface.index = link->sll_ifindex;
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
  for (auto& iface : out) {
    if (iface.index == 0) {
      iface.index = static_cast<int>(::if_nametoindex(iface.name.c_str()));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

Reader::Reader(HostPaths paths, int logicalCpus)
    : listInterfaces(systemInterfaces), paths_(std::move(paths)), logicalCpus_(logicalCpus > 0 ? logicalCpus : countAllowedCpus()) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  ticks_ = ticks > 0 ? static_cast<double>(ticks) : 100;
  const std::string root = paths_.root.string();
  usageOf = [root](const std::string& path) {
    // Mount points are absolute: the root is a plain prefix.
    const std::string real = root == "/" || root.empty() ? path : root + path;
    return statUsage(real, path);
  };
}

std::string Reader::procPath(pid_t pid, const char* file) const {
  std::string path = paths_.proc.string();
  path += '/';
  path += std::to_string(pid);
  path += '/';
  path += file;
  return path;
}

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
  info.uptime = static_cast<std::uint64_t>(*uptime);
  auto boot = bootTime();
  if (!boot) {
    return wrap("host facts", boot.error());
  }
  info.bootTime = *boot;
  auto release = readFile((paths_.etc / "os-release").string());
  if (!release) {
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
      const auto value = trimSpace(std::string_view(names.nodename, ::strnlen(names.nodename, sizeof names.nodename)));
      if (!value.empty()) {
        return std::string(value);
      }
    }
  }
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
  return parseMeminfo(*text);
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
  physical.emplace_back("zfs");
  std::vector<Mount> out;
  for (auto& mount : parseMounts(*table)) {
    if (std::find(physical.begin(), physical.end(), mount.fstype) != physical.end()) {
      out.push_back(std::move(mount));
    }
  }
  return out;
}

Result<DiskUsage> Reader::diskUsage(const std::string& path) const { return usageOf(path); }

Result<std::vector<Interface>> Reader::interfaces() const { return listInterfaces(); }

Result<NetCounters> Reader::netCounters() const {
  auto text = readFile((paths_.proc / "net/dev").string());
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseNetDev(*text);
}

Result<std::vector<pid_t>> Reader::pids() const {
  std::vector<pid_t> out;
  auto listed = eachPid(paths_.proc, [&](pid_t pid) { out.push_back(pid); });
  if (!listed) {
    return std::unexpected(listed.error());
  }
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
  if (stat.comm.size() >= 15) {
    auto cmdline = readFile(procPath(pid, "cmdline"));
    name = collect::processName(stat.comm, cmdline ? *cmdline : std::string());
  } else {
    name = stat.comm;
  }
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
  if (paths_.etc == "/etc") {
    // The live user database, which may reach beyond /etc/passwd.
    passwd entry{};
    passwd* found = nullptr;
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
  const auto users = parsePasswd(*text);
  const auto it = users.find(uid);
  if (it == users.end()) {
    return fail("unknown user id " + std::to_string(uid));
  }
  return it->second;
}

Result<std::vector<Socket>> Reader::sockets() const {
  struct Table {
    const char* file;
    int type;
    bool ipv6;
  };
  static constexpr Table kTables[] = {
      {"net/tcp", 1, false}, {"net/udp", 2, false}, {"net/tcp6", 1, true}, {"net/udp6", 2, true}};
  std::vector<Socket> all;
  bool any = false;
  for (const auto& table : kTables) {
    auto text = readFile((paths_.proc / table.file).string());
    if (!text) {
      continue;  // no IPv6 on this host, for example
    }
    any = true;
    auto sockets = parseInetSockets(*text, table.type, table.ipv6);
    all.insert(all.end(), std::make_move_iterator(sockets.begin()), std::make_move_iterator(sockets.end()));
  }
  if (auto text = readFile((paths_.proc / "net/unix").string())) {
    any = true;
    auto sockets = parseUnixSockets(*text);
    all.insert(all.end(), std::make_move_iterator(sockets.begin()), std::make_move_iterator(sockets.end()));
  }
  if (!any) {
    return fail("sockets: no socket table readable under " + paths_.proc.string());
  }

  // Owners: every process's descriptors, each process folder opened once.
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  owners.reserve(all.size());
  for (const auto& socket : all) {
    if (socket.inode != 0) {
      owners.emplace(socket.inode, 0);
    }
  }
  auto listed = eachPid(paths_.proc, [&](pid_t pid) {
    const auto path = procPath(pid, "fd");
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      return;  // exited, or another user's process
    }
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      const auto inode = socketInode(linkTarget(fd, entry->d_name));
      if (inode == 0) {
        continue;
      }
      const auto it = owners.find(inode);
      if (it != owners.end() && it->second == 0) {
        it->second = static_cast<std::uint32_t>(pid);
      }
    }
    ::closedir(dir);
  });
  ignore(listed, "list the socket owners");  // without the process list the sockets stay without owners
  for (auto& socket : all) {
    if (const auto it = owners.find(socket.inode); it != owners.end()) {
      socket.pid = it->second;
    }
  }
  return all;
}

}  // namespace bw::collect
