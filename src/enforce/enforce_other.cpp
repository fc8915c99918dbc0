// Process control and host isolation are not available on this platform:
// every validated request is refused, naming the platform that supports it.
#include <filesystem>
#include <system_error>

#include "enforce/hook.h"

namespace bw::enforce {

Result runAction(std::string_view action, std::int64_t pid) {
  return Result{.OK = false,
                .Action = std::string(action),
                .PID = pid,
                .ExePath = {},
                .Message = "process actions are only supported on Windows"};
}

Result isolateHost(const std::string&, const std::vector<std::string>&) {
  return Result{.OK = false,
                .Action = "host-isolate",
                .PID = 0,
                .ExePath = {},
                .Message = "host isolation is only supported on Windows"};
}

Result unIsolateHost(const std::string&) {
  return Result{
      .OK = false, .Action = "un-isolate", .PID = 0, .ExePath = {}, .Message = "host isolation is only supported on Windows"};
}

std::string priorFirewallPolicy() { return {}; }

std::string selfExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace bw::enforce
