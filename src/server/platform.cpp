#include "server/platform.h"

#include <unistd.h>

#include "applog/applog.h"
#include "core/files.h"
#include "enforce/block_linux.h"
#include "command/target.h"
#include "enforce/enforce_linux.h"
#include "enforce/isolate_linux.h"
#include "enforce/scope_linux.h"
#include "healthwatch/systemd.h"
#include "notify/desktop.h"
#include "sensor/defense_linux.h"
#include "sensor/native.h"

namespace bw::server {

namespace {

constexpr const char* kBlocksFile = "network-blocks.json";
// The fleet addresses a running isolation keeps open, for a start after a
// reboot.
constexpr const char* kPinsFile = "isolation-addresses";

// With the switch off nothing may stay blocked: the record is emptied and the
// block table removed.
void dropBlocks(const std::filesystem::path& record) {
  auto text = readFile(record);
  if (!text || text->empty()) {
    return;
  }
  ignore(writeFileAtomicViaTmp(record, "", 0600), "empty the network blocks");
  if (auto removed = enforce::removeLeftoverTable(enforce::kBlockTable); removed && *removed) {
    applog::info("network-block: recorded blocks lifted (native response is off)");
  }
}

}  // namespace

ObservationChoice chooseObservation(const config::Record& record, const collect::HostPaths& host) {
  if (!config::NativeObservation(record)) {
    return ObservationChoice{};
  }
  // systemd's managers: the agent run by a user asks its user manager, then
  // the system's; the system service asks the system's. The health watch
  // and the defence check run on threads of their own, each with its own
  // connections.
  const bool systemService = config::ServiceMode();
  applog::info("platform: native observation on (systemd units over D-Bus, desktop notifications, AppArmor and "
               "SELinux state, the account files, inotify)");
  return ObservationChoice{
      .native = true,
      .health = healthwatch::Platform{
          .probe = healthwatch::systemdProbe(
              std::make_shared<sdbus::Managers>(sdbus::Managers::forAgent(systemService))),
          .toast = notify::desktopNotifier()},
      .sensors = [&] {
        sensor::Hooks hooks = sensor::nativeHooks(host.etc);
        hooks.defense = sensor::linuxDefenseProbe(
            host.sys, std::make_shared<sdbus::Managers>(sdbus::Managers::forAgent(systemService)));
        return hooks;
      }()};
}

PlatformChoice choosePlatform(const config::Record& record, const collect::HostPaths& host,
                              const std::filesystem::path& dataDir) {
  const auto blocksRecord = dataDir / kBlocksFile;
  if (!config::NativeResponse(record)) {
    dropBlocks(blocksRecord);
    enforce::IsolatorHooks refusing = enforce::platformIsolatorHooks();
    // A run with the switch off can explain no isolation table: one that an
    // earlier run left is removed at start.
    refusing.settle = [pins = dataDir / kPinsFile](bool) {
      std::error_code ignored;
      std::filesystem::remove(pins, ignored);
      if (auto removed = enforce::removeLeftoverIsolationTable(); removed && *removed) {
        applog::info("host-isolate: removed a leftover isolation table (native response is off)");
      }
    };
    return PlatformChoice{.native = false,
                          .actions = enforce::refusingActions(),
                          .isolation = std::move(refusing),
                          .observation = chooseObservation(record, host)};
  }
  // The target's identity is read exactly as the command guard reads it, so
  // the creation time the fleet signed and the one checked here agree.
  auto observe = [reader = std::make_shared<const collect::Reader>(host)](std::int64_t pid) {
    const command::ObservedProcess seen = command::ResolveTarget(*reader, pid);
    return enforce::Observed{.Found = seen.Found, .CreatedMs = seen.CreatedMs, .ExePath = seen.ExePath};
  };
  const std::int64_t self = ::getpid();
  const std::int64_t supervisor = ::getppid();
  const bool systemd = enforce::systemdManagesCgroups(host.root);
  // Who is protected is decided by identity: pids pinned by pidfds, the
  // packaged executables by device and inode, and, where systemd runs, the
  // unit it reports for a process.
  const enforce::HostPaths paths{.proc = host.proc, .root = host.root};
  auto protection = std::make_shared<const enforce::ProtectedSet>(enforce::ProtectionOptions{
      .host = paths,
      .self = self,
      .supervisor = supervisor,
      .unitOf = systemd ? enforce::systemdUnitOf() : enforce::UnitOf{},
      .daemons = {}});
  // Where systemd manages the cgroups, processes are not moved behind its
  // back (below the agent's own cgroup they would leave their units, and
  // stopping the agent would end them): systemd places them, in a transient
  // scope per block. Elsewhere a cgroup of the agent's own holds them.
  auto blocker = std::make_shared<enforce::NetworkBlocker>(enforce::BlockerOptions{
      .record = blocksRecord,
      .proc = host.proc,
      .cgroupMount = "/sys/fs/cgroup",
      .library = "libnftables.so.1",
      .isProtected = [protection](std::int64_t pid) { return pid <= 4 || protection->protects(pid); },
      .interpreters = enforce::packagedInterpreters(host.root),
      .scopes = systemd ? std::make_shared<enforce::SystemdScopes>() : nullptr,
      .placeWait = std::chrono::seconds(5)});
  blocker->reapply();
  return PlatformChoice{.native = true,
                        .actions = enforce::linuxActions(enforce::LinuxActionOptions{
                            .host = paths,
                            .observe = std::move(observe),
                            .self = self,
                            .supervisor = supervisor,
                            .protection = protection,
                            .blocker = std::move(blocker),
                            .noBlocker = "network blocking of a process is not available here",
                        }),
                        // The agent's traffic is told apart by its user (the
                        // system service's dedicated one, which stays the same
                        // across restarts), or by its group when it runs as
                        // root in a group of its own.
                        .isolation = enforce::linuxIsolatorHooks(enforce::LinuxIsolationOptions{
                            .apiBaseURL = record.Subscriber ? record.Subscriber->ApiBaseURL : std::string(),
                            .uid = ::geteuid(),
                            .gid = ::getegid(),
                            .library = "libnftables.so.1",
                            .pins = dataDir / kPinsFile,
                            // Where systemd runs, the deadline also holds
                            // while the agent is stopped or cannot start.
                            .releaseTimer = enforce::systemdManagesCgroups(host.root)
                                                ? std::make_shared<enforce::ReleaseTimer>()
                                                : nullptr,
                        }),
                        .observation = chooseObservation(record, host)};
}

}  // namespace bw::server
