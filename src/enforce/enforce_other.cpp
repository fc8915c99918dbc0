// Process control is not available on this platform: every validated request
// is refused, naming the platform that supports it.
#include "enforce/hook.h"

namespace bw::enforce {

Result runAction(std::string_view action, std::int64_t pid) {
  return Result{.OK = false,
                .Action = std::string(action),
                .PID = pid,
                .ExePath = {},
                .Message = "process actions are only supported on Windows"};
}

}  // namespace bw::enforce
