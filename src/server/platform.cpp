#include "server/platform.h"

#include <unistd.h>

#include "applog/applog.h"
#include "command/target.h"
#include "enforce/enforce_linux.h"
#include "enforce/isolate_linux.h"

namespace bw::server {

PlatformChoice choosePlatform(const config::Record& record, const collect::HostPaths& host) {
  if (!config::NativeResponse(record)) {
    enforce::IsolatorHooks refusing = enforce::platformIsolatorHooks();
    // A run with the switch off can explain no isolation table: one that an
    // earlier run left is removed at start.
    refusing.settle = [](bool) {
      if (auto removed = enforce::removeLeftoverIsolationTable(); removed && *removed) {
        applog::info("host-isolate: removed a leftover isolation table (native response is off)");
      }
    };
    return PlatformChoice{.native = false, .actions = enforce::refusingActions(), .isolation = std::move(refusing)};
  }
  // The target's identity is read exactly as the command guard reads it, so
  // the creation time the fleet signed and the one checked here agree.
  auto observe = [reader = std::make_shared<const collect::Reader>(host)](std::int64_t pid) {
    const command::ObservedProcess seen = command::ResolveTarget(*reader, pid);
    return enforce::Observed{.Found = seen.Found, .CreatedMs = seen.CreatedMs, .ExePath = seen.ExePath};
  };
  return PlatformChoice{.native = true,
                        .actions = enforce::linuxActions(enforce::LinuxActionOptions{
                            .proc = host.proc,
                            .observe = std::move(observe),
                            .self = ::getpid(),
                            .supervisor = ::getppid(),
                        }),
                        // The agent's traffic is told apart by its user: the
                        // system service's dedicated one, which stays the same
                        // across restarts.
                        .isolation = enforce::linuxIsolatorHooks(enforce::LinuxIsolationOptions{
                            .apiBaseURL = record.Subscriber ? record.Subscriber->ApiBaseURL : std::string(),
                            .uid = ::geteuid(),
                        })};
}

}  // namespace bw::server
