#pragma once
// Network blocks where systemd manages the cgroups: the processes are not
// moved by the agent but by systemd, into a transient scope made over D-Bus
// for them (org.freedesktop.systemd1.Manager.StartTransientUnit), and later
// ones are added to it (AttachProcessesToUnit). Unblocking hands each process
// back to the unit whose cgroup it came from, again through systemd.
//
// libsystemd is opened with dlopen on the first call, so a run that never
// blocks on such a host does not map it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sdbus/sdbus.h"

namespace bw::enforce {

// Whether systemd manages this host's cgroups: the test of sd_booted(3),
// "<root>/run/systemd/system" is a folder, which systemd makes at boot and
// nothing else does.
bool systemdManagesCgroups(const std::filesystem::path& root);

// A cgroup (below the cgroup v2 mount, without a leading "/") among systemd's
// units.
struct UnitPlace {
  std::string unit;       // "foo.service"
  std::string subcgroup;  // the path below the unit's own cgroup ("" for the unit's own)
  std::string slice;      // the slice the unit sits in; "" when the path names none
  friend bool operator==(const UnitPlace&, const UnitPlace&) = default;
};
// Where `cgroup` sits, given the unit the manager says it belongs to: the
// unit's cgroup is the first component named after it, as systemd lays them
// out (slices, then the unit, then a delegated unit's own subtree).
std::optional<UnitPlace> placeIn(std::string_view cgroup, std::string_view unit);

// The transient scope of a block: "bw-block-<device>-<inode>-<pid>.scope" for
// a program, "bw-block-<inode>-<pid>.scope" for an interpreter's tree (the
// pid of the process it was made for).
std::string scopeName(bool interpreter, std::uint64_t device, std::uint64_t inode, std::int64_t pid);

// A connection to systemd's manager on the system bus (or at `address`):
// libsystemd is loaded and the bus connected on first use, and connected
// again once it has closed. Not thread-safe.
class SystemdBus {
 public:
  explicit SystemdBus(std::string library = sdbus::kLibrary, std::string address = {});
  SystemdBus(const SystemdBus&) = delete;
  SystemdBus& operator=(const SystemdBus&) = delete;

  bw::Result<sdbus::Bus*> get();
  // A call of `member` on org.freedesktop.systemd1.Manager, to be filled in.
  bw::Result<sdbus::Message> managerCall(const char* member);
  // The library, once get() has loaded it.
  [[nodiscard]] const sdbus::LibraryPtr& library() const { return loaded_; }

 private:
  std::string library_;
  std::string address_;
  sdbus::LibraryPtr loaded_;
  sdbus::Reconnecting bus_;
};

// systemd's manager on the system bus (or at `address`). Not thread-safe: the
// blocker calls it under its lock only.
class SystemdScopes {
 public:
  explicit SystemdScopes(std::string library = sdbus::kLibrary, std::string address = {});
  SystemdScopes(const SystemdScopes&) = delete;
  SystemdScopes& operator=(const SystemdScopes&) = delete;

  // StartTransientUnit(unit, "fail", {PIDs, Slice (when given), Description,
  // CollectMode "inactive-or-failed", Delegate true, PartOf [partOf] (when
  // given)}, {}), then waits (at most `limit`) until systemd's job for it
  // has finished (its JobRemoved signal, from the manager that answered the
  // call) and answers the cgroup systemd made for the scope: its
  // ControlGroup, below the mount, without the leading "/". That path alone
  // names the scope; a folder of the same name elsewhere (one a user made in
  // a subtree delegated to it) is not it.
  bw::Result<std::string> start(const std::string& unit, const std::string& slice, const std::string& description,
                                const std::vector<std::int64_t>& pids, const std::string& partOf,
                                std::chrono::milliseconds limit);
  // AttachProcessesToUnit(unit, subcgroup, pids).
  bw::Result<void> attach(const std::string& unit, const std::string& subcgroup,
                          const std::vector<std::int64_t>& pids);
  // GetUnitByControlGroup("/" + cgroup) and the unit's Id; asked once per
  // unit.
  bw::Result<UnitPlace> unitOf(const std::string& cgroup);

  // The job being waited for (internal to the JobRemoved handler).
  struct JobWait {
    sdbus::LibraryPtr library;
    std::string path;
    std::string manager;  // the unique name that answered StartTransientUnit
    bool done = false;
    std::string result;  // "done", "failed", "canceled", ...
  };

 private:
  // The JobRemoved match on the current connection, added once per
  // connection (before the first StartTransientUnit on it).
  bw::Result<void> watchJobs(sdbus::Bus& bus);
  bw::Result<std::string> controlGroup(sdbus::Bus& bus, const std::string& unit);
  bw::Result<UnitPlace> askUnitOf(const std::string& cgroup);

  SystemdBus bus_;
  sd_bus* watching_ = nullptr;
  sdbus::Slot jobs_;
  JobWait wait_;
  // Units by their own cgroup, as systemd named them; `below`: the cgroups
  // below it are the unit's too (not so for a slice).
  struct Known {
    std::string unit;
    bool below = false;
  };
  std::map<std::string, Known> known_;
};
}  // namespace bw::enforce
