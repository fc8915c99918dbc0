/*
 * Builds the agent's health and diagnostics documents and the host facts from a Reader, and
 * encodes the first two as JSON records. Diag hands the reader's answers to the helpers
 * collectDisks and collectNetwork, which take those answers as arguments instead of the reader.
 * HostFacts reads the interface list once and gives it to internalIPs, which ranks the routed
 * address from primaryIP first. It then gives the same list to macForIP, which looks up the
 * hardware address for the chosen primary address. A figure that cannot be read leaves the
 * struct's default in place.
 */
#include "collect/facts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/netaddr.h"
#include "core/text.h"
#include "netmon/netmon.h"

namespace bw::collect {
namespace {

// The IPv4 form of an address: 4 bytes, or an IPv4-mapped IPv6 address.
bool ipv4Bytes(const IPAddress& address, std::array<unsigned char, 4>& out) {
  // A plain IPv4 address keeps its four address bytes at the front of the byte array.
  if (address.family == AF_INET) {
    std::copy_n(address.bytes.begin(), 4, out.begin());
    return true;
  }
  // Families other than IPv4 and IPv6 have no IPv4 form.
  if (address.family != AF_INET6) {
    return false;
  }
  // An IPv6 address counts only when mappedIPv4 yields four bytes for it. Every other IPv6 address
  // is rejected, which is how nonLoopbackIPv4 drops plain IPv6 addresses.
  const auto carried = mappedIPv4(address.bytes);
  if (!carried) {
    return false;
  }
  out = *carried;
  return true;
}

// Dotted IPv4 text is tried first. Failing that, the text is parsed as IPv6 and accepted only when
// ipv4Bytes finds an IPv4 address carried in it, so isTailscale also sees mapped forms.
bool parseIPv4(const std::string& text, std::array<unsigned char, 4>& out) {
  if (::inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
    return true;
  }
  IPAddress v6;
  v6.family = AF_INET6;
  return ::inet_pton(AF_INET6, text.c_str(), v6.bytes.data()) == 1 && ipv4Bytes(v6, out);
}

}  // namespace

// The test is written as `!(value > 0)` because NaN fails every comparison, so it lands on 0 as
// well. For example, -3 gives 0, 42.5 stays 42.5 and 150 gives 100.
double clampPercent(double value) {
  if (!(value > 0)) {
    return 0;  // also NaN
  }
  return value > 100 ? 100 : value;
}

// Worked example: 12.345 becomes 123.45, rounds to 123 and returns 12.3. Likewise 0.25 becomes
// 2.5, rounds to 3 and returns 0.3.
double round1(double value) { return std::round(value * 10) / 10; }

// When the reader has no host facts, the fallback's other fields keep HostInfo's defaults.
HostInfo hostInfo(const Reader& reader) {
  if (auto facts = reader.hostFacts()) {
    return *facts;
  }
  HostInfo fallback;
  fallback.hostname = "unknown";
  fallback.os = "linux";
  fallback.kernelArch = "amd64";
  return fallback;
}

Health BuildHealth(const Reader& reader, SysTime startedAt, const std::string& mode, SysTime now) {
  Health health;
  health.Name = build::kDisplayName;
  health.Version = build::kAgentVersion;
  health.Protocol = build::kProtocol;
  // Only the host name of the host facts goes into this document, and it is
  // read on every call (it can change): the uptime, boot time and versions
  // are not read for it.
  auto hostname = reader.hostName();
  // An unreadable host name becomes "unknown". Platform and Arch keep the HealthHost defaults.
  health.Host.Hostname = hostname ? std::move(*hostname) : std::string("unknown");
  health.Capabilities = {"diagnostics", "activity", "history", "connections", "connection-tags",
                         "processes",   "baseline", "update"};
  // The capability is added only if netmon reports itself available at the moment of this call.
  if (netmon::Available()) {
    health.Capabilities.emplace_back("process-net");
  }
  health.StartedAt = formatRFC3339(startedAt);
  // duration_cast truncates to whole seconds, so an elapsed 90.9 s reports 90.
  const auto elapsed = now - startedAt;
  health.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  health.Mode = mode;
  return health;
}

std::vector<Disk> collectDisks(const Result<std::vector<Mount>>& partitions,
                               const std::function<Result<DiskUsage>(const std::string&)>& usage) {
  std::vector<Disk> disks;
  // Every entry goes through this lambda, so the percent is clamped the same way on both paths
  // below.
  const auto add = [&](const DiskUsage& u, const std::string& mount) {
    disks.push_back(Disk{mount, u.total, u.free, u.used, clampPercent(u.usedPercent)});
  };
  // With no partition list, only the root file system is reported, under the path its usage answer
  // carries. If that query also fails, the list is empty.
  if (!partitions) {
    if (auto root = usage("/")) {
      add(*root, root->path);
    }
    return disks;
  }
  std::set<std::string> seen;
  for (const auto& partition : *partitions) {
    // Unnamed mount points are skipped. A mount point listed twice is reported once, at its first
    // position.
    if (partition.mountpoint.empty() || !seen.insert(partition.mountpoint).second) {
      continue;
    }
    auto u = usage(partition.mountpoint);
    // A failed usage query leaves the mount out, and so does a zero total size.
    if (u && u->total > 0) {
      add(*u, partition.mountpoint);
    }
  }
  return disks;
}

std::vector<NetIface> collectNetwork(const Result<std::vector<Interface>>& interfaces) {
  std::vector<NetIface> out;
  if (!interfaces) {
    return out;
  }
  for (const auto& iface : *interfaces) {
    NetIface entry;
    entry.Name = iface.name;
    // Internal means the interface carries the "loopback" flag.
    entry.Internal = std::find(iface.flags.begin(), iface.flags.end(), "loopback") != iface.flags.end();
    std::set<std::string> families;
    for (const auto& address : iface.addrs) {
      // The family is judged from the text form: any colon means IPv6. The set keeps each family
      // once and sorted, so an interface with both families lists IPv4 before IPv6.
      families.insert(address.text().find(':') != std::string::npos ? "IPv6" : "IPv4");
    }
    // This counts addresses, not families. Two IPv4 addresses and one IPv6 address give 3, with
    // families [IPv4, IPv6].
    entry.AddressCount = static_cast<int>(iface.addrs.size());
    entry.Families.assign(families.begin(), families.end());
    out.push_back(std::move(entry));
  }
  return out;
}

Diagnostics Diag(const Reader& reader, SysTime now) {
  Diagnostics diag;
  const HostInfo host = hostInfo(reader);
  diag.OS.Release = host.platformVersion;
  diag.OS.Hostname = host.hostname;
  // The cast drops the fractional part. Uptime is zero when the fallback host facts are used.
  diag.UptimeSeconds = static_cast<std::int64_t>(host.uptime);

  diag.CPU.Cores = reader.logicalCpus();
  // Model and speed come from the first reported processor only. A model that is blank after
  // trimming keeps the "unknown" default.
  if (auto cpus = reader.cpuInfo(); cpus && !cpus->empty()) {
    const auto model = trimSpace(cpus->front().model);
    if (!model.empty()) {
      diag.CPU.Model = std::string(model);
    }
    diag.CPU.SpeedMHz = cpus->front().mhz;
  }
  // The three values are the 1, 5 and 15 minute averages. They stay 0 when the load cannot be
  // read.
  if (auto load = reader.loadAverage()) {
    diag.CPU.LoadAvg[0] = load->one;
    diag.CPU.LoadAvg[1] = load->five;
    diag.CPU.LoadAvg[2] = load->fifteen;
  }
  if (auto memory = reader.virtualMemory()) {
    // The free figure is the reader's available memory, not a raw free count.
    diag.Memory = {memory->total, memory->available, memory->used, clampPercent(memory->usedPercent)};
  }
  diag.GeneratedAt = formatRFC3339(now);
  // Usage is queried through the reader for each mount point, so collectDisks itself never touches
  // the reader.
  diag.Disks = collectDisks(reader.partitions(), [&](const std::string& path) { return reader.diskUsage(path); });
  diag.Network = collectNetwork(reader.interfaces());
  return diag;
}

std::string primaryIP() {
  // SOCK_CLOEXEC keeps the descriptor out of programs this process executes. A failed socket
  // yields "".
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {};
  }
  std::string ip;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  char buffer[INET_ADDRSTRLEN] = {};
  // Connecting a datagram socket sends nothing: the kernel only picks the
  // route and the local address.
  if (::inet_pton(AF_INET, BW_ROUTE_PROBE_ADDR, &target.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, buffer, sizeof buffer) != nullptr) {
    // Each call in the chain runs only if the one before it succeeded, and any failure leaves the
    // result empty. getsockname on the connected socket reports the local address of the chosen
    // route. Port 80 only fills the port that connect needs.
    ip = buffer;
  }
  ::close(fd);
  return ip;
}

std::vector<std::string> nonLoopbackIPv4(const Result<std::vector<Interface>>& interfaces) {
  std::vector<std::string> out;
  if (!interfaces) {
    return out;
  }
  for (const auto& iface : *interfaces) {
    // Down interfaces and loopback-flagged interfaces contribute nothing, whatever addresses they
    // hold.
    if (!iface.up || iface.loopback) {
      continue;
    }
    for (const auto& address : iface.addrs) {
      std::array<unsigned char, 4> v4{};
      if (!ipv4Bytes(address, v4) || v4[0] == 127 || (v4[0] == 169 && v4[1] == 254)) {
        continue;
      }
      // The text is rebuilt from the bytes, so a mapped IPv6 address appears in dotted IPv4 form.
      out.push_back(fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]));
    }
  }
  return out;
}

bool isTailscale(const std::string& address) {
  std::array<unsigned char, 4> v4{};
  return parseIPv4(address, v4) && v4[0] == 100 && v4[1] >= 64 && v4[1] <= 127;
}

std::pair<std::string, std::string> internalIPs(const Result<std::vector<Interface>>& interfaces,
                                                const std::string& routed) {
  const auto candidates = nonLoopbackIPv4(interfaces);
  std::vector<std::string> result;
  // A linear search keeps insertion order, and that order decides which address is primary and
  // which secondary.
  const auto used = [&](const std::string& ip) { return std::find(result.begin(), result.end(), ip) != result.end(); };
  // The routed address goes first without any check, even when no interface lists it. An empty
  // routed address is skipped.
  if (!routed.empty()) {
    result.push_back(routed);
  }
  // Only the first candidate in the range is promoted. Later ones fall into the general loop in
  // interface order.
  const auto tailscale = std::find_if(candidates.begin(), candidates.end(), isTailscale);
  if (tailscale != candidates.end() && !used(*tailscale)) {
    result.push_back(*tailscale);
  }
  for (const auto& ip : candidates) {
    if (!ip.empty() && !used(ip)) {
      result.push_back(ip);
    }
  }
  // Missing positions come back empty, so with a single address the secondary is "".
  return {result.size() > 0 ? result[0] : "", result.size() > 1 ? result[1] : ""};
}

std::string macForIP(const Result<std::vector<Interface>>& interfaces, const std::string& ip) {
  if (ip.empty() || !interfaces) {
    return {};
  }
  for (const auto& iface : *interfaces) {
    // Interfaces without a hardware address are skipped even when they hold `ip`. The search then
    // continues to any other interface holding it.
    if (iface.hardwareAddr.empty()) {
      continue;
    }
    for (const auto& address : iface.addrs) {
      // The match is a text comparison, so `ip` must be written the way ip() renders addresses.
      if (address.ip() != ip) {
        continue;
      }
      std::string mac;
      // Each byte becomes two lower-case hex digits, joined by colons. The first matching
      // interface wins.
      for (const unsigned char byte : iface.hardwareAddr) {
        if (!mac.empty()) {
          mac += ':';
        }
        mac += fmt::format("{:02x}", byte);
      }
      return mac;
    }
  }
  return {};
}

HostFactsRecord HostFacts(const Reader& reader) {
  HostFactsRecord facts;
  // The interfaces are read once and shared, so the IP ranking and the MAC lookup see the same
  // listing.
  const auto interfaces = reader.interfaces();
  std::tie(facts.InternalIP, facts.InternalIP2) = internalIPs(interfaces, primaryIP());
  // "" when no interface that has a hardware address holds the primary address.
  facts.MAC = macForIP(interfaces, facts.InternalIP);
  // Kernel version and boot time are set only when host facts are readable. SerialNumber and the
  // domain fields are never filled here.
  if (auto host = reader.hostFacts()) {
    facts.OSBuild = host->kernelVersion;
    facts.BootTimeEpoch = host->bootTime;
  }
  return facts;
}

json::Record Encode(const Health& health) {
  json::Record host = json::Record::object();
  host["hostname"] = health.Host.Hostname;
  host["platform"] = health.Host.Platform;
  host["arch"] = health.Host.Arch;
  json::Record out = json::Record::object();
  out["name"] = health.Name;
  out["version"] = health.Version;
  out["protocol"] = health.Protocol;
  out["status"] = health.Status;
  out["startedAt"] = health.StartedAt;
  out["uptimeSeconds"] = health.UptimeSeconds;
  out["host"] = std::move(host);
  out["capabilities"] = json::list(health.Capabilities);
  out["mode"] = health.Mode;
  return out;
}

// The load averages become a positional three-element array. Disks and interfaces keep the order
// in which they were collected.
json::Record Encode(const Diagnostics& diag) {
  json::Record os = json::Record::object();
  os["platform"] = diag.OS.Platform;
  os["release"] = diag.OS.Release;
  os["type"] = diag.OS.Type;
  os["arch"] = diag.OS.Arch;
  os["hostname"] = diag.OS.Hostname;
  json::Record cpu = json::Record::object();
  cpu["model"] = diag.CPU.Model;
  cpu["cores"] = diag.CPU.Cores;
  cpu["speedMHz"] = diag.CPU.SpeedMHz;
  cpu["loadAvg"] = json::Record::array({diag.CPU.LoadAvg[0], diag.CPU.LoadAvg[1], diag.CPU.LoadAvg[2]});
  json::Record memory = json::Record::object();
  memory["totalBytes"] = diag.Memory.TotalBytes;
  memory["freeBytes"] = diag.Memory.FreeBytes;
  memory["usedBytes"] = diag.Memory.UsedBytes;
  memory["usedPercent"] = diag.Memory.UsedPercent;
  json::Record disks = json::Record::array();
  for (const auto& disk : diag.Disks) {
    json::Record d = json::Record::object();
    d["mount"] = disk.Mount;
    d["totalBytes"] = disk.TotalBytes;
    d["freeBytes"] = disk.FreeBytes;
    d["usedBytes"] = disk.UsedBytes;
    d["usedPercent"] = disk.UsedPercent;
    disks.push_back(std::move(d));
  }
  json::Record network = json::Record::array();
  for (const auto& iface : diag.Network) {
    json::Record n = json::Record::object();
    n["name"] = iface.Name;
    n["addressCount"] = iface.AddressCount;
    n["internal"] = iface.Internal;
    n["families"] = json::list(iface.Families);
    network.push_back(std::move(n));
  }
  json::Record out = json::Record::object();
  out["generatedAt"] = diag.GeneratedAt;
  out["os"] = std::move(os);
  out["uptimeSeconds"] = diag.UptimeSeconds;
  out["cpu"] = std::move(cpu);
  out["memory"] = std::move(memory);
  out["disks"] = std::move(disks);
  out["network"] = std::move(network);
  return out;
}

}  // namespace bw::collect
