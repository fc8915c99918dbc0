#pragma once
// The safety floor under signed directives: response actions never reach a
// protected or business-critical process, and a breaker limits how many
// response actions may run inside a sliding window.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/directive.h"
#include "command/verify.h"
#include "core/clock.h"

namespace bw::command {

// The actions the floor covers (exact, case-sensitive): "kill",
// "host-isolate", "un-isolate", "session-logoff", "session-disconnect",
// "disable-account", "quarantine-file".
bool isResponseAction(std::string_view action);
// The two node actions, which aim at no process.
bool isNodeAction(std::string_view action);

// At most `max` response actions inside any `window`. The window is
// measured on the clock's monotonic time, so setting the wall clock back (or
// forward) neither lifts nor extends a block.
class Breaker {
 public:
  Breaker(int max, std::chrono::nanoseconds window, const Clock& clock) : max_(max), window_(window), clock_(&clock) {}

  // Whether one more response action may run now; records it when it may.
  // A refusal is not recorded and does not extend the block.
  bool allow();

 private:
  int max_;
  std::chrono::nanoseconds window_;
  std::deque<SteadyTime> events_;  // oldest first
  const Clock* clock_;
};

// Whether an operator's business-critical entry matches the process. Each
// entry and subject is trimmed and lower-cased; "publisher:<text>" and
// "path:<text>" look for <text> inside the publisher or the executable path,
// any other entry inside the name. Empty entries and empty subjects never
// match.
bool matchesCritical(const std::vector<std::string>& entries, std::string_view name, std::string_view path,
                     std::string_view publisher);

struct Floor {
  // The protected-process test (pid, resolved name); none: nothing is.
  std::function<bool(std::int64_t pid, std::string_view name)> Protected;
  std::vector<std::string> BusinessCritical;
  std::optional<Breaker> breaker;
  // Also the five process-action words ("kill", "suspend", "resume",
  // "block-network", "unblock-network"), which then meet the protected test,
  // the business-critical list and the breaker as response actions do.
  bool CoversProcessActions = false;

  // Success, COMMAND_FLOOR_PROTECTED or RESPONSE_CIRCUIT_OPEN. Actions other
  // than response actions pass at once and never touch the breaker; a
  // protected target never consumes a breaker slot.
  Verdict Check(std::string_view action, const TargetIdentity& target, std::string_view name, std::string_view path,
              std::string_view publisher);
};

// The service's floor: the given protected test, the configured
// business-critical entries (read once), and at most 5 response actions in
// any 60 seconds.
inline constexpr int kBreakerMax = 5;
inline constexpr std::chrono::seconds kBreakerWindow{60};
Floor serviceFloor(std::function<bool(std::int64_t, std::string_view)> isProtected,
                   std::vector<std::string> businessCritical, const Clock& clock, bool coversProcessActions = false);

}  // namespace bw::command
