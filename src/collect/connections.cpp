/*
 * Lists the machine's sockets as network connections and summarises them into a snapshot encoded
 * as JSON. Each connection is labelled with direction, protocol, owning process, user tags and
 * enricher data. listConnections reads the named sockets from the Reader, derives each field
 * through the address helpers, and calls the Enricher only for sockets with a real remote peer.
 * buildSnapshot caps the list at kMaxConnections and counts established and listening connections,
 * distinct processes and distinct remote hosts. The Enricher methods defined here return empty
 * values.
 */
#include "collect/connections.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/text.h"
#include "core/timefmt.h"

namespace bw::collect {
namespace {

bool hasRemotePeer(std::string_view remoteAddr, std::int64_t remotePort) {
  const auto remote = normalizeAddr(remoteAddr);
  // A peer needs a non-empty, non-wildcard address and a nonzero port; "[::]" normalizes to "::"
  // and counts as no peer.
  return !remote.empty() && remote != "0.0.0.0" && remote != "::" && remote != "*" && remotePort != 0;
}

}  // namespace

std::string Enricher::Country(const std::string&) const { return {}; }
AutonomousSystem Enricher::System(const std::string&) const { return {}; }
std::vector<std::string> Enricher::Match(const std::string&, const std::string&, std::uint32_t) const { return {}; }

std::string normalizeAddr(std::string_view address) {
  // Example: "[FE80::1%eth0]" becomes "fe80::1": the brackets are dropped, the zone from % onward
  // is cut, and the text is lowercased.
  auto text = trimSpace(address);
  if (text.starts_with('[')) {
    text.remove_prefix(1);
  }
  if (text.ends_with(']')) {
    text.remove_suffix(1);
  }
  // With no %, find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find('%'));
  return lowerAscii(text);
}

bool isLoopbackAddr(std::string_view address) {
  const auto text = normalizeAddr(address);
  // Only ::1, localhost and addresses starting with 127. count; other spellings of a loopback
  // address do not.
  return text == "::1" || text == "localhost" || text.starts_with("127.");
}

std::string classifyDirection(std::string_view localAddr, std::int64_t localPort, std::string_view remoteAddr,
                              std::int64_t remotePort, std::string_view state) {
  // A listening state or the lack of a real peer overrides every other rule, so an unconnected
  // socket is "listen".
  if (equalFoldAscii(state, "LISTEN") || !hasRemotePeer(remoteAddr, remotePort)) {
    return "listen";
  }
  // Both ends must be loopback; a loopback local end with some other peer falls through to the
  // port rule.
  if (isLoopbackAddr(localAddr) && isLoopbackAddr(remoteAddr)) {
    return "loopback";
  }
  // Ports 32768 and above count as ephemeral. Local 443 with remote 51000 is inbound, local 51000
  // with remote 443 is outbound, and two low or two high ports are outbound.
  if (localPort < 32768 && remotePort >= 32768) {
    return "inbound";
  }
  return "outbound";
}

std::string protocolOf(int socketType, std::string_view localAddr, std::string_view remoteAddr) {
  // Socket type 2 is reported as udp, any other type as tcp; a colon in either address adds 6, as
  // in tcp6.
  std::string protocol = socketType == 2 ? "udp" : "tcp";
  if (localAddr.find(':') != std::string_view::npos || remoteAddr.find(':') != std::string_view::npos) {
    protocol += '6';
  }
  return protocol;
}

ConnectionsSnapshot Connections(const Reader& reader, const TagMap& tags, const Enricher& enricher, SysTime now) {
  // Only the entries the snapshot keeps are described and enriched.
  return buildSnapshot(listConnections(reader, tags, enricher, kMaxConnections), now);
}

std::vector<NetworkConnection> listConnections(const Reader& reader, const TagMap& tags, const Enricher& enricher,
                                               std::size_t limit) {
  // Unnamed Unix-domain sockets are left out.
  auto sockets = reader.namedSockets(limit);
  // An unreadable socket list yields an empty list, not an error.
  if (!sockets) {
    return {};
  }
  std::vector<NetworkConnection> out;
  out.reserve(sockets->size());
  // Each process is opened once per call, even when it could not be named.
  std::unordered_map<std::uint32_t, std::string> names;
  for (const auto& socket : *sockets) {
    NetworkConnection c;
    // A state of NONE, in any case, is stored as empty, so it is neither encoded nor counted as
    // established.
    c.State = equalFoldAscii(socket.state, "NONE") ? std::string() : socket.state;
    c.Direction = classifyDirection(socket.localAddr, socket.localPort, socket.remoteAddr, socket.remotePort, c.State);
    c.Protocol = protocolOf(socket.type, socket.localAddr, socket.remoteAddr);
    c.LocalAddr = socket.localAddr;
    c.LocalPort = socket.localPort;
    // A pid of 0 or less leaves the process name and PID unset.
    if (socket.pid > 0) {
      auto it = names.find(socket.pid);
      if (it == names.end()) {
        auto name = reader.processName(static_cast<pid_t>(socket.pid));
        // A failed lookup caches an empty name, so later sockets of the same pid don't retry it.
        it = names.emplace(socket.pid, name ? *name : std::string()).first;
      }
      c.ProcessName = it->second;
      c.PID = socket.pid;
    }
    // Remote fields, tags and enrichment are filled only for a real peer, so listeners carry no
    // remote address.
    if (hasRemotePeer(socket.remoteAddr, socket.remotePort)) {
      c.RemoteAddr = socket.remoteAddr;
      c.RemotePort = socket.remotePort;
      // Tags are looked up by the raw remote address, not the normalized one, so "[::1]" and "::1"
      // are separate keys.
      if (const auto it = tags.find(socket.remoteAddr); it != tags.end()) {
        c.UserTags = it->second;
      }
      c.Country = enricher.Country(socket.remoteAddr);
      auto system = enricher.System(socket.remoteAddr);
      c.Org = std::move(system.Org);
      c.ASN = system.ASN;
      c.AutoTags = enricher.Match(socket.remoteAddr, c.Org, c.ASN);
    }
    out.push_back(std::move(c));
  }
  return out;
}

ConnectionsSnapshot buildSnapshot(std::vector<NetworkConnection> connections, SysTime now) {
  ConnectionsSnapshot snapshot;
  // The list is capped before counting, so the summary describes only the kept connections.
  if (connections.size() > kMaxConnections) {
    connections.resize(kMaxConnections);
  }
  std::set<std::string> processes;
  std::set<std::string> remotes;
  ConnectionsSummary& sum = snapshot.Summary;
  for (const auto& c : connections) {
    if (equalFoldAscii(c.State, "ESTABLISHED")) {
      ++sum.Established;
    }
    if (c.Direction == "listen") {
      ++sum.Listening;
    }
    // Processes are counted by name, falling back to pid:N when unnamed, so two pids sharing a
    // name count once.
    if (!c.ProcessName.empty()) {
      processes.insert(c.ProcessName);
    } else if (c.PID > 0) {
      processes.insert("pid:" + std::to_string(c.PID));
    }
    if (!c.RemoteAddr.empty()) {
      // Remote hosts are counted by address alone, so two ports on one host count once.
      remotes.insert(c.RemoteAddr);
    }
  }
  sum.Total = static_cast<std::int64_t>(connections.size());
  sum.Processes = static_cast<std::int64_t>(processes.size());
  sum.RemoteHosts = static_cast<std::int64_t>(remotes.size());
  snapshot.Connections = std::move(connections);
  snapshot.GeneratedAt = formatRFC3339(now);
  return snapshot;
}

json::Record Encode(const NetworkConnection& c) {
  json::Record out = json::Record::object();
  // Room for every field at once: a record's fields are a vector whose
  // growth would copy the fields written so far.
  out.get_ref<json::Record::object_t&>().reserve(14);
  out["protocol"] = c.Protocol;
  out["localAddr"] = c.LocalAddr;
  out["localPort"] = c.LocalPort;
  json::putIf(out, "remoteAddr", c.RemoteAddr);
  json::putIf(out, "remotePort", c.RemotePort);
  json::putIf(out, "state", c.State);
  json::putIf(out, "pid", c.PID);
  json::putIf(out, "processName", c.ProcessName);
  out["direction"] = c.Direction;
  json::putIf(out, "userTags", c.UserTags);
  json::putIf(out, "country", c.Country);
  json::putIf(out, "org", c.Org);
  // ASN 0 is treated as absent and left out.
  if (c.ASN != 0) {
    out["asn"] = c.ASN;
  }
  json::putIf(out, "autoTags", c.AutoTags);
  return out;
}

json::Record Encode(const ConnectionsSnapshot& snapshot) {
  json::Record list = json::Record::array();
  list.get_ref<json::Record::array_t&>().reserve(snapshot.Connections.size());
  for (const auto& c : snapshot.Connections) {
    list.push_back(Encode(c));
  }
  json::Record summary = json::Record::object();
  summary["total"] = snapshot.Summary.Total;
  summary["established"] = snapshot.Summary.Established;
  summary["listening"] = snapshot.Summary.Listening;
  summary["processes"] = snapshot.Summary.Processes;
  summary["remoteHosts"] = snapshot.Summary.RemoteHosts;
  json::Record out = json::Record::object();
  out["generatedAt"] = snapshot.GeneratedAt;
  out["connections"] = std::move(list);
  out["summary"] = std::move(summary);
  return out;
}

}  // namespace bw::collect
