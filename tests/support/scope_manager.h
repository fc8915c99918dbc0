#pragma once
// A stand-in for systemd's manager as network blocks, isolation and the
// protected set use it, on a private bus: StartTransientUnit (a scope, or a
// timer with its service), StopUnit (of a timer), AttachProcessesToUnit,
// GetUnitByControlGroup and GetUnitByPID, with the unit objects' Id and a
// scope's ControlGroup. As systemd 252 does, StartTransientUnit of a scope
// answers with a job and places the processes when the job runs, after the
// answer; the manager then says JobRemoved (id, job, unit, "done"), and only
// from then on does the scope's ControlGroup name its cgroup. It really moves the
// processes, by writing them to the cgroup.procs of cgroups below a cgroup
// the test made (`base`, which stands for systemd's root), so the nftables
// rules of a block match them. Slices are laid out as systemd does
// ("user-1000.slice" below "user.slice"). A scope is removed once a move
// leaves it empty, as systemd collects an emptied scope. Every call is
// recorded. As systemd without a polkit rule, it takes both from root only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/bus_service.h"

namespace bw::testing {

class ScopeManager {
 public:
  // `mount`: where cgroup v2 is mounted in this process; `base`: the test's
  // cgroup below it (no leading "/").
  ScopeManager(const std::string& address, std::filesystem::path mount, std::string base);

  [[nodiscard]] bool ready() const { return service_ && service_->ready(); }
  // A unit of the test's own, its cgroup made at base/<slice path>/<name>;
  // returns that cgroup's folder. As with systemd, processes can be moved
  // into a unit (AttachProcessesToUnit) only when it is delegated.
  std::filesystem::path addUnit(const std::string& name, const std::string& slice, bool delegated = false);
  // "StartTransientUnit <name> <mode> PIDs=<p,...> Slice=... Description=...
  // CollectMode=... Delegate=true PartOf=<unit,...>", for a timer "StartTransientUnit <name> <mode>
  // Description=... TimersCalendar=OnCalendar:<spec> AccuracyUSec=<n> RemainAfterElapse=false + <service>
  // Description=... Type=oneshot CollectMode=... ExecStart=<path> [<arg>]...", "StopUnit <name> <mode>",
  // "AttachProcessesToUnit <name> <subcgroup> <p,...>", "GetUnitByControlGroup <path>", "GetUnitByPID <pid>", in order.
  [[nodiscard]] std::vector<std::string> calls() const;
  // The timers made and not stopped: name → OnCalendar.
  [[nodiscard]] std::map<std::string, std::string> timers() const;
  // Holds every later job this long before it runs (none by default: a job
  // runs as soon as its answer is sent).
  void delayJobs(std::chrono::milliseconds delay);
  // Forgets a unit and removes its (emptied) cgroup, as a reboot does.
  void drop(const std::string& unit);
  // The cgroup (below the mount) of a unit; empty when there is none.
  [[nodiscard]] std::string cgroupOf(const std::string& unit) const;

  struct State {
    mutable std::mutex mutex;
    std::filesystem::path mount;
    std::string base;
    std::map<std::string, std::string> units;  // name → cgroup below the mount
    std::map<std::string, bool> transient;     // scopes made over the bus
    std::set<std::string> delegated;           // units processes may be moved into
    std::map<std::string, std::string> timers;  // timer → OnCalendar
    std::vector<std::string> calls;
    int jobs = 0;
    // Scopes whose job has run: their ControlGroup is known.
    std::set<std::string> started;
    struct Job {
      std::uint32_t id = 0;
      std::string unit;
      std::vector<std::uint32_t> pids;
      bool delegate = false;
      std::chrono::steady_clock::time_point due;
    };
    std::vector<Job> queued;
    std::chrono::milliseconds delay{0};
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<BusService> service_;
};

// "user-1000.slice" → "user.slice/user-1000.slice"; "-.slice" → "".
std::string slicePath(const std::string& slice);

}  // namespace bw::testing
