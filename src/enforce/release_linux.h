#pragma once
// The release of a host isolation outside the agent, where systemd runs: a
// transient timer at the isolation's absolute deadline, with its oneshot
// service that removes the isolation table with nft(8). It fires while the
// agent is stopped, stuck in its start limit or hung; after the agent's own
// release it finds nothing to remove. Both are made over D-Bus
// (org.freedesktop.systemd1.Manager.StartTransientUnit) and the timer is
// stopped (StopUnit) once the isolation is lifted. Like the table, they do
// not survive a reboot; an isolation applied again at start arms them again.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "enforce/scope_linux.h"

namespace bw::enforce {

inline constexpr std::string_view kReleaseUnitPrefix = "bw-isolation-release-";

// "bw-isolation-release-<deadline in Unix seconds, rounded up>", the stem of
// the timer's and the service's names: one pair per deadline, so arming a
// deadline again finds its timer in place.
std::string releaseUnit(SysTime deadline);
// The timer's OnCalendar: the deadline rounded up to the second, in UTC
// ("2026-12-17 17:35:00 UTC").
std::string releaseCalendar(SysTime deadline);
// What the service runs: `nft` and one argument, the removal of the table in
// one transaction that also succeeds when it is gone.
std::vector<std::string> releaseCommand(const std::string& nft);

class ReleaseTimer {
 public:
  // `nft`: the absolute path of nft(8), which the service runs as root.
  explicit ReleaseTimer(std::string nft = "/usr/sbin/nft", std::string library = sdbus::kLibrary,
                        std::string address = {});

  // Makes the timer and its service; a timer already there for this
  // deadline counts as armed.
  bw::Result<void> arm(SysTime deadline);
  // Stops the timer; none there counts as cleared.
  bw::Result<void> disarm(SysTime deadline);

 private:
  std::mutex mutex_;  // the isolator's threads take turns on the bus
  const std::string nft_;
  SystemdBus bus_;
};

}  // namespace bw::enforce
