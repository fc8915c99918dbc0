#pragma once
// The agent's description of itself and of the machine: the health document,
// the diagnostics document and the host facts used by enrollment and the
// fleet inventory. Everything is read afresh on every call.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collect/reader.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace bw::collect {

// Percent figures of the documents: clamped to 0-100.
double clampPercent(double value);
// One decimal, halves away from zero.
double round1(double value);

struct HealthHost {
  std::string Hostname;
  std::string Platform = "linux";
  std::string Arch = "amd64";
};

struct Health {
  std::string Name;
  std::string Version;
  int Protocol = 0;
  std::string Status = "ok";
  std::string StartedAt;
  std::int64_t UptimeSeconds = 0;
  HealthHost Host;
  std::vector<std::string> Capabilities;
  std::string Mode;
};

struct OSInfo {
  std::string Platform = "linux";
  std::string Release;
  std::string Type = "Linux";
  std::string Arch = "amd64";
  std::string Hostname;
};

struct CPU {
  std::string Model = "unknown";
  int Cores = 0;
  double SpeedMHz = 0;
  double LoadAvg[3] = {0, 0, 0};
};

struct Memory {
  std::uint64_t TotalBytes = 0;
  std::uint64_t FreeBytes = 0;
  std::uint64_t UsedBytes = 0;
  double UsedPercent = 0;
};

struct Disk {
  std::string Mount;
  std::uint64_t TotalBytes = 0;
  std::uint64_t FreeBytes = 0;
  std::uint64_t UsedBytes = 0;
  double UsedPercent = 0;
};

struct NetIface {
  std::string Name;
  int AddressCount = 0;
  bool Internal = false;
  std::vector<std::string> Families;
};

struct Diagnostics {
  std::string GeneratedAt;
  OSInfo OS;
  std::int64_t UptimeSeconds = 0;
  collect::CPU CPU;
  collect::Memory Memory;
  std::vector<Disk> Disks;
  std::vector<NetIface> Network;
};

struct HostFactsRecord {
  std::string InternalIP;
  std::string InternalIP2;
  std::string MAC;
  std::string OSBuild;
  std::int64_t BootTimeEpoch = 0;
  std::string SerialNumber;
  std::string Domain;
  std::string DomainRole;
  bool DomainJoined = false;
};

// `startedAt` is the service's start instant, `mode` the collection mode,
// `now` the instant of the document.
Health BuildHealth(const Reader& reader, SysTime startedAt, const std::string& mode, SysTime now);
Diagnostics Diag(const Reader& reader, SysTime now);
HostFactsRecord HostFacts(const Reader& reader);

// The reader's host facts, or the fallback record: host name "unknown", OS
// "linux", architecture "amd64", zero uptime and boot time.
HostInfo hostInfo(const Reader& reader);

// Mounted physical file systems with their usage; see the implementation
// for the fallbacks. Pure over the reader's two answers.
std::vector<Disk> collectDisks(const Result<std::vector<Mount>>& partitions,
                               const std::function<Result<DiskUsage>(const std::string&)>& usage);
std::vector<NetIface> collectNetwork(const Result<std::vector<Interface>>& interfaces);

// The local address the kernel would use to reach a public IPv4 address
// (no traffic is sent), or "" when there is no route.
std::string primaryIP();
// Up, non-loopback interfaces' IPv4 addresses, loopback and link-local ones
// left out.
std::vector<std::string> nonLoopbackIPv4(const Result<std::vector<Interface>>& interfaces);
// The primary and secondary internal IPv4 addresses: the routed address,
// then the first Tailscale candidate, then the other candidates.
std::pair<std::string, std::string> internalIPs(const Result<std::vector<Interface>>& interfaces,
                                                const std::string& routed);
// 100.64.0.0/10, also written as an IPv4-mapped IPv6 address.
bool isTailscale(const std::string& address);
// The hardware address ("00:1a:2b:3c:4d:5e") of the interface holding `ip`.
std::string macForIP(const Result<std::vector<Interface>>& interfaces, const std::string& ip);

json::Record Encode(const Health& health);
json::Record Encode(const Diagnostics& diagnostics);

}  // namespace bw::collect
