#pragma once
// Host isolation with Linux's own facilities, used instead of the refusals
// when the configuration switches native response on.
//
// Isolation is one nftables table of the agent's own, "inet
// brackenwatch_isolation", loaded in one transaction through libnftables
// (opened with dlopen on first use, so a run without the switch never maps
// it). Only loopback, the agent's own TCP traffic to the fleet addresses on
// the fleet URL's port (matched by the agent's user, which survives a
// restart), ICMP belonging to those flows, IPv6 neighbour discovery and
// router advertisements, and DHCP/DHCPv6 pass; everything else is dropped,
// connections already open included. Other tables are never touched. The
// captured policy is the record that the agent's table was absent, and
// restoring it removes the table in one transaction that also succeeds when
// the table is already gone.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "enforce/isolate.h"
#include "enforce/release_linux.h"

namespace bw::enforce {

inline constexpr std::string_view kIsolationTable = "brackenwatch_isolation";

// What the table lets through besides the link's own traffic.
struct IsolationRules {
  std::vector<std::string> addresses;  // the fleet's addresses, IPv4 and IPv6 text
  int port = 443;                      // the fleet URL's port
  uid_t uid = 0;                       // the agent's user
  gid_t gid = 0;                       // the agent's group
};

// How the table recognises the agent's own sockets: by their user, or, for
// an agent run as root in a group of its own (the system service with the
// native-response drop-in), by that group, so that other root processes
// stay cut off.
std::string ownerMatch(uid_t uid, gid_t gid);

// The commands that replace the table with the isolating one, as one
// transaction; addresses that are not IP literals are left out.
std::string isolationCommands(const IsolationRules& rules);
// The commands that remove the table, whether it exists or not.
std::string removalCommands();
// The port of a fleet URL: the explicit one, else 80 for "http", else 443.
int portOf(std::string_view url);
// The addresses of the table's two sets, from libnftables' JSON listing.
std::vector<std::string> parseSetElements(std::string_view json);

// libnftables, opened with dlopen.
class Nftables {
 public:
  // "libnftables.so.1" unless told otherwise.
  static bw::Result<std::shared_ptr<Nftables>> open(const std::string& library = "libnftables.so.1");
  ~Nftables();
  Nftables(const Nftables&) = delete;
  Nftables& operator=(const Nftables&) = delete;

  // Runs `commands` as one transaction; the output, or the library's error
  // text.
  bw::Result<std::string> run(const std::string& commands, bool json = false) const;

 private:
  struct Api;
  explicit Nftables(std::unique_ptr<Api> api);
  std::unique_ptr<Api> api_;
};

// Removes the agent's table, if there is one, over netlink without
// libnftables: true when one was removed. For runs with the switch off, which
// cannot explain any table of the agent's.
bw::Result<bool> removeLeftoverIsolationTable();
// The same for any table of the agent's in the "inet" family.
bw::Result<bool> removeLeftoverTable(std::string_view table);

struct LinuxIsolationOptions {
  std::string apiBaseURL;  // its port is the one kept open
  uid_t uid = 0;           // the agent's user
  gid_t gid = 0;           // the agent's group
  std::string library = "libnftables.so.1";
  // Where the addresses a running isolation keeps open are written (one a
  // line, 0600), so that a start after a reboot can load the table again
  // without a name lookup; empty: not kept.
  std::filesystem::path pins;
  // Where systemd runs: the release of each isolation at its deadline
  // outside the agent. Null: the agent's own dead-man loop alone.
  std::shared_ptr<ReleaseTimer> releaseTimer;
};
// Largest file of pinned addresses read back.
inline constexpr std::size_t kMaxPinsBytes = 4096;
// The isolator's hooks: the table above, the probe of the pinned addresses
// on the fleet port (a dropped name lookup does not count as lost contact,
// nor does a failure of this host, such as no free descriptor or local
// port), the release timer when given,
// and, at start, the removal of a table no isolated state explains, or the
// table loaded again where an isolation in force lost it (a reboot clears
// nftables): with the pinned addresses, else those of the fleet host.
IsolatorHooks linuxIsolatorHooks(LinuxIsolationOptions options);

}  // namespace bw::enforce
