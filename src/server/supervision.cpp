/*
 * Tracks which loop threads are in the middle of a pass, so that a supervisor can withhold the
 * service manager's watchdog keep-alive when one hangs. A loop thread registers with enter and
 * leaves with leave, and waits through waitFor, which clears its busy mark while it waits and sets
 * it again on waking. superviseRun checks stuck() and a ping sent through the event loop each
 * tick, and sends the keep-alive only while both are well. It also resends the status line
 * whenever it changes.
 */
#include "server/supervision.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "applog/applog.h"

namespace bw::server {

LoopWatch::LoopWatch(const Clock& inner, std::chrono::nanoseconds longestPass, HangHook hang)
    : inner_(inner), longestPass_(longestPass), hang_(std::move(hang)) {}

// An empty busySince means the thread is waiting; threads that never called enter are left alone.
void LoopWatch::mark(std::thread::id thread, std::optional<std::chrono::steady_clock::time_point> busySince) const {
  std::lock_guard lock(mutex_);
  if (auto it = loops_.find(thread); it != loops_.end()) {
    it->second.busySince = busySince;
  }
}

bool LoopWatch::waitFor(const Context& ctx, std::chrono::nanoseconds period) const {
  const auto thread = std::this_thread::get_id();
  std::optional<std::string> name;
  {
    std::lock_guard lock(mutex_);
    if (auto it = loops_.find(thread); it != loops_.end()) {
      name = it->second.name;
    }
  }
  // A thread that is no registered loop waits on the inner clock without any marking.
  if (!name) {
    return inner_.waitFor(ctx, period);
  }
  // The hook runs before the busy mark is cleared, so a hang here counts as a pass that does not
  // end.
  if (hang_) {
    hang_(*name, ctx);  // still busy: a pass that does not end
  }
  mark(thread, std::nullopt);
  const bool cancelled = inner_.waitFor(ctx, period);
  // The next pass counts from waking, not from the start of the wait.
  mark(thread, std::chrono::steady_clock::now());
  return cancelled;
}

void LoopWatch::enter(std::string_view name, bool watched) {
  std::lock_guard lock(mutex_);
  loops_[std::this_thread::get_id()] =
      Entry{.name = std::string(name), .watched = watched, .busySince = std::chrono::steady_clock::now()};
}

void LoopWatch::leave() {
  std::lock_guard lock(mutex_);
  loops_.erase(std::this_thread::get_id());
}

std::optional<std::string> LoopWatch::stuck() const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  for (const auto& [thread, entry] : loops_) {
    // Unwatched or waiting entries never count; the first overlong one found is reported.
    if (entry.watched && entry.busySince && now - *entry.busySince > longestPass_) {
      return entry.name;
    }
  }
  return std::nullopt;
}

void superviseRun(const Context& ctx, const SupervisorDeps& deps) {
  if (!deps.notifier.active()) {
    return;
  }
  // The tick is half the watchdog interval, but at least 50 ms: 10 s gives 5 s, while 60 ms gives
  // 50 ms, not 30 ms.
  const auto watchdog = deps.notifier.watchdog();
  // Without a watchdog only the status line is kept up to date.
  const std::chrono::nanoseconds tick =
      watchdog ? std::max<std::chrono::nanoseconds>(*watchdog / 2, std::chrono::milliseconds(50))
               : std::chrono::nanoseconds(std::chrono::seconds(30));
  // Pings handed to the event loop and answered by it; shared with the
  // pings still queued there, which may run after this returns.
  struct Pings {
    std::atomic<std::uint64_t> answered{0};
  };
  auto pings = std::make_shared<Pings>();
  std::uint64_t sent = 0;
  std::string status = deps.status();
  std::string unwell;
  while (true) {
    if (watchdog) {
      std::string problem;
      // A ping still unanswered a tick after it was posted means the event loop did not run it.
      if (pings->answered.load() != sent) {
        problem = "the event loop does not answer";
      } else if (auto loop = deps.loops.stuck()) {
        problem = "loop " + *loop + " is stuck";
      }
      if (problem.empty()) {
        ignore(deps.notifier.keepAlive(), "send the watchdog keep-alive");
      } else if (problem != unwell) {
        applog::error("server: {}; the watchdog keep-alive is withheld", problem);
      }
      unwell = std::move(problem);
      // At most one ping is queued, so a stuck event loop does not pile them up.
      if (pings->answered.load() == sent) {
        ++sent;
        deps.post([pings, hang = deps.hang, &ctx] {
          if (hang) {
            hang("event loop", ctx);
          }
          pings->answered.fetch_add(1);
        });
      }
    }
    if (ctx.waitFor(tick)) {
      return;
    }
    // Checked on every tick, with or without a watchdog.
    if (std::string now = deps.status(); now != status) {
      status = std::move(now);
      ignore(deps.notifier.status(status), "send the status line");
    }
  }
}

}  // namespace bw::server
