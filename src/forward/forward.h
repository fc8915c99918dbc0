#pragma once
// The event outbox "forward.db": the durable queue between the agent's event
// sources and the fleet's events endpoint. Every event is stored before any
// attempt to send it; due events come out most severe first, each failed
// delivery pushes its next attempt further out, and above the capacity the
// oldest low-severity events are dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/random.h"
#include "core/timefmt.h"

namespace bw::sqlite {
class Database;
}

namespace bw::forward {

inline constexpr std::int64_t kDefaultCapacity = 5000;

struct Event {
  std::string EventID;
  std::string Kind;
  std::string Severity;
  std::string Payload;    // JSON bytes
  SysTime OccurredAt{};   // the default value means "now" when enqueued
};

// An event as handed out for delivery.
struct Queued : Event {
  std::int64_t Attempts = 0;
};

// The events waiting in the outbox.
struct Backlog {
  std::int64_t events = 0;
  // When the oldest of them occurred; nothing when none waits.
  std::optional<SysTime> oldest;
};

// "critical" 4, "high" 3, "medium" 2, "low" 1 in any letter case; anything
// else 0.
int SeverityRank(std::string_view severity);

// The wait before attempt `attempts` + 1, without jitter: 2 s × 2^min(n, 8),
// at most 300 s; 0 for a negative count.
std::chrono::nanoseconds BackoffDelay(std::int64_t attempts);

class Outbox {
 public:
  // Creates the folder of `path` (0755), opens the database and creates the
  // table and its drain index. A capacity of 0 or less means 5000. `clock`
  // stamps and schedules the events, `random` draws the back-off jitter; both
  // must outlive the outbox. A file SQLite finds damaged, now or later, is set
  // aside and replaced, and the queued events that can still be read go into
  // the new one (see TakeSetAside).
  [[nodiscard]] static Result<Outbox> Open(const std::filesystem::path& path, std::int64_t capacity,
                                           const Clock& clock = systemClock(), Random& random = defaultRandom());
  // The operating system's cryptographic source.
  static Random& defaultRandom();

  Outbox(Outbox&&) noexcept;
  Outbox& operator=(Outbox&&) noexcept;
  ~Outbox();

  [[nodiscard]] std::int64_t Capacity() const { return capacity_; }

  // Stores the event (an identifier already stored is ignored), then trims
  // the oldest events of rank 1 or less above the capacity. Returns how many
  // were dropped.
  Result<std::int64_t> Enqueue(const Event& event);
  // Stores the event without trimming. The event that reports a trim goes in
  // this way, so that making room for it drops nothing unreported: the next
  // Enqueue's trim counts it.
  Result<void> EnqueueUntrimmed(const Event& event);
  // Whether the file was set aside as damaged since the last call, and if so
  // how many queued events were salvaged into its replacement.
  std::optional<std::int64_t> TakeSetAside();
  // Up to `limit` events whose next attempt is due, most severe first and
  // within a rank the longest-waiting first. A next attempt further ahead
  // than the longest back-off (the wall clock was set back) is brought back
  // to that distance first.
  Result<std::vector<Queued>> Due(std::int64_t limit);
  // Deletes the event; an unknown identifier is no error.
  Result<void> Ack(std::string_view eventId);
  // Records `attempts` and schedules the next attempt BackoffDelay(attempts)
  // plus a random jitter below one second from now.
  Result<void> Backoff(std::string_view eventId, std::int64_t attempts);
  // How many events wait and when the oldest occurred; reads only.
  Result<Backlog> Pending();
  Result<void> Close();

 private:
  // Set-asides not yet taken, shared with the database's mending.
  struct Lost {
    std::mutex mutex;
    std::optional<std::int64_t> salvaged;
  };

  Outbox(std::unique_ptr<sqlite::Database> db, std::int64_t capacity, const Clock& clock, Random& random,
         std::shared_ptr<Lost> lost);

  std::unique_ptr<sqlite::Database> db_;
  std::int64_t capacity_;
  const Clock* clock_;
  Random* random_;
  std::shared_ptr<Lost> lost_;
};

}  // namespace bw::forward
