#pragma once
// The connection snapshot: every socket with its protocol, addresses, state,
// owning process and direction, remote peers enriched with the user's tags,
// their geolocation and the categorisation rules' tags, and a summary.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collect/reader.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace bw::collect {

struct NetworkConnection {
  std::string Protocol;
  std::string LocalAddr;
  std::int64_t LocalPort = 0;
  std::string RemoteAddr;
  std::int64_t RemotePort = 0;
  std::string State;
  std::int64_t PID = 0;
  std::string ProcessName;
  std::string Direction;
  std::vector<std::string> UserTags;
  std::string Country;
  std::string Org;
  std::uint32_t ASN = 0;
  std::vector<std::string> AutoTags;
};

struct ConnectionsSummary {
  std::int64_t Total = 0;
  std::int64_t Established = 0;
  std::int64_t Listening = 0;
  std::int64_t Processes = 0;
  std::int64_t RemoteHosts = 0;
};

struct ConnectionsSnapshot {
  std::string GeneratedAt;
  std::vector<NetworkConnection> Connections;
  ConnectionsSummary Summary;
};

// Stored tags by remote address text.
using TagMap = std::map<std::string, std::vector<std::string>>;

// The organisation operating an address's autonomous system and its number
// (empty and 0 when unknown).
struct AutonomousSystem {
  std::string Org;
  std::uint32_t ASN = 0;
};

// Describes a remote peer: where it is, who operates it, and the tags the
// categorisation rules give it. This default knows nothing and answers empty.
class Enricher {
 public:
  virtual ~Enricher() = default;
  [[nodiscard]] virtual std::string Country(const std::string& address) const;
  // Organisation and AS number from one lookup.
  [[nodiscard]] virtual AutonomousSystem System(const std::string& address) const;
  // The tags of every rule matching the peer, in order, without repeats.
  [[nodiscard]] virtual std::vector<std::string> Match(const std::string& host, const std::string& org,
                                                       std::uint32_t asn) const;
};

inline constexpr std::size_t kMaxConnections = 1000;

// The snapshot as of `now`.
ConnectionsSnapshot Connections(const Reader& reader, const TagMap& tags, const Enricher& enricher, SysTime now);
// Every socket with a local address, described and enriched, before the cut;
// at most `limit` of them, the first in table order.
std::vector<NetworkConnection> listConnections(const Reader& reader, const TagMap& tags, const Enricher& enricher,
                                               std::size_t limit = SIZE_MAX);
// The first 1000 entries in their order, and the summary over them.
ConnectionsSnapshot buildSnapshot(std::vector<NetworkConnection> connections, SysTime now);

// "listen", "loopback", "inbound" or "outbound".
std::string classifyDirection(std::string_view localAddr, std::int64_t localPort, std::string_view remoteAddr,
                              std::int64_t remotePort, std::string_view state);
// "tcp", "udp", "tcp6" or "udp6".
std::string protocolOf(int socketType, std::string_view localAddr, std::string_view remoteAddr);
// Trimmed, without brackets and zone, lower-cased.
std::string normalizeAddr(std::string_view address);
bool isLoopbackAddr(std::string_view address);

json::Record Encode(const NetworkConnection& connection);
json::Record Encode(const ConnectionsSnapshot& snapshot);

}  // namespace bw::collect
