#pragma once
// Whether the run still works, for the service manager's watchdog. The loops
// of the loop table wait between their passes through a LoopWatch, which
// therefore knows of each loop whether it waits or since when it has been
// busy. The supervisor sends the keep-alive only while the listener's event
// loop answers and no loop has been busy longer than a pass may take; a hung
// event loop or a stuck loop thus ends in the manager restarting the agent.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "supervise/supervise.h"

namespace bw::server {

// The longest a pass of a watched loop may take before the loop counts as
// stuck: the longest time limit of the work one pass does (fleet posts,
// uploads, the store's busy waits) with room to spare.
inline constexpr std::chrono::minutes kLongestPass{10};

// A test build's way to make a part of the run hang: called with the part's
// name ("event loop", or a loop of the loop table) each time that part comes
// by; it returns once the part may go on.
using HangHook = std::function<void(std::string_view part, const Context& ctx)>;

// The run's clock as its loops see it.
class LoopWatch final : public Clock {
 public:
  LoopWatch(const Clock& inner, std::chrono::nanoseconds longestPass, HangHook hang = nullptr);

  [[nodiscard]] SysTime now() const override { return inner_.now(); }
  [[nodiscard]] SteadyTime steady() const override { return inner_.steady(); }
  // On a loop's thread the loop counts as waiting meanwhile; elsewhere a
  // plain wait.
  bool waitFor(const Context& ctx, std::chrono::nanoseconds period) const override;

  // The calling thread runs the loop `name`, busy from now on; a loop that
  // is not `watched` (one that only waits for the end of the run) never
  // counts as stuck.
  void enter(std::string_view name, bool watched);
  // The calling thread's loop has ended.
  void leave();
  // A loop busy for longer than the longest pass, or nothing.
  [[nodiscard]] std::optional<std::string> stuck() const;

 private:
  struct Entry {
    std::string name;
    bool watched = true;
    // Unset while the loop waits.
    std::optional<std::chrono::steady_clock::time_point> busySince;
  };
  void mark(std::thread::id thread, std::optional<std::chrono::steady_clock::time_point> busySince) const;

  const Clock& inner_;
  const std::chrono::nanoseconds longestPass_;
  const HangHook hang_;
  mutable std::mutex mutex_;
  mutable std::map<std::thread::id, Entry> loops_;
};

struct SupervisorDeps {
  const supervise::Notifier& notifier;
  const LoopWatch& loops;
  // Runs the given work on the listener's event loop.
  std::function<void(std::function<void()>)> post;
  // The status line as it is now.
  std::function<std::string()> status;
  HangHook hang;
};

// Until `ctx` is cancelled: the keep-alive at half the watchdog's period while
// the event loop answers and no loop is stuck, and the status line again
// whenever it changes. Returns at once when the notifier is inactive.
void superviseRun(const Context& ctx, const SupervisorDeps& deps);

}  // namespace bw::server
